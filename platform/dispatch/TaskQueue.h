#pragma once
// Serial and concurrent task queues: the main queue (the thread that owns the user
// interface and receives MIDI notifications) and the global worker queue.
#include <functional>

namespace orva::platform {

class TaskQueue {
public:
    virtual ~TaskQueue() = default;
    // Queues the task and returns at once; never waits for it to run.
    virtual void async(std::function<void()> task) = 0;
};

}  // namespace orva::platform
