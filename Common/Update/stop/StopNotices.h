#pragma once
// What a program tells the person on standard error when a stop signal
// (Ctrl-C, SIGTERM, SIGHUP) comes: how the device is left. `program` names the
// program, which is also what to run again.
#include <string>

namespace orva::stop {

// The process is ending now: the device is left in its bootloader (while it is
// being written), restarting (once the reset has been sent), or untouched.
std::string StoppedNotice(const std::string& program);

// A first Ctrl-C while the device is being written: stopping now would leave it
// in its bootloader; a second one within `seconds` stops.
std::string FirstInterruptWarning(const std::string& program, int seconds);

}  // namespace orva::stop
