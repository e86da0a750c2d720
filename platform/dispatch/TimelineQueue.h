#pragma once
// A serial queue whose tasks run through a timeline: each task is posted for
// the clock's present time. On a SimClock the main queue and the worker queue
// then run deterministically inside sleeps and runUntilIdle(), on the thread
// that drives the simulated time.
#include "platform/clock/Clock.h"
#include "platform/dispatch/TaskQueue.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orva::platform {

class TimelineQueue final : public TaskQueue {
public:
    TimelineQueue(Clock& clock, Timeline& timeline);
    // Tasks not yet run are dropped.
    ~TimelineQueue() override;

    void async(std::function<void()> task) override;
    size_t pending();

private:
    static void runNext(void* context, uint64_t arg);

    Clock& clock_;
    Timeline& timeline_;
    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace orva::platform
