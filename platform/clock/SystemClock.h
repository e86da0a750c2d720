#pragma once
// The real clock: a steady clock in microseconds and a real sleep.
#include "platform/clock/Clock.h"

#include <chrono>

namespace orva::platform {

class SystemClock final : public Clock {
public:
    SystemClock();
    uint64_t nowUs() override;
    void sleepUs(uint64_t us) override;

private:
    std::chrono::steady_clock::time_point start_;
};

// Asks for the tightest timer slack for the calling thread, so that its timed
// waits end as close to their deadline as the system allows. Once per thread;
// SystemClock's sleeps and the timeline thread call it.
void TightenTimerSlack();

}  // namespace orva::platform
