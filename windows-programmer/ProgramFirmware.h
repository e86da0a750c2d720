#pragma once
// The programmer's whole update of an open device.
#include <cstdint>

namespace orva::programmer {

enum ProgramResult : int {
    PROGRAM_FAILED = 0,
    PROGRAM_SUCCEEDED = 1,
    PROGRAM_DECLINED = 2,
};

inline constexpr uint16_t kQ5ProductId = 0x0001;
inline constexpr uint32_t kReplyTimeoutMs = 2000;

// Opens the image, enters the bootloader, reads the version and asks whether to
// go on, erases, writes and verifies every block, sends the image checksum and
// the reset, and lets the progress bar run out. Expects both ports open.
ProgramResult ProgramFirmware();

// The descrambler back at its seed (ResetProgrammerState).
void ResetDescrambler();

} // namespace orva::programmer
