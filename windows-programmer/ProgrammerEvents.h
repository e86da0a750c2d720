#pragma once
// What the programmer reports of its run, beside its boxes and dialog, for a
// front that logs it (the Linux program's --progress=json). Every call comes
// from the program's one thread.
#include "Common/Update/results/OrvaResult.h"

namespace orva::programmer {

// How the connection to the device ended, as the updater's result for the
// same outcome.
enum class ConnectOutcome : int {
    Connected = update::ORVA_SUCCESS,
    ImageUnreadable = update::ORVA_FILE_FAIL,     // the image beside the program cannot be opened
    NoBootloader = update::ORVA_BOOTLOADER_FAIL,  // the bootloader command was never acknowledged
    NoVersion = update::ORVA_VERSION_FAIL,        // the version command was never answered
    OtherModel = update::ORVA_PID_MISMATCH,       // the version reply names another product
};

class ProgrammerEvents {
public:
    virtual ~ProgrammerEvents() = default;
    // One search of the input ports: how many bear the device's name, and
    // the name of the one kept when there is exactly one.
    virtual void searchEnded(int matches, const char* portName) = 0;
    // `version` ("1.0.3") with Connected, else null.
    virtual void connectEnded(ConnectOutcome outcome, const char* version) = 0;
    // The progress dialog's bar (percent) and status text, as set.
    virtual void progress(int percent, const char* status) = 0;
    // The box that ends an update, or an empty text when none is shown
    // (the update was declined at the version question).
    virtual void finished(const char* text) = 0;
};

}  // namespace orva::programmer
