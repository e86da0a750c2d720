// What the upload loops lean on allocates nothing: posting timed tasks, sending
// packets and SysEx, and bytes travelling to the host's read procedure. Runs
// under a counting operator new, so it is an executable of its own.
#include "platform/clock/SimClock.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/midi/virtual/VirtualMidiServices.h"

#include "tests/support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

using namespace orva::platform;
using namespace orva::platform::midi;

namespace {

using Counting = orva::test::allocations::Scope;

// The task does nothing, so only the posting and running of tasks is counted.
void nothing(void*, uint64_t) {}

TEST(NoAllocation, PostingTimedTasksWithinTheReserve) {
    // Each clock is built with 1000 and each loop posts exactly 1000 tasks.
    SimClock clock(1000);
    {
        Counting counting;
        // Times fall from 1000 down to 1, so each new task is due before every one posted earlier.
        // runUntilIdle then runs all of them inside the counting scope.
        for (uint64_t i = 0; i < 1000; ++i) clock.postAt(1000 - i, &nothing, nullptr, i);
        clock.runUntilIdle();
        EXPECT_EQ(counting.allocations(), 0u);
    }
    SystemClock system;
    ThreadTimeline timeline(system, 1000);
    {
        Counting counting;
        // At UINT64_MAX no task comes due while counting, so only posting is measured.
        for (uint64_t i = 0; i < 1000; ++i) timeline.postAt(UINT64_MAX, &nothing, nullptr, i);
        EXPECT_EQ(counting.allocations(), 0u);
    }
}

// Counts the bytes the host sends to the device and echoes them back 100 µs later. Every byte sent
// should therefore reach the input port too.
struct Sink final : VirtualMidiServices::Peer {
    VirtualMidiServices* midi = nullptr;
    Clock* clock = nullptr;
    Ref device = 0;
    size_t bytes = 0;
    void fromHost(const uint8_t* data, size_t length) override {
        bytes += length;
        midi->toHost(device, data, length, clock->nowUs() + 100);  // echo
    }
    // Transfer time is 10 µs a byte, so a 250-byte packet takes 2500 µs.
    uint64_t transferUs(size_t length) const override { return 10 * length; }
};

// refCon points at the test's received counter, and each packet's length is added to it.
void countBytes(const PacketList& list, void* refCon, void*) {
    list.forEach([refCon](const Packet& p) { *static_cast<size_t*>(refCon) += p.length; });
}

TEST(NoAllocation, SendingAndReceivingThroughTheVirtualServices) {
    SimClock clock;
    LoopQueue notifications;
    VirtualMidiServices midi(clock, clock, notifications);
    const Ref dev = midi.addDevice(VirtualMidiServices::DeviceInfo{});
    Sink sink;
    sink.midi = &midi;
    sink.clock = &clock;
    sink.device = dev;
    midi.attachPeer(dev, &sink);
    Ref client = 0, out = 0, in = 0;
    size_t received = 0;
    ASSERT_EQ(midi.clientCreate("c", nullptr, nullptr, &client), kOk);
    ASSERT_EQ(midi.outputPortCreate(client, "out", &out), kOk);
    ASSERT_EQ(midi.inputPortCreate(client, "in", &countBytes, &received, &in), kOk);
    const Ref entity = midi.entity(dev, 0);
    ASSERT_EQ(midi.portConnectSource(in, midi.source(entity, 0), nullptr), kOk);
    const Ref destination = midi.destination(entity, 0);

    // 528 bytes go out as packets of 250, 250 and 28 bytes (at = 0, 250, 500). buffer holds one
    // such packet list.
    static uint8_t message[528];
    uint8_t buffer[1024];
    SysexSendRequest request;
    // Counting starts only after the client, the ports and the connection are set up, so their
    // allocations are not counted.
    Counting counting;
    for (int round = 0; round < 100; ++round) {
        // The same request is reused each round, so every field is set again and complete is
        // cleared before sending.
        request.destination = destination;
        request.data = message;
        request.bytesToSend = 16;
        request.complete = false;
        ASSERT_EQ(midi.sendSysex(&request), kOk);
        while (!request.complete.load()) clock.sleepUs(1000);
        for (size_t at = 0; at < sizeof message; at += 250) {
            PacketList list;
            list.init(buffer, sizeof buffer);
            list.add(0, message + at, std::min<size_t>(250, sizeof message - at));
            ASSERT_EQ(midi.send(out, destination, list), kOk);
        }
        clock.sleepUs(1000);
    }
    EXPECT_EQ(counting.allocations(), 0u);
    // Each round sends 16 SysEx bytes plus 528 packet bytes: 100 × 544 = 54400.
    EXPECT_EQ(sink.bytes, 100u * (16 + sizeof message));
    // Every byte echoed by the sink must have arrived at the input port.
    EXPECT_EQ(received, sink.bytes);
}

}  // namespace
