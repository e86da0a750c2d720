#pragma once
// What the programmer reports of its run, beside its boxes and dialog, for a
// front that logs it (the Linux program's --progress=json). Every call comes
// from the program's one thread.

namespace orva::programmer {

// How the connection to the device ended. The numbers are those of the
// updater's results for the same outcomes, so that one table serves both.
enum class ConnectOutcome : int {
    Connected = 0,
    ImageUnreadable = 6,  // the image beside the program cannot be opened
    NoBootloader = 7,     // the bootloader command was never acknowledged
    NoVersion = 8,        // the version command was never answered
    OtherModel = 9,       // the version reply names another product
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
