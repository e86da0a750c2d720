// The updater's reply collector fed with arbitrary bytes from the device's
// port, packet by packet, followed by each reply interpreter of both
// protocols. The collector is checked against a plain model of it (a reply is
// everything from the last 0xF0 on, bounded by the buffer, complete once 0xF7
// is stored), and every interpreter must stay inside the reply it was given.
#include "Common/Update/Midi.h"
#include "Common/Update/ServicesScope.h"
#include "Common/Update/Transport.h"
#include "Common/Update/protocol/Protocol.h"
#include "fuzz/FuzzCheck.h"
#include "platform/Platform.h"
#include "platform/clock/SimClock.h"
#include "platform/foundation/LogSink.h"

#include <cstring>

using namespace orva;
using namespace orva::update;
namespace pm = orva::platform::midi;

namespace {

class QuietLog final : public platform::foundation::LogSink {
public:
    void writeLine(const char*) override {}
};

struct Model {
    uint8_t buffer[kReplyBufferSize] = {};
    size_t count = 0;
    bool complete = false;

    void feed(uint8_t byte) {
        if (byte == 0xF0) {
            count = 0;
            complete = false;
        } else if (count == 0) {
            return;
        }
        if (count < kReplyBufferSize) {
            buffer[count++] = byte;
        }
        if (byte == 0xF7) {
            complete = true;
        }
    }
};

platform::SimClock* gClock = nullptr;
QuietLog gLog;

// Feeds the stream as the input port would: packet lists of packets of
// `packetSize` bytes.
void Deliver(const uint8_t* bytes, size_t size, size_t packetSize) {
    uint8_t listBuffer[kPacketListBufferSize];
    size_t at = 0;
    while (at < size) {
        pm::PacketList list;
        list.init(listBuffer, sizeof listBuffer);
        while (at < size) {
            const size_t n = size - at < packetSize ? size - at : packetSize;
            if (!list.add(0, bytes + at, n)) {
                break;
            }
            at += n;
        }
        MidiReadProc(list, nullptr, nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    gClock = new platform::SimClock();
    static const ServicesScope services(
        platform::Platform{gClock, nullptr, nullptr, nullptr, nullptr, &gLog, nullptr, nullptr});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (gClock == nullptr) {
        LLVMFuzzerInitialize(nullptr, nullptr);
    }
    if (size < 1) {
        return 0;
    }
    const size_t packetSize = static_cast<size_t>(data[0] % 250) + 1;
    const uint8_t* stream = data + 1;
    const size_t length = size - 1;

    Model model;
    for (size_t i = 0; i < length; ++i) {
        model.feed(stream[i]);
    }

    // The collector itself.
    ResetMidiModule();
    Deliver(stream, length, packetSize);
    FUZZ_CHECK(GetReplyComplete() == model.complete);
    FUZZ_CHECK(GetReplyByteCount() >= 0);
    FUZZ_CHECK(static_cast<size_t>(GetReplyByteCount()) == model.count);
    uint8_t copy[kReplyBufferSize];
    FUZZ_CHECK(CopyReply(copy, sizeof copy, false) == model.count);
    FUZZ_CHECK(std::memcmp(copy, model.buffer, model.count) == 0);
    FUZZ_CHECK(WaitMIDIReply(0) == model.complete);

    // What the reply would have to carry for the checks below to pass.
    uint8_t expectedBlock[protocol::kStandardBlockSize];
    for (size_t i = 0; i < sizeof expectedBlock; ++i) {
        const size_t hi = 3 + 2 * i;
        expectedBlock[i] =
            hi + 1 < model.count ? static_cast<uint8_t>((model.buffer[hi] << 4) | (model.buffer[hi + 1] & 0x0F)) : 0;
    }
    uint8_t tl8Payload[protocol::kTl8MaxDecoded] = {};
    const size_t tl8Length = protocol::DecodeSysexTL8(model.buffer, model.count, tl8Payload);
    uint8_t expectedWrite[protocol::kTl8MaxPayload] = {protocol::CMDWRITE, 0x40};
    if (tl8Length >= protocol::kTl8MaxPayload) {
        std::memcpy(expectedWrite + 2, tl8Payload + 2, protocol::kTl8BlockSize);
    }

    // Each interpreter on a fresh copy of the same reply.
    ResetMidiModule();
    Deliver(stream, length, packetSize);
    const bool same = WaitMIDIReplyAndCompare(0, expectedBlock, sizeof expectedBlock);
    FUZZ_CHECK(!same || (model.complete && model.count >= 3 + 2 * sizeof expectedBlock));
    FUZZ_CHECK(GetReplyByteCount() == 0 || !model.complete);

    ResetMidiModule();
    Deliver(stream, length, packetSize);
    uint8_t major = 0, minor = 0, build = 0;
    uint16_t productId = 0;
    const bool version = WaitMIDIReplyVersion(0, &major, &minor, &build, &productId);
    FUZZ_CHECK(version == (model.complete && model.count >= 13));

    ResetMidiModule();
    Deliver(stream, length, packetSize);
    const uint8_t code = length > 0 ? stream[length - 1] : 0;
    const bool ack = WaitMIDIReplyTL8(0, code);
    FUZZ_CHECK(!ack || (model.complete && tl8Length >= 1 && tl8Payload[0] == code));

    ResetMidiModule();
    Deliver(stream, length, packetSize);
    const bool tl8Version = WaitMIDIReplyVersionTL8(0, &major, &minor, &build);
    FUZZ_CHECK(tl8Version == (model.complete && tl8Length >= 5 && tl8Payload[0] == 7));

    ResetMidiModule();
    Deliver(stream, length, packetSize);
    const bool readBack = WaitMIDIReplyAndCompareTL8(0, expectedWrite, protocol::kTl8BlockSize);
    FUZZ_CHECK(!readBack || (model.complete && tl8Length >= protocol::kTl8MaxPayload));

    ResetMidiModule();
    return 0;
}
