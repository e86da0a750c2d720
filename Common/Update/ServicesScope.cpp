#include "Common/Update/ServicesScope.h"

#include "Common/Update/Midi.h"
#include "Common/Update/stop/StopPoint.h"

namespace orva::update {

// Installing and resetting happen at a message boundary: a stop thread that
// closes the ports after holding the boundary then sees the services either
// whole or not at all.
ServicesScope::ServicesScope(const platform::Platform& services) {
    const stop::MessageInFlight boundary;
    ResetMidiModule();
    platform::current() = services;
}

ServicesScope::~ServicesScope() {
    const stop::MessageInFlight boundary;
    ResetMidiModule();
    platform::current() = platform::Platform{};
}

}  // namespace orva::update
