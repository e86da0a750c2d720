#include "Common/Update/ServicesScope.h"

#include "Common/Update/Midi.h"

namespace orva::update {

ServicesScope::ServicesScope(const platform::Platform& services) {
    ResetMidiModule();
    platform::current() = services;
}

ServicesScope::~ServicesScope() {
    ResetMidiModule();
    platform::current() = platform::Platform{};
}

} // namespace orva::update
