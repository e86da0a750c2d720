#pragma once
// The base of the MIDI services that answer most calls from something else
// and change only a few, so that each of them holds what it adds and no list
// of one-line hand-overs:
//
// - ForwardingServices<Inner>: the client, device list, port and property calls
//   go unchanged to `inner`, which answers them as Services does: the
//   MidiObjectTable of a backend, or other Services. Sending is left to the
//   class that derives, where each backend moves bytes its own way.
// - ServicesDecorator: in front of other Services, sending included; a
//   decorator overrides what it changes and calls the base for the rest.
#include "platform/midi/MidiServices.h"

namespace orva::platform::midi {

template <class Inner>
class ForwardingServices : public Services {
public:
    // inner outlives this object.
    explicit ForwardingServices(Inner& inner) : inner_(inner) {}

    Status clientCreate(const char* name, NotifyProc proc, void* refCon, Ref* outClient) override {
        return inner_.clientCreate(name, proc, refCon, outClient);
    }
    Status clientDispose(Ref client) override { return inner_.clientDispose(client); }
    size_t numberOfDevices() override { return inner_.numberOfDevices(); }
    Ref device(size_t index) override { return inner_.device(index); }
    Status findByUniqueID(int32_t uniqueID, Ref* outObject, ObjectType* outType) override {
        return inner_.findByUniqueID(uniqueID, outObject, outType);
    }
    size_t numberOfEntities(Ref device) override { return inner_.numberOfEntities(device); }
    Ref entity(Ref device, size_t index) override { return inner_.entity(device, index); }
    size_t numberOfSources(Ref entity) override { return inner_.numberOfSources(entity); }
    size_t numberOfDestinations(Ref entity) override { return inner_.numberOfDestinations(entity); }
    Ref source(Ref entity, size_t index) override { return inner_.source(entity, index); }
    Ref destination(Ref entity, size_t index) override { return inner_.destination(entity, index); }
    Status outputPortCreate(Ref client, const char* name, Ref* outPort) override {
        return inner_.outputPortCreate(client, name, outPort);
    }
    Status inputPortCreate(Ref client, const char* name, ReadProc proc, void* refCon, Ref* outPort) override {
        return inner_.inputPortCreate(client, name, proc, refCon, outPort);
    }
    Status portConnectSource(Ref port, Ref source, void* connRefCon) override {
        return inner_.portConnectSource(port, source, connRefCon);
    }
    Status portDisconnectSource(Ref port, Ref source) override { return inner_.portDisconnectSource(port, source); }
    Status portDispose(Ref port) override { return inner_.portDispose(port); }
    Status getIntegerProperty(Ref object, const char* name, int32_t* outValue) override {
        return inner_.getIntegerProperty(object, name, outValue);
    }
    Status getStringProperty(Ref object, const char* name, std::string* outValue) override {
        return inner_.getStringProperty(object, name, outValue);
    }

protected:
    Inner& inner() { return inner_; }

private:
    Inner& inner_;
};

class ServicesDecorator : public ForwardingServices<Services> {
public:
    using ForwardingServices::ForwardingServices;

    Status send(Ref outputPort, Ref destination, const PacketList& packets) override {
        return inner().send(outputPort, destination, packets);
    }
    Status sendSysex(SysexSendRequest* request) override { return inner().sendSysex(request); }
};

}  // namespace orva::platform::midi
