// The virtual MIDI services on real threads: the system clock, the MIDI input
// thread, worker threads and a main loop, as the program runs outside tests.
// Asserts on outcomes and order only, never on timing; also run under
// ThreadSanitizer.
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/dispatch/ThreadPoolQueue.h"
#include "platform/midi/virtual/VirtualMidiServices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

using namespace orva::platform;
using namespace orva::platform::midi;

namespace {

// A device that answers every complete SysEx message with the same bytes, a
// little later, through the input thread.
class EchoPeer final : public VirtualMidiServices::Peer {
public:
    EchoPeer(VirtualMidiServices& midi, Clock& clock) : midi_(midi), clock_(clock) {}
    void setDevice(Ref device) { device_ = device; }
    void fromHost(const uint8_t* bytes, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t i = 0; i < length; ++i) {
            if (bytes[i] == 0xF0) pending_.clear();
            pending_.push_back(bytes[i]);
            if (bytes[i] == 0xF7) {
                midi_.toHost(device_, pending_.data(), pending_.size(), clock_.nowUs() + 50);
                pending_.clear();
            }
        }
    }
    uint64_t transferUs(size_t length) const override { return 2 * length; }

private:
    VirtualMidiServices& midi_;
    Clock& clock_;
    Ref device_ = 0;
    std::mutex mutex_;
    std::vector<uint8_t> pending_;
};

// The host side: collects one reply at a time, like the updater's collector.
struct Collector {
    std::mutex mutex;
    std::vector<uint8_t> reply;
    bool complete = false;
    static void read(const PacketList& list, void* refCon, void*) {
        auto* self = static_cast<Collector*>(refCon);
        std::lock_guard<std::mutex> lock(self->mutex);
        list.forEach([&](const Packet& p) {
            for (uint16_t i = 0; i < p.length; ++i) {
                if (p.data[i] == 0xF0) {
                    self->reply.clear();
                    self->complete = false;
                }
                self->reply.push_back(p.data[i]);
                if (p.data[i] == 0xF7) self->complete = true;
            }
        });
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex);
        reply.clear();
        complete = false;
    }
    bool take(std::vector<uint8_t>* out) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!complete) return false;
        *out = reply;
        return true;
    }
};

// Runs on the main loop only.
struct MainSide {
    VirtualMidiServices* midi = nullptr;
    Ref watched = 0;
    std::vector<int32_t> offlineValues;
    int otherNotifications = 0;
    static void notify(const Notification& n, void* refCon) {
        auto* self = static_cast<MainSide*>(refCon);
        if (n.messageID == kMsgPropertyChanged && n.object == self->watched &&
            std::string(n.propertyName) == kPropertyOffline) {
            int32_t v = -1;
            self->midi->getIntegerProperty(n.object, kPropertyOffline, &v);
            self->offlineValues.push_back(v);
        } else {
            ++self->otherNotifications;
        }
    }
};

