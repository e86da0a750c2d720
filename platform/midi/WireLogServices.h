#pragma once
// MIDI services that write every message crossing them to a wire log: what the
// program hands over for sending (packets and SysEx sends, marked failed when
// the services inside refuse them) and what reaches the read procedures of its
// input ports. Everything else goes straight to the services inside, so the log
// works with any backend.
#include "platform/midi/MidiServices.h"
#include "platform/midi/stream/WireLog.h"

#include <deque>
#include <mutex>

namespace orva::platform::midi {

class WireLogServices final : public Services {
public:
    // Both must outlive this object.
    WireLogServices(Services& inner, WireLog& log);
    WireLogServices(const WireLogServices&) = delete;
    WireLogServices& operator=(const WireLogServices&) = delete;

    Status clientCreate(const char* name, NotifyProc proc, void* refCon, Ref* outClient) override;
    Status clientDispose(Ref client) override;
    size_t numberOfDevices() override;
    Ref device(size_t index) override;
    Status findByUniqueID(int32_t uniqueID, Ref* outObject, ObjectType* outType) override;
    size_t numberOfEntities(Ref device) override;
    Ref entity(Ref device, size_t index) override;
    size_t numberOfSources(Ref entity) override;
    size_t numberOfDestinations(Ref entity) override;
    Ref source(Ref entity, size_t index) override;
    Ref destination(Ref entity, size_t index) override;
    Status outputPortCreate(Ref client, const char* name, Ref* outPort) override;
    Status inputPortCreate(Ref client, const char* name, ReadProc proc, void* refCon, Ref* outPort) override;
    Status portConnectSource(Ref port, Ref source, void* connRefCon) override;
    Status portDisconnectSource(Ref port, Ref source) override;
    Status portDispose(Ref port) override;
    Status send(Ref outputPort, Ref destination, const PacketList& packets) override;
    Status sendSysex(SysexSendRequest* request) override;
    Status getIntegerProperty(Ref object, const char* name, int32_t* outValue) override;
    Status getStringProperty(Ref object, const char* name, std::string* outValue) override;

private:
    // The read procedure and reference of one input port, in front of which the
    // log reads the packets.
    struct Reader {
        WireLogServices* self = nullptr;
        ReadProc proc = nullptr;
        void* refCon = nullptr;
    };
    // Runs on the MIDI input thread.
    static void read(const PacketList& packets, void* readRefCon, void* connRefCon);

    Services& inner_;
    WireLog& log_;
    std::mutex mutex_;
    // One per input port created; kept for the object's life, as a port's read
    // procedure may still run while it is being disposed.
    std::deque<Reader> readers_;
};

}  // namespace orva::platform::midi
