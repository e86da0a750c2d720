/*
 * Builds the stop text from DeviceBeingWritten's state: still in the bootloader, restarting after
 * the reset, or untouched. It also builds the warning shown on a first Ctrl-C.
 */
#include "Common/Update/stop/StopNotices.h"

#include "Common/Update/stop/StopPoint.h"

namespace orva::stop {

std::string StoppedNotice(const std::string& program) {
    // now() and restarting() both need a live scope and differ only in the reset flag, so at most
    // one of these branches applies.
    if (DeviceBeingWritten::now()) {
        return program + ": the update was stopped. The device is left in its bootloader; run " + program +
               " again to update it.\n";
    }
    if (DeviceBeingWritten::restarting()) {
        return program +
               ": the update was stopped after the device was reset. The device is restarting; if it does not start "
               "normally, run " +
               program + " again.\n";
    }
    // No scope is live, so the device was never left mid-update.
    return program + ": stopped\n";
}

std::string FirstInterruptWarning(const std::string& program, int seconds) {
    return program +
           ": an update is in progress. Stopping now leaves the device in its bootloader (a new run recovers "
           "it).\nPress Ctrl-C again within " +
           std::to_string(seconds) + " seconds to stop.\n";
}

}  // namespace orva::stop
