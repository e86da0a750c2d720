#pragma once
// MIDI services that write every message crossing them to a wire log: what the
// program hands over for sending (packets and SysEx sends, marked failed when
// the services inside refuse them) and what reaches the read procedures of its
// input ports. Everything else goes straight to the services inside, so the log
// works with any backend.
#include "platform/midi/ForwardingServices.h"
#include "platform/midi/stream/WireLog.h"

#include <deque>
#include <mutex>

namespace orva::platform::midi {

class WireLogServices final : public ServicesDecorator {
public:
    // Both must outlive this object.
    WireLogServices(Services& inner, WireLog& log);
    WireLogServices(const WireLogServices&) = delete;
    WireLogServices& operator=(const WireLogServices&) = delete;

    Status inputPortCreate(Ref client, const char* name, ReadProc proc, void* refCon, Ref* outPort) override;
    Status send(Ref outputPort, Ref destination, const PacketList& packets) override;
    Status sendSysex(SysexSendRequest* request) override;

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

    WireLog& log_;
    std::mutex mutex_;
    // One per input port created; kept for the object's life, as a port's read
    // procedure may still run while it is being disposed.
    std::deque<Reader> readers_;
};

}  // namespace orva::platform::midi
