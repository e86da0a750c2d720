#pragma once
// A thread that runs posted tasks at their due time on a clock (normally the
// SystemClock): the MIDI input thread when the program runs in real time.
// Tasks run one at a time, in time order and, for equal times, in posting
// order. Posting is thread-safe and does not allocate within the reserved
// capacity. stop() and the destructor join the thread; tasks still pending
// then are dropped.
#include "platform/clock/Clock.h"
#include "platform/clock/TaskHeap.h"

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace orva::platform {

class ThreadTimeline final : public Timeline {
public:
    static constexpr size_t kDefaultCapacity = 4096;

    explicit ThreadTimeline(Clock& clock, size_t reservedTasks = kDefaultCapacity);
    ~ThreadTimeline() override;

    void postAt(uint64_t atUs, Fn fn, void* context, uint64_t arg) override;
    void cancel(void* context) override;

    // Ends the thread after the task it is running; safe to call more than once.
    // Must not be called from a task of this timeline.
    void stop();
    size_t pendingTasks();
    // True on the timeline's own thread.
    bool isTimelineThread() const;

private:
    void loop();

    Clock& clock_;
    std::mutex mutex_;
    std::condition_variable wake_;      // a new task or stop
    std::condition_variable finished_;  // a task has returned
    detail::TaskHeap heap_;
    void* runningContext_ = nullptr;
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace orva::platform
