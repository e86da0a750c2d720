/*
 * Runs timed tasks on a dedicated thread: loop() waits on wake_ until the heap's earliest task is
 * due by clock_, pops it, and runs it with the mutex released. postAt wakes the thread only when
 * the new task becomes the earliest. cancel waits on finished_ while running_ and runningContext_
 * show its context in progress. stop() sets stopping_, joins the thread and clears what is left.
 */
#include "platform/clock/ThreadTimeline.h"

#include "platform/clock/SystemClock.h"

#include <chrono>
#ifdef __linux__
#include <pthread.h>
#endif

namespace orva::platform {

ThreadTimeline::ThreadTimeline(Clock& clock, size_t reservedTasks)
    : clock_(clock), heap_(reservedTasks), thread_([this] { loop(); }) {}

ThreadTimeline::~ThreadTimeline() { stop(); }

void ThreadTimeline::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    // The join is skipped on the timeline thread itself, since std::thread::join throws when a
    // thread joins itself.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    heap_.clear();
}

bool ThreadTimeline::isTimelineThread() const { return thread_.get_id() == std::this_thread::get_id(); }

void ThreadTimeline::postAt(uint64_t atUs, Fn fn, void* context, uint64_t arg) {
    if (fn == nullptr) return;
    bool earliest = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        earliest = heap_.empty() || atUs < heap_.top().atUs;
        heap_.push(atUs, fn, context, arg);
    }
    // The thread waits for the earliest task; a later one does not change that.
    if (earliest) wake_.notify_one();
}

void ThreadTimeline::cancel(void* context) {
    std::unique_lock<std::mutex> lock(mutex_);
    heap_.removeContext(context);
    // On the timeline thread the running task is the caller itself, so waiting for it would never
    // end.
    if (isTimelineThread()) return;
    finished_.wait(lock, [&] { return !(running_ && runningContext_ == context); });
}

size_t ThreadTimeline::pendingTasks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heap_.size();
}

void ThreadTimeline::loop() {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "timeline");
#endif
    // The longest single wait; a later task is looked at again after it.
    constexpr uint64_t kMaxWaitUs = 1'000'000;
    // Tasks are replies and completions due at a given microsecond.
    TightenTimerSlack();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (heap_.empty()) {
            wake_.wait(lock);
            continue;
        }
        const uint64_t now = clock_.nowUs();
        const uint64_t due = heap_.top().atUs;
        if (due > now) {
            // Waits are capped at one second. A wait_for that returns early or spuriously just
            // loops and recomputes, and a postAt of an earlier task cuts the wait short through
            // wake_.
            const uint64_t waitUs = due - now < kMaxWaitUs ? due - now : kMaxWaitUs;
            wake_.wait_for(lock, std::chrono::microseconds(static_cast<int64_t>(waitUs)));
            continue;
        }
        const detail::TimedTask task = heap_.pop();
        running_ = true;
        runningContext_ = task.context;
        lock.unlock();
        task.fn(task.context, task.arg);
        lock.lock();
        running_ = false;
        runningContext_ = nullptr;
        finished_.notify_all();
    }
}

}  // namespace orva::platform
