#include "platform/midi/wirelog/WireLogServices.h"

namespace orva::platform::midi {

WireLogServices::WireLogServices(Services& inner, WireLog& log) : ServicesDecorator(inner), log_(log) {}

Status WireLogServices::inputPortCreate(Ref client, const char* name, ReadProc proc, void* refCon, Ref* outPort) {
    if (proc == nullptr) return inner().inputPortCreate(client, name, proc, refCon, outPort);
    Reader* reader = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readers_.push_back(Reader{this, proc, refCon});
        reader = &readers_.back();
    }
    return inner().inputPortCreate(client, name, &WireLogServices::read, reader, outPort);
}

// A message is logged once the services have answered whether they took it;
// a reply that comes in the meantime waits for its line.
Status WireLogServices::send(Ref outputPort, Ref destination, const PacketList& packets) {
    const WireLog::Sending sending(log_);
    const Status status = inner().send(outputPort, destination, packets);
    packets.forEach([this, status](const Packet& p) { log_.sent(p.data, p.length, status == kOk); });
    return status;
}

Status WireLogServices::sendSysex(SysexSendRequest* request) {
    if (request == nullptr) return inner().sendSysex(request);
    // The request may complete (and be reused) as soon as it is handed over.
    const uint8_t* data = request->data;
    const uint32_t length = request->bytesToSend;
    const WireLog::Sending sending(log_);
    const Status status = inner().sendSysex(request);
    log_.sent(data, length, status == kOk);
    return status;
}

void WireLogServices::read(const PacketList& packets, void* readRefCon, void* connRefCon) {
    const auto* reader = static_cast<const Reader*>(readRefCon);
    packets.forEach([reader](const Packet& p) { reader->self->log_.received(p.data, p.length); });
    reader->proc(packets, reader->refCon, connRefCon);
}

}  // namespace orva::platform::midi
