#include "windows-programmer/RawMidiPorts.h"

#include "platform/midi/WireLogServices.h"
#include "platform/midi/filter/DeviceFilterServices.h"
#include "platform/midi/rawmidi/RawMidiServices.h"
#include "platform/winmm/ServicesWinMM.h"

namespace orva::programmer {

namespace midi = platform::midi;

// Built from the system up; torn down from the ports down.
struct RawMidiPorts::Stack {
    std::unique_ptr<midi::rawmidi::RawMidiServices> raw;
    std::unique_ptr<midi::DeviceFilterServices> filter;
    std::unique_ptr<midi::WireLogServices> wire;
    std::unique_ptr<platform::winmm::ServicesWinMM> ports;
};

RawMidiPorts::RawMidiPorts(platform::Clock& clock, platform::TaskQueue& notifications,
                           const std::string& deviceSelector, midi::WireLog* wireLog,
                           std::function<void(const std::string&)> log)
    : stack_(std::make_unique<Stack>()) {
    stack_->raw =
        midi::rawmidi::RawMidiServices::create(midi::rawmidi::Roots::fromEnvironment(), notifications, std::move(log));
    midi::Services* services = stack_->raw.get();
    if (!deviceSelector.empty()) {
        stack_->filter = std::make_unique<midi::DeviceFilterServices>(*services, deviceSelector);
        services = stack_->filter.get();
    }
    if (wireLog != nullptr) {
        stack_->wire = std::make_unique<midi::WireLogServices>(*services, *wireLog);
        services = stack_->wire.get();
    }
    stack_->ports = std::make_unique<platform::winmm::ServicesWinMM>(*services, clock);
}

RawMidiPorts::~RawMidiPorts() {
    stack_->ports.reset();
    stack_->wire.reset();
    stack_->filter.reset();
    stack_->raw.reset();
}

platform::winmm::WinMM& RawMidiPorts::winmm() { return *stack_->ports; }

std::string RawMidiPorts::unmatchedSelection() {
    midi::DeviceFilterServices* filter = stack_->filter.get();
    if (filter == nullptr || filter->numberOfDevices() != 0) return {};
    return DescribeUnmatched(*filter);
}

std::string DescribeUnmatched(midi::DeviceFilterServices& filter) {
    std::string line = "--device " + filter.selector() + " names no device present; present: ";
    const std::vector<std::string> present = filter.describeAll();
    if (present.empty()) line += "none";
    for (size_t i = 0; i < present.size(); ++i) line += (i == 0 ? "" : "; ") + present[i];
    return line;
}

}  // namespace orva::programmer
