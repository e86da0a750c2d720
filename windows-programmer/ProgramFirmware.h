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
// The update's fixed delays: a pause after each checksum fill pass, and the
// closing wait's 1 ms steps while the device restarts.
inline constexpr uint32_t kFillPassSleepMs = 50;
inline constexpr int kClosingWaitSteps = 3000;

// Opens the image, enters the bootloader, reads the version and asks whether to
// go on, erases, writes and verifies every block, sends the image checksum and
// the reset, and lets the progress bar run out. Expects both ports open.
ProgramResult ProgramFirmware();

// The descrambler back at its seed (ResetProgrammerState).
void ResetDescrambler();

}  // namespace orva::programmer
