#pragma once
// Waits on real time for a condition that another thread or process brings
// about; every wait is bounded.
#include <chrono>
#include <thread>

namespace orva::test {

// Polls `done` every millisecond until it holds (true) or `timeoutMs` have
// passed (false). Allocates nothing of its own, so it may wait while
// allocations are counted.
template <class Done>
bool WaitUntil(Done&& done, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace orva::test
