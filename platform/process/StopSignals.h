#pragma once
// Ctrl-C, SIGTERM and SIGHUP as the programs answer them, and SIGPIPE ignored.
// The signals go to a thread of their own (sigwait), so no work happens in a
// signal handler. Outside an update a stop ends the process at once. While the
// device is being written (stop::DeviceBeingWritten) the first Ctrl-C only
// warns that stopping leaves the device in its bootloader; a second one within
// kSecondInterruptSeconds, SIGTERM or SIGHUP stops. Once the reset has been sent
// the device is restarting and any stop ends the process at once. A stop waits
// for the message being handed over, if any, closes the ports, restores the
// terminal, says on standard error how the device was left (in its bootloader,
// or restarting) and ends the process with kExitStopped.
#include "platform/process/ExitStatus.h"

namespace orva::platform::process {

inline constexpr int kSecondInterruptSeconds = 5;

// What the front undoes when the process is stopped. Called on the stop
// thread, after stop::HoldMessageBoundary: no message is being sent.
class StopActions {
public:
    virtual ~StopActions() = default;
    virtual void closePorts() {}
    // Ends a line left open (a bar drawn in place) and resets colours; also
    // called before the warning of a first Ctrl-C. `forGood` when the process
    // is ending: nothing may be drawn after it.
    virtual void restoreTerminal(bool /*forGood*/) {}
};

// Call first in main, before any other thread exists (they inherit the
// blocked signals). `program` names the program in what is written.
void StartStopSignals(const char* program);

// The front's actions; null for none. The object must live until the process ends.
void SetStopActions(StopActions* actions);

}  // namespace orva::platform::process
