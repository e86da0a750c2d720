#pragma once
// The programmer's ProgramFirmware on real threads against the emulated Q5
// behind virtual WinMM ports, with the link in front of the device. Boxes are
// answered Yes or OK at once and the dialog is not drawn.
#include "bench/WholeUpdateSupport.h"

namespace orva::bench {

Result RunProgrammer(const LinkModel& link, size_t imageBytes);

}  // namespace orva::bench
