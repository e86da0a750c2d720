/*
 * Simulated time: each sleep or advance takes due tasks off the heap one at a time and runs them
 * on the calling thread, raising now_ to each task's due time. The mutex guards the heap and
 * running_ but is not held while a task runs, so a task can post, sleep or cancel. running_ and
 * finished_ let cancel() wait for tasks of its context that are running on other threads.
 */
#include "platform/clock/SimClock.h"

#include <algorithm>

namespace orva::platform {

SimClock::SimClock(size_t reservedTasks) : heap_(reservedTasks) { running_.reserve(64); }

SimClock::~SimClock() = default;

uint64_t SimClock::nowUs() { return now_.load(std::memory_order_acquire); }

void SimClock::raiseTo(uint64_t us) {
    uint64_t cur = now_.load(std::memory_order_acquire);
    // A compare-and-swap loop lets concurrent raisers only move time forward: a failed exchange
    // reloads cur, and the loop ends once cur is already at or past us.
    while (cur < us && !now_.compare_exchange_weak(cur, us, std::memory_order_acq_rel)) {}
}

void SimClock::setSleepOverrunUs(uint64_t us) { overrunUs_.store(us); }

void SimClock::sleepUs(uint64_t us) {
    const uint64_t start = nowUs();
    const uint64_t late = us == 0 ? 0 : overrunUs_.load();
    // Both additions saturate at UINT64_MAX instead of wrapping. For example, start 100, us 50 and
    // overrun 5 give a target of 155. A zero sleep gets no overrun.
    uint64_t target = us > UINT64_MAX - start ? UINT64_MAX : start + us;
    target = late > UINT64_MAX - target ? UINT64_MAX : target + late;
    advanceTo(target);
}

void SimClock::advanceTo(uint64_t atUs) {
    while (runOne(atUs)) {}
    raiseTo(atUs);
}

size_t SimClock::runUntilIdle(uint64_t limitUs) {
    size_t ran = 0;
    while (runOne(limitUs)) ++ran;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!heap_.empty()) raiseTo(limitUs);
    return ran;
}

bool SimClock::runOne(uint64_t limitUs) {
    detail::TimedTask task;
    const auto self = std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (heap_.empty() || heap_.top().atUs > limitUs) return false;
        task = heap_.pop();
        raiseTo(task.atUs);
        running_.push_back(Running{self, task.context});
    }
    task.fn(task.context, task.arg);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The innermost entry of this thread is the one just finished.
        for (auto it = running_.rbegin(); it != running_.rend(); ++it) {
            if (it->thread == self) {
                // std::next(it).base() turns the reverse iterator into the forward iterator of the
                // same element, which erase needs.
                running_.erase(std::next(it).base());
                break;
            }
        }
    }
    finished_.notify_all();
    return true;
}

void SimClock::postAt(uint64_t atUs, Fn fn, void* context, uint64_t arg) {
    if (fn == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    heap_.push(atUs, fn, context, arg);
}

void SimClock::cancel(void* context) {
    const auto self = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex_);
    heap_.removeContext(context);
    finished_.wait(lock, [&] {
        return std::none_of(running_.begin(), running_.end(),
                            [&](const Running& r) { return r.context == context && r.thread != self; });
    });
}

size_t SimClock::pendingTasks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heap_.size();
}

bool SimClock::nextDueUs(uint64_t* outUs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (heap_.empty()) return false;
    if (outUs != nullptr) *outUs = heap_.top().atUs;
    return true;
}

void SimClock::reserve(size_t tasks) {
    std::lock_guard<std::mutex> lock(mutex_);
    heap_.reserve(tasks);
}

}  // namespace orva::platform
