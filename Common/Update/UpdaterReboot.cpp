// Noticing that a TL8 device came back after its reset. The MIDI module posts
// "OrvaMidiDeviceOfflineStatus" on the main thread whenever the opened device's
// offline property changes; only while the worker waits does the Updater observe
// it, and an online report sets bUnitHasRebooted, which the worker polls.
#include "Common/Update/UpdaterReboot.h"

#include "Common/Update/Log.h"
#include "Common/Update/Midi.h"
#include "platform/Platform.h"
#include "platform/foundation/NotificationCenter.h"

namespace orva::update {

namespace fnd = platform::foundation;

void Updater::receiveMidiOfflineNotification(const fnd::Notification& notification) {
    const char* fn = "-[Updater receiveMidiOfflineNotification:]";
    LogMessage("%s %s", fn, fn);

    bool offline = true;
    if (notification.userInfo.get(kMidiOfflineKey).boolReading(&offline) != fnd::Access::Ok) return;
    if (offline) return;
    // Handed to the main thread without waiting, whichever thread posted; it may
    // run after this Updater is destroyed, so it reaches it through the lifeline.
    fnd::performOnMainThread([lifeline = lifeline_] {
        std::lock_guard<std::mutex> lock(lifeline->mutex);
        if (lifeline->updater != nullptr) lifeline->updater->UnitHasRebootedMainThread();
    });
}

void Updater::UnitHasRebootedMainThread() {
    const char* fn = "-[Updater UnitHasRebootedMainThread]";
    LogMessage("%s %s", fn, fn);
    bUnitHasRebooted_.store(true);
}

bool WaitForReboot(Updater& updater) {
    updater.callDelegateShowWaitIndicator(true);
    updater.callDelegateUploadMessage("Waiting for reboot");
    updater.setBUnitHasRebooted(false);

    fnd::NotificationCenter* center = platform::current().notifications;
    if (center != nullptr) {
        center->addObserver(&updater, kMidiOfflineNotification,
                            [&updater](const fnd::Notification& n) { updater.receiveMidiOfflineNotification(n); });
    }
    for (int poll = 0; poll < kRebootPolls; ++poll) {
        if (updater.bUnitHasRebooted()) break;
        SleepMs(kRebootPollMs);
    }
    if (center != nullptr) center->removeObserver(&updater, kMidiOfflineNotification);

    updater.callDelegateShowWaitIndicator(false);
    const bool rebooted = updater.bUnitHasRebooted();
    if (rebooted) {
        updater.callDelegateUploadFinished("Upload complete", ORVA_SUCCESS);
    } else {
        updater.callDelegateUploadFinished("Timed out waiting for reboot", ORVA_WAIT_FOR_DEVICE_FAIL);
    }
    return rebooted;
}

}  // namespace orva::update
