#include "platform/clock/SystemClock.h"

#include <thread>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace orva::platform {

// Every wait of the programs polls in 1 ms sleeps, thousands of them in a row.
// Linux lets a sleep overrun by the thread's timer slack (50 us by default),
// which adds up over such runs; ask for the tightest slack, once per thread.
void TightenTimerSlack() {
#if defined(__linux__)
    thread_local const bool done = [] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        return true;
    }();
    (void)done;
#endif
}

SystemClock::SystemClock() : start_(std::chrono::steady_clock::now()) {}

uint64_t SystemClock::nowUs() {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

void SystemClock::sleepUs(uint64_t us) {
    if (us == 0) {
        std::this_thread::yield();
        return;
    }
    TightenTimerSlack();
    // Long sleeps go in steps so the duration never overflows the clock's range.
    constexpr uint64_t kStepUs = 3'600'000'000ULL;
    while (us > 0) {
        const uint64_t step = us < kStepUs ? us : kStepUs;
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(step)));
        us -= step;
    }
}

}  // namespace orva::platform
