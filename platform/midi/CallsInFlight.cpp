/*
 * Records each running call as an object and thread pair in a vector. end() removes the newest
 * matching pair and wakes every waiter, so waitForOthers rechecks whether another thread is still
 * inside a call on the object.
 */
#include "platform/midi/CallsInFlight.h"

#include <algorithm>
#include <iterator>

namespace orva::platform::midi {

CallsInFlight::CallsInFlight() { calls_.reserve(kCallsWithoutAllocation); }

void CallsInFlight::begin(Ref object) { calls_.push_back(Call{object, std::this_thread::get_id()}); }

void CallsInFlight::end(Ref object) {
    const auto self = std::this_thread::get_id();
    // The latest first: a procedure that sends ends its send before it returns.
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        if (it->object == object && it->thread == self) {
            // std::next(it).base() is the forward iterator of the element `it` points at. An end()
            // with no matching begin() erases nothing.
            calls_.erase(std::next(it).base());
            break;
        }
    }
    ended_.notify_all();
}

bool CallsInFlight::othersRunning(Ref object) const {
    const auto self = std::this_thread::get_id();
    return std::any_of(calls_.begin(), calls_.end(),
                       [&](const Call& c) { return (object == 0 || c.object == object) && c.thread != self; });
}

void CallsInFlight::waitForOthers(UniqueLock& lock, Ref object) {
    while (othersRunning(object)) lock.wait(ended_);
}

}  // namespace orva::platform::midi
