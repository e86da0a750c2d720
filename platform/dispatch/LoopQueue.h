#pragma once
// A serial queue run by whichever thread calls run() (the main loop of the
// terminal front), or step by step with runOnce()/drain() in tests. Tasks run
// one at a time in the order they were queued.
#include "platform/dispatch/TaskQueue.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orva::platform {

class LoopQueue final : public TaskQueue {
public:
    LoopQueue() = default;
    ~LoopQueue() override = default;

    void async(std::function<void()> task) override;

    // Runs tasks, waiting for new ones, until stop() is called (also from a task
    // or another thread). A stop() before run() makes the next run() return at
    // once.
    void run();
    void stop();
    // Runs the next queued task if there is one; returns whether it ran one.
    bool runOnce();
    // Runs tasks until the queue is empty, tasks queued meanwhile included;
    // returns how many ran.
    size_t drain();
    size_t pending();

private:
    bool popFront(std::function<void()>* out);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopRequested_ = false;
};

}  // namespace orva::platform
