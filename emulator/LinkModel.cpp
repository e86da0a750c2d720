#include "emulator/LinkModel.h"

#include <algorithm>

namespace orva::emu::detail {

namespace {

// MIDI clock, then a note-on: what a busy controller might put on the wire.
constexpr uint8_t kNoise[] = {0xF8, 0x90, 0x3C, 0x40};

}  // namespace

void LinkModel::setSink(EmulatedDevice::HostSink sink, void* context) {
    sink_ = sink;
    context_ = context;
}

uint64_t LinkModel::transferUs(size_t length) const { return TransferUs(timing_.linkBytesPerSecond, length); }

void LinkModel::send(uint64_t nowUs, const Answer& answer, ReplyBuffer& reply, Faults& faults) {
    const uint64_t leaveUs = std::max(nowUs, busyUntilUs_) + timing_.replyLatencyUs + answer.extraUs;
    busyUntilUs_ = leaveUs;
    if (faults.losesReply()) return;
    size_t length = answer.length;
    if (faults.plan().oversizedReplies) {
        // Keep the reply as it is and stretch it with zeros before its 0xF7.
        std::fill(reply.begin() + static_cast<std::ptrdiff_t>(length - 1), reply.begin() + kOversizedDataBytes + 1,
                  uint8_t{0x00});
        length = kOversizedDataBytes + 2;
        reply[length - 1] = 0xF7;
    }
    uint64_t atUs = std::max(leaveUs, linkFreeAtUs_);
    const auto deliver = [&](const uint8_t* bytes, size_t n) {
        atUs += transferUs(n);
        if (sink_ != nullptr) sink_(context_, bytes, n, atUs);
    };
    if (faults.plan().noiseBetweenReplies) deliver(kNoise, sizeof kNoise);
    if (faults.plan().splitReplies && length > 1) {
        const size_t half = length / 2;
        deliver(reply.data(), half);
        deliver(reply.data() + half, length - half);
    } else {
        deliver(reply.data(), length);
    }
    linkFreeAtUs_ = atUs;
    lastArrivalUs_ = atUs;
}

}  // namespace orva::emu::detail
