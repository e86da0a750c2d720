#pragma once
// The engine's process-wide state, installed and reset in one place. While a
// ServicesScope lives, its services are platform::current() and the MIDI module
// starts from its start-up state; when it goes, the module is reset again and
// platform::current() is empty. A program's start-up, a benchmark run and a test
// fixture each hold one; scopes do not nest.
#include "platform/Platform.h"

namespace orva::update {

class ServicesScope {
public:
    explicit ServicesScope(const platform::Platform& services);
    ~ServicesScope();
    ServicesScope(const ServicesScope&) = delete;
    ServicesScope& operator=(const ServicesScope&) = delete;
};

}  // namespace orva::update
