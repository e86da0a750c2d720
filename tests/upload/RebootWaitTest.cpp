// The wait for a TL8 device to come back after its reset, end to end: the device's
// offline property changes in the MIDI services, the MIDI module posts the
// notification, the Updater notices it while it waits.
#include "tests/upload/UploadHarness.h"

#include "Common/Update/Midi.h"

#include "platform/foundation/PropertyList.h"

namespace orva::test {
namespace {

namespace fnd = platform::foundation;

constexpr uint64_t kSecond = 1'000'000;

enum class Act {
    DeviceOffline,        // the MIDI services report the device offline
    DeviceOnline,         // ... and online
    PostWithoutUserInfo,  // a notification with no user information
    PostWithoutKey,       // user information without "offline"
    PostOnline,           // "offline" NO, without the device changing
    CheckObserving,       // the Updater observes the notification now
};

struct Step {
    uint64_t atUs;  // after the wait began
    Act act;
};

struct RebootCase {
    const char* name;
    emu::FaultPlan faults;
    emu::Timing timing;
    std::vector<Step> steps;
    update::OrvaResult result;
    uint64_t finishedFromUs;  // the final report's time after the wait began: at least ...
    uint64_t finishedToUs;    // ... and at most
    size_t notificationsSeen;
};
void PrintTo(const RebootCase& c, std::ostream* os) { *os << c.name; }

emu::Timing BackAfterMs(uint64_t ms) {
    emu::Timing t;
    t.offlineAfterResetUs = 200'000;
    t.onlineAfterResetUs = ms * 1000;
    return t;
}
emu::Timing OfflineLate() {
    emu::Timing t;
    t.offlineAfterResetUs = 3 * kSecond;  // well inside the wait
    return t;
}

class RebootWait : public UploadTest, public ::testing::WithParamInterface<RebootCase> {
protected:
    struct Pending {
        RebootWait* self;
        Act act;
    };
    static void run(void* context, uint64_t) {
        auto* p = static_cast<Pending*>(context);
        p->self->perform(p->act);
    }
    void perform(Act act) {
        switch (act) {
        case Act::DeviceOffline: world->setOffline(*device_, true); break;
        case Act::DeviceOnline: world->setOffline(*device_, false); break;
        case Act::PostWithoutUserInfo:
            world->notifications.post(update::kMidiOfflineNotification, nullptr, fnd::PlistView());
            break;
        case Act::PostWithoutKey: {
            fnd::PropertyList info = fnd::PropertyList::newDictionary();
            info.setBool("online", true);
            world->notifications.post(update::kMidiOfflineNotification, nullptr, info.dictionary());
            break;
        }
        case Act::PostOnline: {
            fnd::PropertyList info = fnd::PropertyList::newDictionary();
            info.setBool(update::kMidiOfflineKey, false);
            world->notifications.post(update::kMidiOfflineNotification, nullptr, info.dictionary());
            break;
        }
        case Act::CheckObserving: observersDuringWait_ = world->notifications.observerCount(); break;
        }
    }

