#pragma once
// The MIDI services a program talks to, built in one place for both programs:
// a backend (the kernel's raw MIDI devices, or one the caller made, such as
// the virtual services of --emulate), seen through --device when a selector is
// given, with the wire log in front when one is asked for. Torn down from the
// top: the wire log, the filter, then the backend it made.
#include "platform/dispatch/TaskQueue.h"
#include "platform/midi/MidiServices.h"
#include "platform/midi/stream/WireLog.h"

#include <functional>
#include <memory>
#include <string>

namespace orva::platform::midi {

class DeviceFilterServices;
class WireLogServices;
namespace rawmidi {
class RawMidiServices;
}

class MidiStack {
public:
    struct Options {
        // Null: the kernel's raw MIDI devices where the environment says
        // (ORVA_SYSFS_ROOT, ORVA_DEV_DIR, ORVA_PROC_ROOT). Outlives the stack.
        Services* backend = nullptr;
        std::string deviceSelector;  // empty: every device
        WireLog* wireLog = nullptr;  // null: none; outlives the stack
        // The raw MIDI backend's lines, on any of its threads.
        std::function<void(const std::string& line)> log;
    };

    // Null, with *error saying why, when the raw MIDI backend cannot start.
    // Its notifications reach the clients through notificationQueue.
    static std::unique_ptr<MidiStack> create(TaskQueue& notificationQueue, Options options, std::string* error);
    ~MidiStack();
    MidiStack(const MidiStack&) = delete;
    MidiStack& operator=(const MidiStack&) = delete;

    // The top of the stack: what the program hands to its MIDI module.
    Services& services() { return *top_; }
    // The raw MIDI backend; null when the caller gave its own.
    rawmidi::RawMidiServices* rawMidi() { return raw_.get(); }
    // With a selector that names no device present: what was asked for and
    // every device there is, as a selector can name it, in one line for a
    // terminal. Empty otherwise.
    std::string unmatchedSelection();

private:
    MidiStack() = default;
    std::unique_ptr<rawmidi::RawMidiServices> raw_;
    std::unique_ptr<DeviceFilterServices> filter_;
    std::unique_ptr<WireLogServices> wire_;
    Services* top_ = nullptr;
};

}  // namespace orva::platform::midi
