/*
 * Each async stores the task in a deque and posts one runNext for the present time, with this as
 * context. Each runNext then takes the oldest stored task, so tasks run in queue order.
 */
#include "platform/dispatch/TimelineQueue.h"

#include <utility>

namespace orva::platform {

TimelineQueue::TimelineQueue(Clock& clock, Timeline& timeline) : clock_(clock), timeline_(timeline) {}

// Cancelling by this context drops pending runNext posts and waits for one running elsewhere
// before the deque goes away.
TimelineQueue::~TimelineQueue() { timeline_.cancel(this); }

void TimelineQueue::async(std::function<void()> task) {
    if (!task) return;
    // Queue and post under one lock so the timeline's order matches the queue's.
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    timeline_.postAt(clock_.nowUs(), &TimelineQueue::runNext, this, 0);
}

size_t TimelineQueue::pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

void TimelineQueue::runNext(void* context, uint64_t) {
    auto* self = static_cast<TimelineQueue*>(context);
    std::function<void()> task;
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (self->tasks_.empty()) return;
        task = std::move(self->tasks_.front());
        self->tasks_.pop_front();
    }
    task();
}

}  // namespace orva::platform
