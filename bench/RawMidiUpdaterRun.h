#pragma once
// The real path: orva-updater's engine runs a standard update through the
// kernel's interface. The raw MIDI backend opens a pseudo-terminal laid out as
// a USB-MIDI device under a scratch root, and orva-device's serving loop plays
// the device on its own thread, on the no-latency link only (a pseudo-terminal
// has no link model). Its traffic for the floor is read back from a wire log
// of the run.
#include "bench/WholeUpdateSupport.h"

namespace orva::bench {

Result RunUpdaterRaw(const LinkModel& link, size_t imageBytes);

}  // namespace orva::bench
