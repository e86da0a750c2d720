// The device's per-message path allocates nothing: whole updates of both
// protocols, faults that reshape replies included, under a counting operator new.
#include "emulator/EmulatedDevice.h"

#include "Common/Update/protocol/Protocol.h"
#include "platform/clock/SimClock.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

using namespace orva::emu;
namespace pr = orva::protocol;

namespace {

using Bytes = std::vector<uint8_t>;

// Counts what reaches the host without keeping it.
struct CountingHost {
    // Number of reply callbacks and the total bytes they carried.
    size_t calls = 0;
    size_t bytes = 0;
    static void onReply(void* c, const uint8_t*, size_t n, uint64_t) {
        auto* self = static_cast<CountingHost*>(c);
        ++self->calls;
        self->bytes += n;
    }
    // Presence changes are accepted and ignored.
    static void onPresence(void*, bool, uint64_t) {}
};

using Counting = orva::test::allocations::Scope;

// Same standard-frame builder: sized to the maximum, then cut to the built length.
Bytes Frame(uint8_t command, uint32_t address, const Bytes& data = {}) {
    Bytes out(pr::kStandardFrameMax);
    out.resize(pr::BuildStandardFrame(command, address, data.empty() ? nullptr : data.data(), data.size(), out.data(),
                                      out.size()));
    return out;
}

Bytes Tl8(const Bytes& payload) {
    Bytes out(pr::kTl8MaxMessage);
    // The message is trimmed to the length BuildTl8Message returns.
    out.resize(pr::BuildTl8Message(payload.data(), payload.size(), out.data(), out.size()));
    return out;
}

}  // namespace

TEST(EmulatedDeviceAllocation, StandardUpdateWithReshapedReplies) {
    orva::platform::SimClock clock;
    EmulatedDevice device(Protocol::Standard, Identity{}, clock);
    CountingHost host;
    device.setHostSink(&CountingHost::onReply, &host);
    device.setPresenceSink(&CountingHost::onPresence, &host);
    Timing timing;
    timing.replyLatencyUs = 500;
    timing.linkBytesPerSecond = 3125;
    device.setTiming(timing);
    FaultPlan plan;
    plan.splitReplies = true;
    plan.noiseBetweenReplies = true;
    plan.oversizedReplies = true;
    plan.replyLossRate = 0.1;
    plan.corruptReadBack = {{pr::CMD_READ, 3, 2}};
    device.setFaults(plan);

    // Every message built up front; the write goes out in packets of 250 bytes.
    std::vector<Bytes> writes, reads;
    // 0x1E000 / 256 gives 480 blocks. Each block is filled with its own index; the block at 0x200
    // holds 2s.
    for (uint32_t at = 0; at < 0x1E000; at += 256) {
        writes.push_back(Frame(pr::CMD_WRITE, at, Bytes(256, static_cast<uint8_t>(at >> 8))));
        reads.push_back(Frame(pr::CMD_READ, at));
    }
    // Every message is built before the counting scope opens, so these vectors' allocations are
    // not counted.
    const Bytes boot = Frame(pr::CMD_BOOTLOADER, 0), version = Frame(pr::CMD_VERSION, 0),
                erase = Frame(pr::CMD_ERASE, 0), checksum = Frame(pr::CMD_CHECKSUM, 0x12345678),
                reset = Frame(pr::CMD_RESET, 0);

    // Allocations are counted from here to the end of the scope, covering only the calls to
    // fromHost.
    Counting counting;
    for (const Bytes* m : {&boot, &version, &erase}) device.fromHost(m->data(), m->size());
    for (size_t i = 0; i < writes.size(); ++i) {
        for (size_t at = 0; at < writes[i].size(); at += 250) {
            device.fromHost(writes[i].data() + at, std::min<size_t>(250, writes[i].size() - at));
        }
        device.fromHost(reads[i].data(), reads[i].size());
    }
    device.fromHost(checksum.data(), checksum.size());
    device.fromHost(reset.data(), reset.size());
    EXPECT_EQ(counting.allocations(), 0u);
    // Boot, version and erase, then a write and a read per block, then checksum and reset: 3 + 960
    // + 2 = 965. Each write counts once even though it arrives in several pieces.
    EXPECT_EQ(device.received().size(), 3 + 2 * writes.size() + 2);
    EXPECT_GT(host.calls, 2000u);
    EXPECT_EQ(device.resetsReceived(), 1u);
}

TEST(EmulatedDeviceAllocation, Tl8Blocks) {
    orva::platform::SimClock clock;
    EmulatedDevice device(Protocol::TL8, Identity{}, clock);
    CountingHost host;
    device.setHostSink(&CountingHost::onReply, &host);
    FaultPlan plan;
    plan.wrongAckCode = {{pr::CMDWRITE, 2, 5}};
    device.setFaults(plan);

    std::vector<Bytes> messages{Tl8({pr::CMDBOOTLOADER}), Tl8({pr::CMDVERSION}), Tl8({pr::CMDERASE})};
    // 2000 blocks of 64 bytes, each sent as set-pointer, write, read. The pointer payload carries
    // the address high byte first; at 0x1040 it is 0, 0x00, 0x10, 0x40.
    for (uint32_t at = 0; at < 2000 * 64; at += 64) {
        messages.push_back(Tl8({pr::CMDSETPTR, 0, static_cast<uint8_t>(at >> 16), static_cast<uint8_t>(at >> 8),
                                static_cast<uint8_t>(at)}));
        // 66 bytes: the command, a length of 0x40, then 64 data bytes holding the low byte of the
        // block index.
        Bytes write(66, static_cast<uint8_t>(at >> 6));
        write[0] = pr::CMDWRITE;
        write[1] = 0x40;
        messages.push_back(Tl8(write));
        messages.push_back(Tl8({pr::CMDREAD, 0x40}));
    }
    messages.push_back(Tl8({pr::CMDFINISH}));
    messages.push_back(Tl8({pr::CMDRESET}));
    // Room for all 6005 messages (3 + 3 × 2000 + 2) is reserved before counting, so recording them
    // never grows storage.
    device.reserveRecord(messages.size());

    Counting counting;
    for (const Bytes& m : messages) device.fromHost(m.data(), m.size());
    EXPECT_EQ(counting.allocations(), 0u);
    EXPECT_EQ(device.received().size(), messages.size());
    // One host call per message except the reset, which gets none.
    EXPECT_EQ(host.calls, messages.size() - 1);  // all but the reset
}
