#pragma once
// The exit statuses that both Linux programs share; what 0 and 1 mean is each
// program's own.
namespace orva::platform::process {

// Wrong options, or a log that cannot be used.
inline constexpr int kExitUsage = 2;
// Stopped by Ctrl-C, SIGTERM or SIGHUP (or, in the window, ended by the user)
// before the update finished.
inline constexpr int kExitStopped = 3;

}  // namespace orva::platform::process
