/*
 * RunUpdater times the updater engine for a standard or TL8 device over the virtual MIDI services.
 * The emulated device is attached on the device timeline, and LinkedPeer is registered as the peer
 * for the host's bytes. LinkedPeer records each whole SysEx message and queues the bytes on the
 * UpstreamLink, which hands them to the device at their arrival time. ReplyTap counts each reply
 * and passes it back to the host. Before the link and tap leave scope, the peer and sink are
 * detached and pending input work is cancelled; then the floor is computed from Traffic.
 */
#include "bench/UpdaterRun.h"

#include "Common/Update/ServicesScope.h"
#include "Common/Update/StandardOutput.h"
#include "Common/Update/Updater.h"
#include "emulator/EmulatedMidiDevice.h"
#include "platform/Platform.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/drivers/DriverRegistry.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/midi/virtual/VirtualMidiServices.h"

#include <optional>
#include <thread>

namespace orva::bench {

namespace {

namespace pm = platform::midi;

// The device end of the link: pieces reach the emulated device when they arrive.
class LinkedPeer final : public pm::VirtualMidiServices::Peer {
public:
    LinkedPeer(UpstreamLink& link, emu::EmulatedDevice& device, Traffic& traffic)
        : link_(link), device_(device), splitter_(traffic) {
        // The link calls arrive with this peer as context.
        link_.setDeliver(&LinkedPeer::arrive, this);
    }
    void fromHost(const uint8_t* bytes, size_t length) override {
        // The splitter records whole SysEx messages for the floor before the bytes enter the link;
        // the tag is unused here (0).
        splitter_.feed(bytes, length);
        link_.send(bytes, length, 0);
    }
    // A SysEx send is complete when its bytes have reached the device.
    uint64_t transferUs(size_t) const override { return link_.busyForUs(); }

private:
    static void arrive(void* context, const uint8_t* bytes, size_t length, uintptr_t, uint64_t atUs) {
        // The device gets the bytes at the link's computed arrival time.
        static_cast<LinkedPeer*>(context)->device_.fromHostAt(bytes, length, atUs);
    }
    UpstreamLink& link_;
    emu::EmulatedDevice& device_;
    MessageSplitter splitter_;
};

// Replies on their way to the host, counted.
struct ReplyTap {
    pm::VirtualMidiServices* midi;
    pm::Ref ref;
    Traffic* traffic;
    static void toHost(void* context, const uint8_t* bytes, size_t length, uint64_t atUs) {
        auto* self = static_cast<ReplyTap*>(context);
        // Each reply's length is counted before it goes on to the host at its device timestamp.
        self->traffic->reply(length);
        self->midi->toHost(self->ref, bytes, length, atUs);
    }
};

}  // namespace

Result RunUpdater(emu::Protocol protocol, const LinkModel& link, size_t imageBytes) {
    // The protocol picks the bundle flag, the Traffic decoding, the fixed-delay formula and
    // whether the checksum is checked.
    const bool tl8 = protocol == emu::Protocol::TL8;
    Result result{tl8 ? "orva-updater, TL8" : "orva-updater, standard", &link, imageBytes};
    const std::string folder = MakeUpdaterBundle(tl8, imageBytes);

    platform::SystemClock clock;
    platform::ThreadTimeline input(clock);
    platform::ThreadTimeline deviceThread(clock);
    EngineHost host(clock, folder);
    Traffic traffic(tl8);
    {
        pm::VirtualMidiServices midi(clock, input, host.mainQueue);
        std::optional<update::ServicesScope> scope(std::in_place, host.platform(midi));
        const auto previousOutput = update::SetStandardOutputWriter(Discard, nullptr);

        emu::EmulatedDevice device(protocol, emu::Identity{}, clock);
        device.setTiming(DeviceTiming(link));
        device.setRecording(false);
        {
            // The inner block makes the attachment, link, peer and tap go out of scope before the
            // floor is computed.
            emu::EmulatedMidiDevice attachment(midi, deviceThread, device);
            UpstreamLink upstream(clock, deviceThread, link);
            LinkedPeer peer(upstream, device, traffic);
            // From here on, host bytes reach the device only through the link.
            midi.attachPeer(attachment.ref(), &peer);
            ReplyTap tap{&midi, attachment.ref(), &traffic};
            device.setHostSink(&ReplyTap::toHost, &tap);

            TimedEngineUpdate(clock, deviceThread, &traffic, result);
            // TL8 runs skip the checksum check; a standard run also needs the device to have
            // accepted it.
            result.ok = result.ok && (tl8 || device.checksumAccepted());
            midi.attachPeer(attachment.ref(), nullptr);
            device.setHostSink(nullptr, nullptr);
            // Removes work still queued on the input timeline for tap before tap goes out of
            // scope.
            input.cancel(&tap);
        }

        // TL8 uses its finishing steps and reboot polling; standard uses the image's checksum
        // steps and the reset wait.
        const uint64_t fixedUs =
            tl8 ? Tl8FixedDelaysUs()
                : StandardFixedDelaysUs(folder + "/image.bin", update::Updater::kChecksumStepSleepMs,
                                        update::Updater::kResetWaitSteps);
        result.floorSeconds = static_cast<double>(traffic.exchangesFloorUs(link, &result.unpaired) + fixedUs) / 1e6;
        update::SetStandardOutputWriter(previousOutput.writer, previousOutput.context);
        scope.reset();
    }
    // The threads are stopped only after the services scope is gone.
    host.stopMainThread();
    deviceThread.stop();
    input.stop();
    RemoveFolder(folder);
    return result;
}

}  // namespace orva::bench
