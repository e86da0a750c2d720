#pragma once
// The global concurrent queue: tasks run on background worker threads, several
// at once when there are several workers. The destructor lets running tasks
// finish and drops those that have not started.
#include "platform/dispatch/TaskQueue.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace orva::platform {

class ThreadPoolQueue final : public TaskQueue {
public:
    explicit ThreadPoolQueue(size_t threads = 2);
    ~ThreadPoolQueue() override;

    void async(std::function<void()> task) override;
    // Blocks until no task is queued or running (tests and shutdown). Must not
    // be called from a task of this queue.
    void waitIdle();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::function<void()>> tasks_;
    size_t running_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace orva::platform
