// The programmer's three waits on whatever the system hands back in the one
// receive buffer: any bytes, any recorded count, or nothing at all. Each input
// is a run of exchanges, so the buffer's re-queueing after every outcome is
// exercised too. The ports here are a small stand-in that fills the queued
// buffer the way the system does (never past its length) and calls back.
#include "Common/Update/protocol/Protocol.h"
#include "fuzz/FuzzCheck.h"
#include "platform/winmm/WinMM.h"
#include "windows-programmer/MidiPort.h"
#include "windows-programmer/ProgrammerState.h"

#include <cstring>

using namespace orva;
namespace mm = orva::platform::winmm;
namespace pg = orva::programmer;

namespace {

class FuzzPorts final : public mm::WinMM {
public:
    mm::MidiHeader* queued = nullptr;
    mm::InputCallback callback = nullptr;
    std::uintptr_t instance = 0;
    uint32_t ticks = 0;

    // The device's reply: fills the queued buffer, if any, records how many
    // bytes it holds and calls back. Returns false when no buffer was queued
    // (the reply is lost).
    bool reply(const uint8_t* bytes, size_t length) {
        if (queued == nullptr || callback == nullptr) {
            return false;
        }
        mm::MidiHeader* h = queued;
        queued = nullptr;
        const size_t n = length < h->bufferLength ? length : h->bufferLength;
        if (n != 0) {
            std::memcpy(h->data, bytes, n);
        }
        h->bytesRecorded = static_cast<uint32_t>(n);
        h->flags.store((h->flags.load() | mm::kHeaderDone) & ~mm::kHeaderInQueue);
        callback(1, mm::kMsgInLongData, instance, reinterpret_cast<std::uintptr_t>(h), 0);
        return true;
    }

