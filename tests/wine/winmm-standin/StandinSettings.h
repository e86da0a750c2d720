#pragma once
// What a test run tells the stand-in winmm.dll through the environment:
//   ORVA_WINMM_FAULT   how the emulated device misbehaves: unset or empty for
//                      not at all, "silent-after=N" to fall silent after its
//                      Nth message (it still receives, but neither obeys nor
//                      answers)
//   ORVA_WINMM_FLASH   a file that receives the device's flash, byte for byte,
//                      whenever its last port is closed
//   ORVA_WINMM_REPORT  a file that receives a few lines about what the device
//                      saw, at the same moments
// A setting that cannot be read makes the stand-in show no device at all, so
// a run with a mistyped fault never passes for an undisturbed one.
#include "emulator/EmulatedDevice.h"

namespace orva::standin {

struct Settings {
    static constexpr size_t kPathSize = 260;
    bool valid = true;
    char problem[128] = {};  // why valid is false
    emu::FaultPlan faults;
    char flashPath[kPathSize] = {};   // empty: not written
    char reportPath[kPathSize] = {};  // empty: not written
};

Settings ReadSettings();

// "" for no fault, or "silent-after=N" with N from 1 to 1000000 and nothing
// else; false for anything else, leaving faults as it was.
bool ParseFault(const char* text, emu::FaultPlan* faults);

}  // namespace orva::standin
