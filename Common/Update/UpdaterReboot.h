#pragma once
// The wait for a TL8 device to come back after its reset: the last stage of
// Updater::uploadTL8. Shows the wait indicator, observes the offline
// notification while it polls bUnitHasRebooted once a second for at most
// 30 seconds, hides the indicator and reports the update's outcome: "Upload
// complete" (0) or "Timed out waiting for reboot" (13). Returns whether the
// device came back.
#include "Common/Update/Updater.h"

namespace orva::update {

inline constexpr int kRebootPolls = 30;
inline constexpr int32_t kRebootPollMs = 1000;

bool WaitForReboot(Updater& updater);

}  // namespace orva::update