TEST(RealThreads, RoundTripsNotificationsAndTeardownAcrossThreads) {
    constexpr int kRounds = 150;
    constexpr int kToggles = 40;
    SystemClock clock;
    ThreadTimeline input(clock);
    LoopQueue mainLoop;
    ThreadPoolQueue workers(2);
    VirtualMidiServices midi(clock, input, mainLoop);

    EchoPeer peer(midi, clock);
    const Ref dev = midi.addDevice(VirtualMidiServices::DeviceInfo{});
    VirtualMidiServices::DeviceInfo otherInfo;
    otherInfo.name = "Other";
    const Ref other = midi.addDevice(otherInfo);
    peer.setDevice(dev);
    midi.attachPeer(dev, &peer);

    MainSide mainSide{&midi, other, {}, 0};
    Ref client = 0;
    ASSERT_EQ(midi.clientCreate("ROVO Vude", &MainSide::notify, &mainSide, &client), kOk);

    std::atomic<int> goodRounds{0};
    Collector collector;
    std::atomic<bool> inputPassedTeardown{false};
    std::atomic<int> tasksLeft{2};
    auto finished = [&] {
        if (tasksLeft.fetch_sub(1) == 1) mainLoop.async([&] { mainLoop.stop(); });
    };

    // Worker 1: the update's shape. SysEx sends waited for by their completion
    // flag, split sends by packets, each answered through the input thread.
    workers.async([&] {
        const Ref entity = midi.entity(dev, 0);
        Ref out = 0;
        Ref in = 0;
        midi.outputPortCreate(client, "Orva Output", &out);
        midi.inputPortCreate(client, "Orva Input", &Collector::read, &collector, &in);
        midi.portConnectSource(in, midi.source(entity, 0), nullptr);
        const Ref destination = midi.destination(entity, 0);

        SysexSendRequest request;
        std::vector<uint8_t> msg(300);
        std::vector<uint8_t> got;
        for (int round = 0; round < kRounds; ++round) {
            msg[0] = 0xF0;
            for (size_t i = 1; i + 1 < msg.size(); ++i)
                msg[i] = static_cast<uint8_t>((static_cast<size_t>(round) + i) & 0x7F);
            msg.back() = 0xF7;
            collector.clear();
            if (round % 2 == 0) {
                request.destination = destination;
                request.data = msg.data();
                request.bytesToSend = static_cast<uint32_t>(msg.size());
                request.complete = false;
                if (midi.sendSysex(&request) != kOk) continue;
                while (!request.complete.load()) clock.sleepUs(20);
            } else {
                uint8_t buffer[1024];
                for (size_t at = 0; at < msg.size(); at += 250) {
                    PacketList list;
                    list.init(buffer, sizeof buffer);
                    list.add(0, msg.data() + at, std::min<size_t>(250, msg.size() - at));
                    midi.send(out, destination, list);
                }
            }
            // The reply always comes; the bound only keeps a broken build from hanging.
            for (int polls = 0; polls < 200'000 && !collector.take(&got); ++polls) clock.sleepUs(20);
            if (got == msg) goodRounds.fetch_add(1);
        }
        // Replies still on their way when the port goes must not reach it.
        midi.toHost(dev, msg.data(), msg.size(), clock.nowUs() + 100);
        midi.portDisconnectSource(in, midi.source(entity, 0));
        midi.portDispose(in);
        midi.portDispose(out);
        collector.clear();
        // The input thread runs in time order: once this has run, so has the
        // delivery of that last reply.
        input.postAt(
            clock.nowUs() + 200, [](void* flag, uint64_t) { static_cast<std::atomic<bool>*>(flag)->store(true); },
            &inputPassedTeardown, 0);
        finished();
    });

    // Worker 2: the other device goes offline and online again and again.
    workers.async([&] {
        for (int i = 0; i < kToggles; ++i) midi.setOffline(other, i % 2 == 0);
        finished();
    });

    mainLoop.run();  // this thread is the main thread until both workers are done
    workers.waitIdle();
    // Notifications queued by the last toggles.
    mainLoop.drain();

    EXPECT_EQ(goodRounds.load(), kRounds);
    while (!inputPassedTeardown.load()) clock.sleepUs(50);
    std::vector<uint8_t> late;
    EXPECT_FALSE(collector.take(&late));
    EXPECT_TRUE(collector.reply.empty());
    // Every change notified exactly once; each read back a valid value.
    ASSERT_EQ(mainSide.offlineValues.size(), static_cast<size_t>(kToggles));
    for (int32_t v : mainSide.offlineValues) EXPECT_TRUE(v == 0 || v == 1);
    EXPECT_EQ(mainSide.offlineValues.back(), 0);
    EXPECT_EQ(midi.clientDispose(client), kOk);
    midi.attachPeer(dev, nullptr);
    input.stop();
}

}  // namespace
