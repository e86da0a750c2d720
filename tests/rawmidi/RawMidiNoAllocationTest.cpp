// The raw MIDI backend's input thread allocates nothing while bytes flow: its
// loop polls, reads into fixed storage, decodes and hands packet lists to the
// read procedure. The device is a pseudo-terminal; runs under a counting
// operator new, so it is an executable of its own.
#include "platform/dispatch/LoopQueue.h"
#include "platform/midi/rawmidi/RawMidiServices.h"
#include "tests/rawmidi/PtyDevice.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/SimWorld.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace orva::platform;
using namespace orva::platform::midi;
using namespace orva::platform::midi::rawmidi;

namespace {

using Counting = orva::test::allocations::Scope;

struct Received {
    std::atomic<size_t> bytes{0};
    std::atomic<size_t> packets{0};
};

// On the MIDI input thread.
void Count(const PacketList& list, void* refCon, void*) {
    auto* r = static_cast<Received*>(refCon);
    list.forEach([r](const Packet& p) {
        r->bytes.fetch_add(p.length);
        r->packets.fetch_add(1);
    });
}

// Waits, without allocating, until `bytes` have reached the read procedure.
bool WaitFor(const Received& r, size_t bytes) {
    return orva::test::WaitUntil([&] { return r.bytes.load() >= bytes; }, 20000);
}

TEST(NoAllocation, TheRawMidiInputThreadWhileBytesFlow) {
    orva::test::PtyDevice pty;
    ASSERT_TRUE(pty.ok());
    orva::test::TempFolder folder;
    ScannedDevice q5;
    q5.key = "usb:1:2.4:1f3a:0001:S1";
    q5.usb = true;
    q5.vendorID = 0x1F3A;
    q5.productID = 0x0001;
    q5.product = "ORVA:Q5";
    q5.busnum = 1;
    q5.devpath = "2.4";
    q5.card = 1;
    q5.ports = {PortNode{1, 0, pty.nodeTarget()}};

    LoopQueue queue;
    RawMidiServices::Options options;
    options.roots = Roots{folder.file("sys"), folder.file("dev/snd"), folder.file("proc")};
    options.hotplugThread = false;  // a rescan reads sysfs into strings: not the input loop
    options.scan = [q5] { return ScanResult{{q5}, {}}; };
    auto midi = RawMidiServices::create(std::move(options), queue, [](const std::string&) {});
    midi->rescan();
    ASSERT_EQ(midi->numberOfDevices(), 1u);
    Received received;
    Ref client = 0, in = 0;
    ASSERT_EQ(midi->clientCreate("c", nullptr, nullptr, &client), kOk);
    ASSERT_EQ(midi->inputPortCreate(client, "in", &Count, &received, &in), kOk);
    ASSERT_EQ(midi->portConnectSource(in, midi->source(midi->entity(midi->device(0), 0), 0), nullptr), kOk);

    // A reply as long as a read-back frame with a clock byte inside, and a
    // note: SysEx in pieces, real-time bytes and channel messages all pass.
    std::vector<uint8_t> burst(528, 0x05);
    burst.front() = 0xF0;
    burst.back() = 0xF7;
    burst[200] = 0xF8;
    burst.insert(burst.end(), {0x90, 0x40, 0x7F});
    pty.send(burst);  // the first read arms the node
    ASSERT_TRUE(WaitFor(received, burst.size()));

    constexpr size_t kRounds = 300;
    size_t expected = burst.size();
    {
        Counting counting;
        for (size_t round = 0; round < kRounds; ++round) {
            pty.send(burst);
            expected += burst.size();
            if (round % 16 == 15 && !WaitFor(received, expected)) break;
        }
        const bool all = WaitFor(received, expected);
        const size_t allocations = counting.allocations();
        EXPECT_TRUE(all);
        EXPECT_EQ(allocations, 0u);
    }
    EXPECT_EQ(received.bytes.load(), (kRounds + 1) * burst.size());
    EXPECT_GE(received.packets.load(), 3 * (kRounds + 1)) << "the clock byte and the note as packets of their own";
    midi->portDispose(in);
    midi.reset();
}

}  // namespace
