#pragma once
// The outcomes of a search, a connection and an update, as orva-updater's
// engine reports them to its delegate. The programmer reports its own outcomes
// by the same numbers, so that one table serves both programs.
#include <cstdint>

namespace orva::update {

enum OrvaResult : int32_t {
    ORVA_SUCCESS = 0,
    ORVA_FOUND_NONE = 1,
    ORVA_FOUND_MULTIPLE = 2,
    ORVA_WRITE_VERIFY_FAIL = 3,
    ORVA_CHECKSUM_FAIL = 4,
    ORVA_ERASE_FAIL = 5,
    ORVA_FILE_FAIL = 6,
    ORVA_BOOTLOADER_FAIL = 7,
    ORVA_VERSION_FAIL = 8,
    ORVA_PID_MISMATCH = 9,
    ORVA_DRIVER_VERSION_FAIL = 10,
    ORVA_PLIST_READ_FAIL = 11,
    ORVA_MIDI_IO_FAIL = 12,
    ORVA_WAIT_FOR_DEVICE_FAIL = 13,
};

}  // namespace orva::update