    uint32_t outNumDevs() override { return 1; }
    mm::Result outDevCaps(uint32_t, mm::PortCaps* caps) override { return name(caps); }
    mm::Result outOpen(mm::PortHandle* port, uint32_t) override {
        *port = 2;
        return mm::kOk;
    }
    mm::Result outPrepareHeader(mm::PortHandle, mm::MidiHeader* h) override {
        h->flags |= mm::kHeaderPrepared;
        return mm::kOk;
    }
    mm::Result outLongMsg(mm::PortHandle, mm::MidiHeader* h) override {
        h->flags |= mm::kHeaderDone;
        return mm::kOk;
    }
    uint32_t headerFlags(const mm::MidiHeader* h) override { return h->flags.load(); }
    mm::Result outUnprepareHeader(mm::PortHandle, mm::MidiHeader* h) override {
        h->flags &= ~mm::kHeaderPrepared;
        return mm::kOk;
    }
    mm::Result outReset(mm::PortHandle) override { return mm::kOk; }
    mm::Result outClose(mm::PortHandle) override { return mm::kOk; }
    uint32_t inNumDevs() override { return 1; }
    mm::Result inDevCaps(uint32_t, mm::PortCaps* caps) override { return name(caps); }
    mm::Result inOpen(mm::PortHandle* port, uint32_t, mm::InputCallback cb, std::uintptr_t inst) override {
        *port = 1;
        callback = cb;
        instance = inst;
        return mm::kOk;
    }
    mm::Result inPrepareHeader(mm::PortHandle, mm::MidiHeader* h) override {
        h->flags |= mm::kHeaderPrepared;
        return mm::kOk;
    }
    mm::Result inUnprepareHeader(mm::PortHandle, mm::MidiHeader* h) override {
        if (h == queued) {
            return mm::kErrStillPlaying;
        }
        h->flags &= ~mm::kHeaderPrepared;
        return mm::kOk;
    }
    mm::Result inAddBuffer(mm::PortHandle, mm::MidiHeader* h) override {
        FUZZ_CHECK(h->data != nullptr && h->bufferLength <= pg::kReceiveBufferSize);
        h->flags = (h->flags.load() | mm::kHeaderInQueue) & ~mm::kHeaderDone;
        h->bytesRecorded = 0;
        queued = h;
        return mm::kOk;
    }
    mm::Result inStart(mm::PortHandle) override { return mm::kOk; }
    mm::Result inStop(mm::PortHandle) override { return mm::kOk; }
    mm::Result inReset(mm::PortHandle) override {
        if (queued != nullptr) {
            queued->flags = (queued->flags.load() | mm::kHeaderDone) & ~mm::kHeaderInQueue;
            queued = nullptr;
        }
        return mm::kOk;
    }
    mm::Result inClose(mm::PortHandle) override {
        callback = nullptr;
        return mm::kOk;
    }
    uint32_t tickCount() override { return ticks; }
    void sleep(uint32_t ms) override { ticks += ms; }

private:
    static mm::Result name(mm::PortCaps* caps) {
        std::memset(caps->name, 0, sizeof caps->name);
        std::memcpy(caps->name, "ORVA:Q5", 7);
        return mm::kOk;
    }
};

FuzzPorts* gPorts = nullptr;

uint8_t NibblePair(const uint8_t* reply, size_t at) { return static_cast<uint8_t>((reply[at] << 4) | reply[at + 1]); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (gPorts == nullptr) {
        gPorts = new FuzzPorts();
    }
    *gPorts = FuzzPorts();
    pg::ResetProgrammerState();
    pg::Services().midi = gPorts;
    pg::CopyText(pg::g_State.szPortName, sizeof pg::g_State.szPortName, "ORVA:Q5");
    FUZZ_CHECK(pg::OpenMidiInput());

    // Exchanges: [kind][length hi][length lo] then `length` reply bytes (the
    // system keeps at most 1024). kind bit 7: no reply at all (the wait times out).
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t kind = data[at];
        size_t length = static_cast<size_t>(data[at + 1] << 8 | data[at + 2]);
        at += 3;
        if (length > size - at) {
            length = size - at;
        }
        const uint8_t* bytes = data + at;
        at += length;

        FUZZ_CHECK(gPorts->queued != nullptr);  // queued again after every wait
        const bool silent = (kind & 0x80) != 0;
        bool delivered = false;
        if (!silent) {
            delivered = gPorts->reply(bytes, length);
        }
        const size_t valid = length < pg::kReceiveBufferSize ? length : pg::kReceiveBufferSize;

        switch (kind % 3) {
        case 0: {
            const bool ack = pg::WaitMIDIReply(2);
            FUZZ_CHECK(ack == (delivered && valid >= 2 && bytes[0] == 0xF0 && bytes[1] == 0x00));
            break;
        }
        case 1: {
            // Expect the reply's own nibble pairs, so a full match is reachable;
            // the count comes from the kind byte (0 to 42, or the whole block).
            const size_t count = (kind & 0x40) ? protocol::kStandardBlockSize : (kind >> 1) % 43;
            uint8_t expected[protocol::kStandardBlockSize] = {};
            for (size_t i = 0; i < count && 4 + 2 * i < valid; ++i) {
                expected[i] = NibblePair(bytes, 3 + 2 * i);
            }
            const bool same = pg::WaitMIDIReplyAndCompare(2, expected, count);
            if (count == 0) {
                FUZZ_CHECK(same == delivered);
            } else {
                FUZZ_CHECK(same == (delivered && valid >= 3 + 2 * count));
            }
            break;
        }
        default: {
            uint8_t major = 0, minor = 0, build = 0;
            uint16_t productId = 0;
            const bool version = pg::WaitMIDIReplyVersion(2, &major, &minor, &build, &productId);
            FUZZ_CHECK(version == (delivered && valid >= 13));
            if (version) {
                FUZZ_CHECK(major == NibblePair(bytes, 7));
            }
            break;
        }
        }
        FUZZ_CHECK(pg::ReplyArrivedFlag().load() == 0);
    }
    pg::CloseMidiInput();
    pg::ResetProgrammerState();
    return 0;
}
