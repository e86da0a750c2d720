/*
 * Exercises three clocks that run posted tasks, each task being a function, a context pointer and
 * a 64-bit argument posted for a due time in microseconds. SimClock keeps simulated time that
 * moves only through sleepUs, runUntilIdle and advanceTo, and those calls run each task that has
 * fallen due in time order, then posting order, with the clock's time set to the task's due time
 * while it runs. SystemClock reads and sleeps on real time. ThreadTimeline takes a clock and runs
 * its tasks on a thread of its own, so its tests check order and never timing.
 */
#include "platform/clock/SimClock.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

using orva::platform::SimClock;
using orva::platform::SystemClock;
using orva::platform::ThreadTimeline;

namespace {

// Records (arg, time seen) for each task that runs.
struct Log {
    // Left null, every recorded time is 0; each test here passes the clock so the times are real
    // simulated ones.
    SimClock* clock = nullptr;
    std::vector<uint64_t> args;
    std::vector<uint64_t> times;
    static void record(void* context, uint64_t arg) {
        auto* self = static_cast<Log*>(context);
        self->args.push_back(arg);
        self->times.push_back(self->clock != nullptr ? self->clock->nowUs() : 0);
    }
};

// The three tasks due at 200 share a time, so posting order alone decides that 20, 21 and 22 run
// in that order.
TEST(SimClock, SleepRunsDueTasksInTimeThenPostingOrder) {
    SimClock clock;
    Log log{&clock, {}, {}};
    clock.postAt(300, &Log::record, &log, 3);
    clock.postAt(100, &Log::record, &log, 1);
    clock.postAt(200, &Log::record, &log, 20);
    clock.postAt(200, &Log::record, &log, 21);
    clock.postAt(200, &Log::record, &log, 22);
    clock.postAt(1000, &Log::record, &log, 9);

    EXPECT_EQ(clock.nowUs(), 0u);
    clock.sleepUs(300);
    EXPECT_EQ(clock.nowUs(), 300u);
    EXPECT_EQ(log.args, (std::vector<uint64_t>{1, 20, 21, 22, 3}));
    // Each task sees the time at which it fell due.
    EXPECT_EQ(log.times, (std::vector<uint64_t>{100, 200, 200, 200, 300}));
    EXPECT_EQ(clock.pendingTasks(), 1u);

    // Time reaches 999, one short of the last task, so it stays queued; the next 1 microsecond
    // lands exactly on 1000, showing a task due at the sleep's target runs within that sleep.
    clock.sleepUs(699);
    EXPECT_EQ(log.args.size(), 5u);
    clock.sleepUs(1);
    EXPECT_EQ(log.args.back(), 9u);
    EXPECT_EQ(clock.pendingTasks(), 0u);
}

TEST(SimClock, TaskPostedForThePastRunsAtTheNextSleepWithoutMovingTimeBack) {
    SimClock clock;
    Log log{&clock, {}, {}};
    clock.sleepUs(500);
    clock.postAt(100, &Log::record, &log, 1);
    clock.postAt(500, &Log::record, &log, 2);
    EXPECT_TRUE(log.args.empty());  // posting never runs anything
    // A sleep of zero still runs every task already due: the one posted for 100 runs late and sees
    // 500, never 100.
    clock.sleepUs(0);
    EXPECT_EQ(log.args, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(log.times, (std::vector<uint64_t>{500, 500}));
    EXPECT_EQ(clock.nowUs(), 500u);
}

// A task that sleeps inside the outer sleep, the way a reply handler might wait.
struct Sleeper {
    SimClock* clock;
    uint64_t sleepFor;
    std::vector<uint64_t>* order;
    static void run(void* context, uint64_t arg) {
        auto* self = static_cast<Sleeper*>(context);
        self->order->push_back(arg);
        self->clock->sleepUs(self->sleepFor);
        self->order->push_back(arg + 100);
    }
};

TEST(SimClock, NestedSleepMovesTimeFurtherAndOuterSleepReturnsAtOnce) {
    SimClock clock;
    std::vector<uint64_t> order;
    Log log{&clock, {}, {}};
    Sleeper sleeper{&clock, 1000, &order};
    clock.postAt(100, &Sleeper::run, &sleeper, 1);
    clock.postAt(500, &Log::record, &log, 2);   // runs inside the nested sleep
    clock.postAt(1050, &Log::record, &log, 3);  // runs inside the nested sleep too
    clock.postAt(1200, &Log::record, &log, 4);  // beyond both targets

    // Trace: the outer target is 200; at 100 the sleeper sleeps 1000, so the nested target is 1100
    // and tasks at 500 and 1050 run inside it; back in the outer sleep, time 1100 is already past
    // 200, so it returns without waiting and the task at 1200 stays queued.
    clock.sleepUs(200);
    EXPECT_EQ(clock.nowUs(), 1100u);  // the nested sleep went from 100 to 1100
    EXPECT_EQ(order, (std::vector<uint64_t>{1, 101}));
    EXPECT_EQ(log.args, (std::vector<uint64_t>{2, 3}));
    EXPECT_EQ(log.times, (std::vector<uint64_t>{500, 1050}));
    EXPECT_EQ(clock.pendingTasks(), 1u);
}

TEST(SimClock, TasksPostedByTasksRunInTheSameSleepWhenDue) {
    SimClock clock;
    struct Chain {
        SimClock* clock;
        std::vector<uint64_t> seen;
        static void step(void* context, uint64_t n) {
            auto* self = static_cast<Chain*>(context);
            self->seen.push_back(self->clock->nowUs());
            if (n > 0) self->clock->postAt(self->clock->nowUs() + 10, &Chain::step, self, n - 1);
        }
    } chain{&clock, {}};
    // Each step posts the next one 10 later: steps at 0, 10, 20 and 30 run, and the one at 40 lies
    // past 35 and stays pending.
    clock.postAt(0, &Chain::step, &chain, 5);
    clock.sleepUs(35);
    EXPECT_EQ(chain.seen, (std::vector<uint64_t>{0, 10, 20, 30}));
    EXPECT_EQ(clock.nowUs(), 35u);
}

TEST(SimClock, RunUntilIdleAndAdvanceTo) {
    SimClock clock;
    Log log{&clock, {}, {}};
    clock.postAt(5'000'000, &Log::record, &log, 2);
    clock.postAt(40, &Log::record, &log, 1);
    clock.postAt(90'000'000, &Log::record, &log, 3);

    uint64_t due = 0;
    ASSERT_TRUE(clock.nextDueUs(&due));
    EXPECT_EQ(due, 40u);

    // Stops at the limit: the task beyond it stays, and time ends at the limit.
    EXPECT_EQ(clock.runUntilIdle(10'000'000), 2u);
    EXPECT_EQ(log.args, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(clock.nowUs(), 10'000'000u);
    EXPECT_EQ(clock.pendingTasks(), 1u);

    // Without a limit it runs everything and time ends at the last task.
    EXPECT_EQ(clock.runUntilIdle(), 1u);
    EXPECT_EQ(clock.nowUs(), 90'000'000u);
    EXPECT_FALSE(clock.nextDueUs(&due));
    EXPECT_EQ(clock.runUntilIdle(), 0u);

    // A target earlier than now leaves the time where it is.
    clock.advanceTo(1);  // never back
    EXPECT_EQ(clock.nowUs(), 90'000'000u);
    clock.postAt(90'000'007, &Log::record, &log, 4);
    clock.advanceTo(90'000'010);
    EXPECT_EQ(log.args.back(), 4u);
    EXPECT_EQ(log.times.back(), 90'000'007u);
    EXPECT_EQ(clock.nowUs(), 90'000'010u);
}

// 10 plus UINT64_MAX would wrap around to 9; the sleep clamps the target at UINT64_MAX instead.
TEST(SimClock, SleepNearTheEndOfTimeSaturates) {
    SimClock clock;
    clock.sleepUs(10);
    clock.sleepUs(UINT64_MAX);
    EXPECT_EQ(clock.nowUs(), UINT64_MAX);
}

TEST(SimClock, CancelDropsOnlyThatContext) {
    SimClock clock;
    Log kept{&clock, {}, {}};
    Log dropped{&clock, {}, {}};
    clock.postAt(10, &Log::record, &dropped, 1);
    clock.postAt(20, &Log::record, &kept, 2);
    clock.postAt(30, &Log::record, &dropped, 3);
    // Cancel matches on the context pointer, so both tasks for dropped go, whatever their times.
    clock.cancel(&dropped);
    EXPECT_EQ(clock.pendingTasks(), 1u);
    clock.sleepUs(100);
    EXPECT_TRUE(dropped.args.empty());
    EXPECT_EQ(kept.args, (std::vector<uint64_t>{2}));
}

TEST(SimClock, PostingFromManyThreadsLosesNothing) {
    SimClock clock(16);
    std::atomic<uint64_t> sum{0};
    auto add = [](void* context, uint64_t arg) { static_cast<std::atomic<uint64_t>*>(context)->fetch_add(arg); };
    std::vector<std::thread> threads;
    for (uint64_t t = 0; t < 4; ++t) {
        threads.emplace_back([&clock, &sum, add, t] {
            // Four threads each post 1000 tasks, so the expected sum is 6,000,000 from the t*1000
            // parts plus 4 times 500,500, 8,002,000 in all; one lost or duplicated task changes
            // it.
            for (uint64_t i = 1; i <= 1000; ++i) clock.postAt(i, add, &sum, t * 1000 + i);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(clock.pendingTasks(), 4000u);
    clock.runUntilIdle();
    uint64_t expected = 0;
    for (uint64_t t = 0; t < 4; ++t) {
        for (uint64_t i = 1; i <= 1000; ++i) expected += t * 1000 + i;
    }
    EXPECT_EQ(sum.load(), expected);
}

TEST(SystemClock, IsMonotonicAndSleepsForReal) {
    SystemClock clock;
    const uint64_t a = clock.nowUs();
    clock.sleepUs(1000);
    const uint64_t b = clock.nowUs();
    // A real sleep lasts at least what was asked, so this bound holds however busy the machine is.
    EXPECT_GE(b, a + 1000);
}

// Real thread: assert on order only, never on timing.
TEST(ThreadTimeline, RunsTasksInTimeOrderOnItsOwnThread) {
    SystemClock clock;
    struct Seen {
        std::mutex mutex;
        std::vector<uint64_t> args;
        std::vector<std::thread::id> threads;
        std::atomic<int> count{0};
    } seen;
    auto record = [](void* context, uint64_t arg) {
        auto* s = static_cast<Seen*>(context);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->args.push_back(arg);
            s->threads.push_back(std::this_thread::get_id());
        }
        s->count.fetch_add(1);
    };
    {
        ThreadTimeline timeline(clock);
        // Posting 20 ms ahead keeps the later tasks from falling due before all are queued, so
        // their order comes from the timeline and not from the order of posting.
        const uint64_t base = clock.nowUs() + 20'000;
        timeline.postAt(base + 2000, record, &seen, 4);
        timeline.postAt(base, record, &seen, 1);
        timeline.postAt(base + 1000, record, &seen, 2);
        timeline.postAt(base + 1000, record, &seen, 3);
        timeline.postAt(0, record, &seen, 0);  // already due
        while (seen.count.load() < 5) clock.sleepUs(1000);
    }
    // The timeline was destroyed at the end of the block above, so its thread no longer touches
    // seen.
    EXPECT_EQ(seen.args, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
    // Every task ran on the same thread, and that thread is never the test's.
    for (const auto& id : seen.threads) {
        EXPECT_NE(id, std::this_thread::get_id());
        EXPECT_EQ(id, seen.threads.front());
    }
}

TEST(ThreadTimeline, CancelWaitsForTheRunningTaskAndStopDropsTheRest) {
    SystemClock clock;
    struct Gate {
        std::atomic<bool> started{false};
        std::atomic<bool> release{false};
        std::atomic<bool> finished{false};
        std::atomic<int> later{0};
    } gate;
    auto block = [](void* context, uint64_t) {
        auto* g = static_cast<Gate*>(context);
        g->started = true;
        while (!g->release.load()) std::this_thread::yield();
        g->finished = true;
    };
    auto count = [](void* context, uint64_t) { static_cast<Gate*>(context)->later.fetch_add(1); };

    ThreadTimeline timeline(clock);
    // The test waits until block has started, so count is queued behind a task that is already
    // running rather than racing it.
    timeline.postAt(0, block, &gate, 0);
    while (!gate.started.load()) std::this_thread::yield();
    timeline.postAt(0, count, &gate, 0);
    // The queued task disappears only once cancel() holds the timeline, and
    // cancel() lets go of it only while it waits for the running task.
    std::thread releaser([&gate, &timeline] {
        while (timeline.pendingTasks() != 0) std::this_thread::yield();
        gate.release = true;
    });
    // The releaser lets block finish only once the queued count is gone, so this call is shown
    // both to drop the queued task and to wait for the running one.
    timeline.cancel(&gate);
    // cancel() returned: the running task has finished and the queued one is gone.
    EXPECT_TRUE(gate.finished.load());
    releaser.join();

    // A task due at UINT64_MAX never falls due here, so it is still queued when stop drops it.
    timeline.postAt(UINT64_MAX, count, &gate, 0);
    EXPECT_EQ(timeline.pendingTasks(), 1u);
    timeline.stop();
    EXPECT_EQ(timeline.pendingTasks(), 0u);
    timeline.postAt(0, count, &gate, 0);  // ignored after stop
    EXPECT_EQ(timeline.pendingTasks(), 0u);
    // The cancelled task, the one dropped by stop and the one posted after stop never ran.
    EXPECT_EQ(gate.later.load(), 0);
}

}  // namespace
