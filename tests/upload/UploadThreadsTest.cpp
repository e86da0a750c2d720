// Whole updates on the system clock with real threads, as the application runs
// them: the Updater on a worker, the MIDI input thread feeding the reply
// collector, and the main loop (run by the test thread) carrying the MIDI
// notifications and the reboot flag. Built also with ThreadSanitizer.
#include "Common/Update/Midi.h"
#include "Common/Update/StandardOutput.h"
#include "Common/Update/Updater.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedMidiDevice.h"
#include "platform/Platform.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/dispatch/ThreadPoolQueue.h"
#include "tests/support/SimWorld.h"
#include "tests/upload/UploadHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

namespace orva::test {
namespace {

using update::OrvaResult;

class UploadThreads : public ::testing::Test {
protected:
    void SetUp() override {
        scope_.emplace(
            platform::Platform{&clock, &mainQueue, &globalQueue, &midi, &notifications, &log, &bundle, &drivers});
        previousOutput_ = update::SetStandardOutputWriter(
            [](void* context, const char* line) {
                auto* self = static_cast<UploadThreads*>(context);
                std::lock_guard<std::mutex> lock(self->outputMutex_);
                self->output_.push_back(line);
            },
            this);
    }
    void TearDown() override {
        globalQueue.waitIdle();
        updater.reset();
        inputThread.stop();
        update::SetStandardOutputWriter(previousOutput_.writer, previousOutput_.context);
        scope_.reset();
    }

    // Configures, then runs search, connect and upgrade on the worker while the
    // test thread runs the main loop until the final report has been handled there.
    void runUpdate(emu::EmulatedDevice& device, bool tl8, const std::vector<uint8_t>& image,
                   const std::function<void()>& onRebootWait = {}) {
        emu::EmulatedMidiDevice attachment(midi, inputThread, device);
        deviceRef_ = attachment.ref();
        folder.write("orva.plist", ConfigXml(Config{"0x1F3A", std::nullopt, true, {Q5Entry("image.bvu", tl8)}}));
        folder.write("image.bvu", image);

        // When the reboot wait begins the test may let the device come back;
        // the final report ends the main loop.
        delegate = std::make_shared<RecordingDelegate>();
        delegate->onReport = [this, onRebootWait](const RecordingDelegate::Report& r) {
            if (onRebootWait && r.method == Method::uploadMessage && r.textIs("Waiting for reboot")) onRebootWait();
            if (r.method == Method::uploadFinished) mainQueue.async([this] { mainQueue.stop(); });
        };
        updater = std::make_unique<update::Updater>();
        updater->setDelegate(delegate);
        // The client is created on the main thread (this one), as the application does.
        updater->start();
        globalQueue.async([this] {
            worked_ =
                updater->findOrva() && updater->startMidiIOWithUniqueID() && updater->connect() && updater->upgrade();
            if (delegate->count(Method::uploadFinished) == 0) mainQueue.async([this] { mainQueue.stop(); });
        });
        mainQueue.run();
        globalQueue.waitIdle();
        updater->shutdown();
        mainQueue.drain();
        inputThread.stop();
    }

    // Sets the device online in the MIDI services once the Updater observes the
    // offline notification; until then it looks again every 5 ms.
    static void bringBackWhenObserved(void* context, uint64_t) {
        auto* self = static_cast<UploadThreads*>(context);
        if (self->notifications.observerCount() == 0) {
            self->inputThread.postAt(self->clock.nowUs() + 5'000, &UploadThreads::bringBackWhenObserved, self, 0);
            return;
        }
        self->midi.setOffline(self->deviceRef_, false);
    }

    platform::SystemClock clock;
    platform::ThreadTimeline inputThread{clock};
    platform::LoopQueue mainQueue;
    platform::ThreadPoolQueue globalQueue{1};
    platform::foundation::NotificationCenter notifications;
    platform::foundation::CapturingLogSink log;
    TempFolder folder;
    platform::foundation::Bundle bundle{folder.path()};
    platform::drivers::InMemoryDriverRegistry drivers;
    platform::midi::VirtualMidiServices midi{clock, inputThread, mainQueue};

    std::shared_ptr<RecordingDelegate> delegate;
    std::unique_ptr<update::Updater> updater;
    std::atomic<bool> worked_{false};
    platform::midi::Ref deviceRef_ = 0;
    std::mutex outputMutex_;
    std::vector<std::string> output_;

private:
    std::optional<update::ServicesScope> scope_;
    update::StandardOutputTarget previousOutput_;
};

TEST_F(UploadThreads, StandardUpdateOfAFullImage) {
    // A full image area: no checksum fill steps, so the run takes about the
    // three seconds of the reset wait.
    const std::vector<uint8_t> image = MakeImage(122880);
    emu::EmulatedDevice device(emu::Protocol::Standard, emu::Identity{}, clock);
    runUpdate(device, false, image);

    EXPECT_TRUE(worked_.load());
    ASSERT_EQ(delegate->count(Method::uploadFinished), 1u);
    EXPECT_EQ(delegate->last(Method::uploadFinished).result, update::ORVA_SUCCESS);
    EXPECT_EQ(delegate->last(Method::uploadFinished).text, "Upload complete");
    EXPECT_TRUE(device.checksumAccepted());
    const std::vector<uint8_t> expected = ReferenceStandardBlocks(image);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), device.flash().begin()));
    EXPECT_EQ(device.resetsReceived(), 1u);
    EXPECT_EQ(output_, (std::vector<std::string>{"Finished", "Reset sent"}));
}

TEST_F(UploadThreads, Tl8UpdateWithItsReboot) {
    const std::vector<uint8_t> image = MakeImage(3000);
    emu::EmulatedDevice device(emu::Protocol::TL8, emu::Identity{}, clock);
    emu::Timing timing;
    timing.offlineAfterResetUs = 10'000;
    device.setTiming(timing);
    // The device's return is left to the test: it comes back, from the MIDI
    // input thread, as soon as the Updater listens.
    emu::FaultPlan faults;
    faults.neverComeBackOnline = true;
    device.setFaults(faults);

    runUpdate(device, true, image,
              [this] { inputThread.postAt(clock.nowUs(), &UploadThreads::bringBackWhenObserved, this, 0); });

    EXPECT_TRUE(worked_.load());
    ASSERT_EQ(delegate->count(Method::uploadFinished), 1u);
    EXPECT_EQ(delegate->last(Method::uploadFinished).result, update::ORVA_SUCCESS);
    EXPECT_EQ(delegate->last(Method::uploadFinished).text, "Upload complete");
    EXPECT_TRUE(updater->bUnitHasRebooted());
    const auto indicator = delegate->eventsOf(Method::showWaitIndicator);
    ASSERT_EQ(indicator.size(), 2u);
    EXPECT_TRUE(indicator[0].flag);
    EXPECT_FALSE(indicator[1].flag);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), device.flash().begin()));
    EXPECT_EQ(notifications.observerCount(), 0u);
    EXPECT_EQ(output_, (std::vector<std::string>{"Finished", "Reset sent"}));
}

}  // namespace
}  // namespace orva::test
