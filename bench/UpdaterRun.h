#pragma once
// orva-updater's engine (search, connect, upgrade) for a standard or a TL8
// device on real threads: the caller is the worker, a timeline thread is the
// MIDI input thread and a loop thread is the main thread. The emulated device
// sits behind the virtual MIDI services, with the link in front of it.
#include "bench/WholeUpdateSupport.h"
#include "emulator/EmulatedDevice.h"

namespace orva::bench {

Result RunUpdater(emu::Protocol protocol, const LinkModel& link, size_t imageBytes);

}  // namespace orva::bench
