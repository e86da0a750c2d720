/*
 * Wraps another Services so that MIDI traffic is copied into a WireLog, while every call still
 * reaches the wrapped services. Most methods forward unchanged. send and sendSysex log each
 * outgoing message together with whether the inner call returned kOk. inputPortCreate swaps the
 * port's read procedure for the static read, which logs incoming packets before calling the
 * program's own procedure, and the Reader records linking the two live in readers_.
 */
#include "platform/midi/WireLogServices.h"

namespace orva::platform::midi {

// Only references are kept; the object owns neither the inner services nor the log.
WireLogServices::WireLogServices(Services& inner, WireLog& log) : inner_(inner), log_(log) {}

Status WireLogServices::clientCreate(const char* name, NotifyProc proc, void* refCon, Ref* outClient) {
    return inner_.clientCreate(name, proc, refCon, outClient);
}

Status WireLogServices::clientDispose(Ref client) { return inner_.clientDispose(client); }

size_t WireLogServices::numberOfDevices() { return inner_.numberOfDevices(); }

Ref WireLogServices::device(size_t index) { return inner_.device(index); }

Status WireLogServices::findByUniqueID(int32_t uniqueID, Ref* outObject, ObjectType* outType) {
    return inner_.findByUniqueID(uniqueID, outObject, outType);
}

size_t WireLogServices::numberOfEntities(Ref device) { return inner_.numberOfEntities(device); }

Ref WireLogServices::entity(Ref device, size_t index) { return inner_.entity(device, index); }

size_t WireLogServices::numberOfSources(Ref entity) { return inner_.numberOfSources(entity); }

size_t WireLogServices::numberOfDestinations(Ref entity) { return inner_.numberOfDestinations(entity); }

Ref WireLogServices::source(Ref entity, size_t index) { return inner_.source(entity, index); }

Ref WireLogServices::destination(Ref entity, size_t index) { return inner_.destination(entity, index); }

Status WireLogServices::outputPortCreate(Ref client, const char* name, Ref* outPort) {
    return inner_.outputPortCreate(client, name, outPort);
}

Status WireLogServices::inputPortCreate(Ref client, const char* name, ReadProc proc, void* refCon, Ref* outPort) {
    // Without a read procedure there is nothing to sit in front of, so no Reader is made and the
    // call passes through unchanged.
    if (proc == nullptr) return inner_.inputPortCreate(client, name, proc, refCon, outPort);
    Reader* reader = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A deque keeps the addresses of existing elements when one is pushed at the back, so
        // every Reader pointer handed out earlier stays valid.
        readers_.push_back(Reader{this, proc, refCon});
        reader = &readers_.back();
    }
    // The Reader's address becomes the port's reference, which is how the static read finds both
    // the log and the program's own procedure and reference.
    return inner_.inputPortCreate(client, name, &WireLogServices::read, reader, outPort);
}

Status WireLogServices::portConnectSource(Ref port, Ref source, void* connRefCon) {
    return inner_.portConnectSource(port, source, connRefCon);
}

Status WireLogServices::portDisconnectSource(Ref port, Ref source) { return inner_.portDisconnectSource(port, source); }

Status WireLogServices::portDispose(Ref port) { return inner_.portDispose(port); }

// A message is logged once the services have answered whether they took it;
// a reply that comes in the meantime waits for its line.
Status WireLogServices::send(Ref outputPort, Ref destination, const PacketList& packets) {
    // The guard lives until the function returns, so it spans both the inner send and the logging
    // loop below.
    const WireLog::Sending sending(log_);
    const Status status = inner_.send(outputPort, destination, packets);
    // Each packet in the list gets its own log line, all marked with the outcome of the one send.
    packets.forEach([this, status](const Packet& p) { log_.sent(p.data, p.length, status == kOk); });
    return status;
}

Status WireLogServices::sendSysex(SysexSendRequest* request) {
    // A null request is handed on as it is, and nothing is logged.
    if (request == nullptr) return inner_.sendSysex(request);
    // The request may complete (and be reused) as soon as it is handed over.
    const uint8_t* data = request->data;
    const uint32_t length = request->bytesToSend;
    const WireLog::Sending sending(log_);
    const Status status = inner_.sendSysex(request);
    log_.sent(data, length, status == kOk);
    return status;
}

Status WireLogServices::getIntegerProperty(Ref object, const char* name, int32_t* outValue) {
    return inner_.getIntegerProperty(object, name, outValue);
}

Status WireLogServices::getStringProperty(Ref object, const char* name, std::string* outValue) {
    return inner_.getStringProperty(object, name, outValue);
}

void WireLogServices::read(const PacketList& packets, void* readRefCon, void* connRefCon) {
    const auto* reader = static_cast<const Reader*>(readRefCon);
    // Packets are logged before the port's own procedure runs, so the log shows each message
    // before any reaction to it.
    packets.forEach([reader](const Packet& p) { reader->self->log_.received(p.data, p.length); });
    reader->proc(packets, reader->refCon, connRefCon);
}

}  // namespace orva::platform::midi
