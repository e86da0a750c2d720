#pragma once
// Work to be done however the process ends, also when it ends without
// unwinding (std::_Exit: the fronts' own exit, and a stop by Ctrl-C, SIGTERM
// or SIGHUP): a log's last line written before its file goes. Fixed room, no
// allocation; any thread.
namespace orva::platform::process {

using EndAction = void (*)(void* context);

inline constexpr int kMaxEndActions = 8;

// Registers action(context) to run at the end; false when there is no room.
bool AtProcessEnd(EndAction action, void* context);
// Unregisters it (before what it works on goes away).
void CancelAtProcessEnd(EndAction action, void* context);
// Runs the registered actions, the newest first, each at most once; called by
// whatever ends the process without unwinding.
void RunProcessEndActions();

}  // namespace orva::platform::process
