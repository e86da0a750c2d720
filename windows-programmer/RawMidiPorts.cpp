/*
 * Puts the raw MIDI stack and a WinMM-style adapter over its services behind one object. create
 * builds the stack, then the adapter on top of the stack's services and the clock. If the stack
 * cannot start, it returns null and leaves the reason in *error. The destructor releases the
 * adapter before the stack it was built on.
 */
#include "windows-programmer/RawMidiPorts.h"

#include "platform/midi/MidiStack.h"
#include "platform/winmm/ServicesWinMM.h"

namespace orva::programmer {

namespace midi = platform::midi;

// Built from the system up; torn down from the ports down.
struct RawMidiPorts::Stack {
    std::unique_ptr<midi::MidiStack> midi;
    std::unique_ptr<platform::winmm::ServicesWinMM> ports;
};

RawMidiPorts::RawMidiPorts() : stack_(std::make_unique<Stack>()) {}

std::unique_ptr<RawMidiPorts> RawMidiPorts::create(platform::Clock& clock, platform::TaskQueue& notifications,
                                                   const std::string& deviceSelector, midi::WireLog* wireLog,
                                                   LineProc log, LineProc openFailure, std::string* error) {
    std::unique_ptr<RawMidiPorts> ports(new RawMidiPorts());
    midi::MidiStack::Options options;
    options.deviceSelector = deviceSelector;
    options.wireLog = wireLog;
    options.log = std::move(log);
    ports->stack_->midi = midi::MidiStack::create(notifications, std::move(options), error);
    // The partly built object is freed here; its destructor only resets pointers, so a null stack
    // does no harm.
    if (!ports->stack_->midi) return nullptr;
    ports->stack_->ports = std::make_unique<platform::winmm::ServicesWinMM>(ports->stack_->midi->services(), clock,
                                                                            std::move(openFailure));
    return ports;
}

RawMidiPorts::~RawMidiPorts() {
    // The adapter holds the stack's services, so it goes before the stack.
    stack_->ports.reset();
    stack_->midi.reset();
}

platform::winmm::WinMM& RawMidiPorts::winmm() { return *stack_->ports; }

std::string RawMidiPorts::unmatchedSelection() { return stack_->midi->unmatchedSelection(); }

}  // namespace orva::programmer
