#pragma once
// The wire log: every message sent to and received from the device in hex, one
// per line, "> " for what the host sends and "< " for what it receives.
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace orva::platform::winmm {

// Matches VirtualWinMM::WireLog; the context is the FILE* written to.
void WriteWireLogLine(void* file, bool fromHost, const uint8_t* bytes, size_t length);

} // namespace orva::platform::winmm
