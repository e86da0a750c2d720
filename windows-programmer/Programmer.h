#pragma once
// The programmer's flow: start-up, the search for the device, the boxes around
// the update, and the exit code.
#include "windows-programmer/ProgrammerState.h"

namespace orva::programmer {

// The separator of the program's path, after which the image file name goes.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

inline constexpr char kPortNameFragment[] = "ORVA:Q5";
inline constexpr char kImageFileName[] = "OrvaQ5.bvu";
inline constexpr char kUpdateTitle[] = "Orva:Q5 Firmware Update";

// True when exactly one input port bearing the device's name was found; false
// when the user gave up.
bool FindOrvaPort();
// The whole flow; true unless the update failed or the user stopped before it.
bool RunProgrammer();
// Start-up with the program's instance handle; returns the exit code (1 when
// RunProgrammer returned true, else 0).
int ProgrammerMain(InstanceHandle instance);

}  // namespace orva::programmer
