/*
 * Builds the MIDI services as layers. Each optional layer wraps the Services pointer chosen so
 * far: the raw MIDI backend or the caller's, then the device filter, then the wire log. top_
 * therefore ends as the outermost layer present. The destructor frees the layers outermost first.
 */
#include "platform/midi/MidiStack.h"

#include "platform/midi/filter/DeviceFilterServices.h"
#include "platform/midi/rawmidi/RawMidiServices.h"
#include "platform/midi/wirelog/WireLogServices.h"

namespace orva::platform::midi {

// When options.backend is given, raw_ stays null and options.log is left unused.
std::unique_ptr<MidiStack> MidiStack::create(TaskQueue& notificationQueue, Options options, std::string* error) {
    std::unique_ptr<MidiStack> stack(new MidiStack());
    Services* services = options.backend;
    if (services == nullptr) {
        stack->raw_ = rawmidi::RawMidiServices::create(rawmidi::Roots::fromEnvironment(), notificationQueue,
                                                       std::move(options.log));
        if (!stack->raw_) {
            if (error != nullptr) *error = "cannot start the raw MIDI backend";
            return nullptr;
        }
        services = stack->raw_.get();
    }
    // The filter wraps whatever is below it, so with no selector the wire log sits directly on the
    // backend.
    if (!options.deviceSelector.empty()) {
        stack->filter_ = std::make_unique<DeviceFilterServices>(*services, options.deviceSelector);
        services = stack->filter_.get();
    }
    if (options.wireLog != nullptr) {
        stack->wire_ = std::make_unique<WireLogServices>(*services, *options.wireLog);
        services = stack->wire_.get();
    }
    stack->top_ = services;
    return stack;
}

MidiStack::~MidiStack() {
    // Each wrapper was built on the layer below it, so it must go before that layer: wire log,
    // then filter, then backend.
    wire_.reset();
    filter_.reset();
    raw_.reset();
}

std::string MidiStack::unmatchedSelection() {
    // Empty without a filter, or when the filter lets at least one device through. With two
    // devices described as A and B, the line ends in ": A; B".
    if (!filter_ || filter_->numberOfDevices() != 0) return {};
    std::string line = "--device " + filter_->selector() + " matches none of the MIDI devices present: ";
    const std::vector<std::string> present = filter_->describeAll();
    if (present.empty()) line += "none";
    for (size_t i = 0; i < present.size(); ++i) line += (i == 0 ? "" : "; ") + present[i];
    return line;
}

}  // namespace orva::platform::midi
