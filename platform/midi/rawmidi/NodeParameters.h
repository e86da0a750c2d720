#pragma once
// How an open raw MIDI node is set up, and what its status says. The kernel
// keeps one page of a port's input: bytes past it while nobody reads are
// dropped and only counted. The input buffer is made larger, and the count
// is read back so that a loss is said rather than silent. The kernel would
// also send an Active Sensing byte to the device when its output is closed;
// that byte is not the updater's to send. A terminal standing in for a node
// answers neither; that is fine.
#include "platform/midi/rawmidi/Opener.h"

#include <cstddef>

namespace orva::platform::midi::rawmidi {

// Input buffer of the kernel's node: a whole 64 KiB, far more than a device
// sends between two reads.
inline constexpr size_t kInputBufferBytes = 64 * 1024;
// Output buffer: the kernel's default, one page.
inline constexpr size_t kOutputBufferBytes = 4096;

// Sets the node's buffer and turns off the Active Sensing byte at close.
void SetNodeParameters(Opener& opener, int fd, bool input);

// Input bytes the kernel dropped since the last call (the count starts
// again at each call); 0 when the node does not say.
size_t TakeInputOverruns(Opener& opener, int fd);

}  // namespace orva::platform::midi::rawmidi
