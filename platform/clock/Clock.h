#pragma once
// Time as a platform service. Every wait and every fixed delay of the updater and
// the programmer goes through a Clock, so tests can run on simulated time.
#include <cstdint>

namespace orva::platform {

// A monotonic clock in microseconds and a sleep.
class Clock {
public:
    virtual ~Clock() = default;
    // Microseconds since the clock was made; never goes back.
    virtual uint64_t nowUs() = 0;
    // Blocks the caller for the given time. On simulated time this advances the
    // clock at once and runs every timed task that falls due on the way.
    virtual void sleepUs(uint64_t us) = 0;
};

// Timed tasks: how replies of a (virtual) device, completion flags and the like
// reach the host at the right moment. A task is a plain function with a context
// and one argument, so posting one never allocates.
class Timeline {
public:
    using Fn = void (*)(void* context, uint64_t arg);
    virtual ~Timeline() = default;
    // Runs fn(context, arg) at or after atUs (Clock::nowUs scale). Tasks due at
    // the same time run in the order they were posted.
    virtual void postAt(uint64_t atUs, Fn fn, void* context, uint64_t arg) = 0;
    // Drops every pending task posted with this context and, when a task with
    // this context is running on another thread, waits until it has returned.
    // Owners of a context call it before the context goes away. Does nothing
    // on a timeline that cannot cancel.
    virtual void cancel(void* context) { (void)context; }
};

}  // namespace orva::platform
