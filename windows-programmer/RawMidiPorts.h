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

namespace orva::platform::midi {
class DeviceFilterServices;
}

namespace orva::programmer {

// The line for a --device that names no device present: what was asked for
// and what the system has, as the selector can name it.
std::string DescribeUnmatched(platform::midi::DeviceFilterServices& filter);

class RawMidiPorts {
public:
    // log receives the backend's lines (a port in use by another program, no
    // access to a node), on any of its threads. An empty selector sees every device.
    // wireLog may be null; it outlives the ports.
    RawMidiPorts(platform::Clock& clock, platform::TaskQueue& notifications, const std::string& deviceSelector,
                 platform::midi::WireLog* wireLog, std::function<void(const std::string&)> log);
    ~RawMidiPorts();
    RawMidiPorts(const RawMidiPorts&) = delete;
    RawMidiPorts& operator=(const RawMidiPorts&) = delete;

    platform::winmm::WinMM& winmm();
    // With a selector that names no device present: one line saying what was
    // asked for and what is there. Empty otherwise.
    std::string unmatchedSelection();

private:
    struct Stack;
    std::unique_ptr<Stack> stack_;
};

}  // namespace orva::programmer
