/*
 * Worker pool over one mutex-guarded deque: each worker waits on wake_, takes the front task, and
 * counts it in running_ while it runs unlocked. It signals idle_ once nothing is queued or
 * running.
 */
#include "platform/dispatch/ThreadPoolQueue.h"

#include <pthread.h>
#include <utility>

namespace orva::platform {

ThreadPoolQueue::ThreadPoolQueue(size_t threads) {
    // Zero threads is raised to one so queued tasks still get a worker.
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

ThreadPoolQueue::~ThreadPoolQueue() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Clearing under the lock drops unstarted tasks. idle_ is woken too, since waitIdle
        // returns once stopping_ is set.
        tasks_.clear();
    }
    wake_.notify_all();
    idle_.notify_all();
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void ThreadPoolQueue::async(std::function<void()> task) {
    if (!task) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void ThreadPoolQueue::waitIdle() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return stopping_ || (tasks_.empty() && running_ == 0); });
}

void ThreadPoolQueue::work() {
    pthread_setname_np(pthread_self(), "worker");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        // stopping_ is checked first, so a worker exits even with tasks still queued.
        if (stopping_) return;
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        ++running_;
        lock.unlock();
        task();
        task = nullptr;  // the task's captures go before the queue counts it done
        lock.lock();
        --running_;
        if (tasks_.empty() && running_ == 0) idle_.notify_all();
    }
}

}  // namespace orva::platform
