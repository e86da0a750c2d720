#pragma once
// The programmer's MIDI ports on Linux without --emulate: the kernel's raw MIDI
// devices, seen through --device when it is given, with the wire log when one
// is asked for, as WinMM ports. The port that carries "ORVA:Q5" in its name is
// found exactly as on Windows, where the name also comes from the device's USB
// product string.
#include "platform/clock/Clock.h"
#include "platform/dispatch/TaskQueue.h"
#include "platform/midi/stream/WireLog.h"
#include "platform/winmm/WinMM.h"

#include <functional>
#include <memory>
#include <string>

namespace orva::programmer {

class RawMidiPorts {
public:
    using LineProc = std::function<void(const std::string&)>;

    // Null, with *error saying why, when the raw MIDI backend cannot start.
    // log receives the backend's lines, on any of its threads; openFailure the
    // sentence for the person when a port cannot be opened (another program
    // holds it, no access to its node), on the thread that opens it. An empty
    // selector sees every device. wireLog may be null; it outlives the ports.
    static std::unique_ptr<RawMidiPorts> create(platform::Clock& clock, platform::TaskQueue& notifications,
                                                const std::string& deviceSelector, platform::midi::WireLog* wireLog,
                                                LineProc log, LineProc openFailure, std::string* error);
    ~RawMidiPorts();
    RawMidiPorts(const RawMidiPorts&) = delete;
    RawMidiPorts& operator=(const RawMidiPorts&) = delete;

    platform::winmm::WinMM& winmm();
    // With a selector that names no device present: one line saying what was
    // asked for and what is there. Empty otherwise.
    std::string unmatchedSelection();

private:
    RawMidiPorts();
    struct Stack;
    std::unique_ptr<Stack> stack_;
};

}  // namespace orva::programmer