    emu::EmulatedDevice* device_ = nullptr;
    std::vector<Pending> pending_;
    size_t observersDuringWait_ = 0;
};

TEST_P(RebootWait, EndsWithItsResult) {
    const RebootCase c = GetParam();
    device_ = &connectTo(emu::Protocol::TL8, MakeImage(130), c.timing);
    device_->setFaults(c.faults);

    std::vector<Step> steps = c.steps;
    steps.push_back({kSecond / 2, Act::CheckObserving});
    pending_.reserve(steps.size());
    uint64_t waitBegan = 0;
    delegate->onReport = [&](const RecordingDelegate::Report& e) {
        if (e.method != Method::uploadMessage || !e.textIs("Waiting for reboot")) return;
        waitBegan = e.atUs;
        EXPECT_EQ(world->notifications.observerCount(), 0u) << "observing before the wait";
        for (const Step& s : steps) {
            pending_.push_back({this, s.act});
            world->clock.postAt(waitBegan + s.atUs, &RebootWait::run, &pending_.back(), 0);
        }
    };

    EXPECT_TRUE(upgrade()) << "blocks were written, whatever the reboot's outcome";
    const auto done = finalReport();
    EXPECT_EQ(done.result, c.result);
    EXPECT_EQ(done.text, c.result == update::ORVA_SUCCESS ? "Upload complete" : "Timed out waiting for reboot");
    ASSERT_GT(waitBegan, 0u);
    EXPECT_GE(done.atUs - waitBegan, c.finishedFromUs);
    EXPECT_LE(done.atUs - waitBegan, c.finishedToUs);
    EXPECT_EQ(updater->bUnitHasRebooted(), c.result == update::ORVA_SUCCESS);

    // The indicator is shown once when the wait begins and hidden once before the report.
    const auto indicator = delegate->eventsOf(Method::showWaitIndicator);
    ASSERT_EQ(indicator.size(), 2u);
    EXPECT_TRUE(indicator[0].flag);
    EXPECT_FALSE(indicator[1].flag);
    EXPECT_EQ(indicator[0].atUs, waitBegan);
    const auto events = delegate->events();
    EXPECT_EQ(events.back().method, Method::uploadFinished);
    EXPECT_EQ(events[events.size() - 2].method, Method::showWaitIndicator);

    // Observed during the wait only.
    EXPECT_EQ(observersDuringWait_, 1u);
    EXPECT_EQ(world->notifications.observerCount(), 0u);
    const size_t seen =
        logCount("-[Updater receiveMidiOfflineNotification:] -[Updater receiveMidiOfflineNotification:]");
    EXPECT_EQ(seen, c.notificationsSeen);
    // Whatever happens after the wait reaches nobody.
    world->runFor(40'000);
    EXPECT_EQ(logCount("-[Updater receiveMidiOfflineNotification:]"), seen);
    EXPECT_EQ(delegate->finals().size(), 1u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, RebootWait,
    ::testing::Values(
        // The emulated device's own reset: offline before the wait, online 2 s after the reset.
        RebootCase{"BackByItself", {}, {}, {}, update::ORVA_SUCCESS, 0, 2 * kSecond, 1},
        RebootCase{"OfflineThenOnlineAfterFiveSeconds", NeverBack(), OfflineLate(),
                   {{5 * kSecond, Act::DeviceOnline}}, update::ORVA_SUCCESS, 5 * kSecond, 6 * kSecond, 2},
        RebootCase{"NeverBack", NeverBack(), {}, {}, update::ORVA_WAIT_FOR_DEVICE_FAIL, 30 * kSecond,
                   30 * kSecond + 50'000, 0},
        RebootCase{"OnlyOffline", NeverBack(), OfflineLate(), {}, update::ORVA_WAIT_FOR_DEVICE_FAIL,
                   30 * kSecond, 30 * kSecond + 50'000, 1},
        RebootCase{"BackAfterThirtySeconds", NeverBack(), {}, {{30 * kSecond + 500'000, Act::DeviceOnline}},
                   update::ORVA_WAIT_FOR_DEVICE_FAIL, 30 * kSecond, 30 * kSecond + 50'000, 0},
        RebootCase{"BackDuringTheLastSleep", NeverBack(), {}, {{29 * kSecond + 500'000, Act::DeviceOnline}},
                   update::ORVA_SUCCESS, 30 * kSecond, 30 * kSecond + 50'000, 1},
        RebootCase{"BackBeforeTheWaitBegan", {}, BackAfterMs(500), {}, update::ORVA_WAIT_FOR_DEVICE_FAIL,
                   30 * kSecond, 30 * kSecond + 50'000, 0},
        RebootCase{"NotificationWithoutUserInfo", NeverBack(), {}, {{2 * kSecond, Act::PostWithoutUserInfo}},
                   update::ORVA_WAIT_FOR_DEVICE_FAIL, 30 * kSecond, 30 * kSecond + 50'000, 1},
        RebootCase{"NotificationWithoutOfflineKey", NeverBack(), {}, {{2 * kSecond, Act::PostWithoutKey}},
                   update::ORVA_WAIT_FOR_DEVICE_FAIL, 30 * kSecond, 30 * kSecond + 50'000, 1},
        // An online report counts even when no offline report came before it.
        RebootCase{"OnlineWithoutOfflineReport", NeverBack(), {}, {{3 * kSecond, Act::PostOnline}},
                   update::ORVA_SUCCESS, 3 * kSecond, 4 * kSecond, 1}),
    [](const auto& p) { return std::string(p.param.name); });
// clang-format on

// An online report at the very end of the wait leaves its hand-off queued on the
// main queue; the Updater may be destroyed before the queue runs it.
TEST_F(UploadTest, HandOffQueuedWhenTheUpdaterIsDestroyedReachesNothing) {
    updater = std::make_unique<update::Updater>();
    fnd::PropertyList info = fnd::PropertyList::newDictionary();
    info.setBool(update::kMidiOfflineKey, false);
    updater->receiveMidiOfflineNotification({update::kMidiOfflineNotification, nullptr, info.dictionary()});
    updater.reset();
    world->runFor(1);
    EXPECT_EQ(logCount("-[Updater UnitHasRebootedMainThread]"), 0u);
}

}  // namespace
}  // namespace orva::test
