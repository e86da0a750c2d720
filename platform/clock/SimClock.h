#pragma once
// Simulated time for tests and benchmarks. Time starts at 0 and moves only when
// somebody sleeps (or a test driver advances it); a sleep runs, on the sleeping
// thread, every posted task that falls due on the way, in time order and, for
// equal times, in posting order. A task may itself sleep: the nested sleep moves
// time further, and the outer sleep then returns as soon as its own target has
// been reached (at once when it is already past).
//
// Posting is thread-safe and does not allocate while the pending tasks fit the
// reserved capacity.
#include "platform/clock/Clock.h"
#include "platform/clock/TaskHeap.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace orva::platform {

class SimClock final : public Clock, public Timeline {
public:
    static constexpr size_t kDefaultCapacity = 4096;

    explicit SimClock(size_t reservedTasks = kDefaultCapacity);
    ~SimClock() override;

    // Clock.
    uint64_t nowUs() override;
    void sleepUs(uint64_t us) override;

    // Timeline. A task posted for a time already past runs at the next sleep.
    void postAt(uint64_t atUs, Fn fn, void* context, uint64_t arg) override;
    void cancel(void* context) override;

    // --- Test drivers ---
    // Runs every task due at or before atUs and moves time there (never back).
    void advanceTo(uint64_t atUs);
    // Runs tasks until none is left, moving time to each one's due time, but
    // none due after limitUs (absolute). When tasks remain past the limit, time
    // ends at the limit; otherwise at the last task run. Returns the number run.
    size_t runUntilIdle(uint64_t limitUs = UINT64_MAX);
    size_t pendingTasks();
    // Due time of the earliest pending task; false when none is pending.
    bool nextDueUs(uint64_t* outUs);
    // Makes room for this many pending tasks up front.
    void reserve(size_t tasks);
    // Every sleep from now on ends this much after its target, as real sleeps
    // end a little late (timer slack, wake-up); 0 (the default) is exact.
    void setSleepOverrunUs(uint64_t us);

private:
    // Runs the earliest task if it is due at or before limitUs. Returns false when none is.
    bool runOne(uint64_t limitUs);
    void raiseTo(uint64_t us);

    std::atomic<uint64_t> now_{0};
    std::atomic<uint64_t> overrunUs_{0};
    std::mutex mutex_;
    std::condition_variable finished_;
    detail::TaskHeap heap_;
    struct Running {
        std::thread::id thread;
        void* context;
    };
    std::vector<Running> running_;  // tasks being run right now, by thread
};

}  // namespace orva::platform
