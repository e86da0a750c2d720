/*
 * Serial task queue on a mutex-guarded deque: async appends and wakes, run() blocks on wake_ and
 * runs tasks with the lock released, and runOnce/drain pop without waiting.
 */
#include "platform/dispatch/LoopQueue.h"

#include <utility>

namespace orva::platform {

void LoopQueue::async(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

bool LoopQueue::popFront(std::function<void()>* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (tasks_.empty()) return false;
    *out = std::move(tasks_.front());
    tasks_.pop_front();
    return true;
}

void LoopQueue::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopRequested_ || !tasks_.empty(); });
            // A stop is consumed here, so it ends one run(). It is checked before pending tasks,
            // which stay queued for a later run or drain.
            if (stopRequested_) {
                stopRequested_ = false;
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        // The task runs outside the lock so it can queue more tasks or call stop().
        task();
    }
}

void LoopQueue::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopRequested_ = true;
    }
    wake_.notify_all();
}

bool LoopQueue::runOnce() {
    std::function<void()> task;
    if (!popFront(&task)) return false;
    task();
    return true;
}

size_t LoopQueue::drain() {
    size_t ran = 0;
    while (runOnce()) ++ran;
    return ran;
}

size_t LoopQueue::pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
}

}  // namespace orva::platform
