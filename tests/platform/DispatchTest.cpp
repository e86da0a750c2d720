/*
 * Tests the three dispatch queues. LoopQueue runs tasks only when its owner calls runOnce, drain
 * or run. ThreadPoolQueue runs them on threads of its own. TimelineQueue hands them to the
 * timeline given as its second constructor argument: either a SimClock, which runs them during
 * simulated sleeps, or a ThreadTimeline, which runs them on its thread. Each test queues tasks,
 * then drives the queue or waits on it, and checks the order of the tasks and the thread they ran
 * on.
 */
#include "platform/clock/SimClock.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/dispatch/ThreadPoolQueue.h"
#include "platform/dispatch/TimelineQueue.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace orva::platform;

namespace {

TEST(LoopQueue, RunsTasksInOrderIncludingThoseQueuedByTasks) {
    LoopQueue queue;
    std::vector<int> order;
    queue.async([&] {
        order.push_back(1);
        queue.async([&] { order.push_back(4); });
    });
    queue.async([&] { order.push_back(2); });
    queue.async([&] { order.push_back(3); });
    EXPECT_TRUE(order.empty());  // async never runs the task itself
    // Three, not four: the task that pushes 4 is queued only when task 1 runs.
    EXPECT_EQ(queue.pending(), 3u);

    // runOnce takes just the head task; task 4 now waits behind 2 and 3.
    EXPECT_TRUE(queue.runOnce());
    EXPECT_EQ(order, (std::vector<int>{1}));
    // Drain returns how many tasks it ran: 2, 3 and then 4, which was queued behind them.
    EXPECT_EQ(queue.drain(), 3u);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    // An empty queue makes runOnce report false.
    EXPECT_FALSE(queue.runOnce());
}

TEST(LoopQueue, RunServesOtherThreadsUntilStopped) {
    LoopQueue queue;
    std::vector<int> order;  // touched only by the thread inside run()
    const auto runner = std::this_thread::get_id();
    bool allOnRunner = true;
    // The stop task is queued last, so run() returns only after all 100 tasks have run in the
    // order they were queued.
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                order.push_back(i);
                // Records whether any task ran off the thread that called run().
                allOnRunner = allOnRunner && std::this_thread::get_id() == runner;
            });
        }
        queue.async([&] { queue.stop(); });
    });
    queue.run();
    producer.join();
    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
    EXPECT_TRUE(allOnRunner);

    // A stop() before run() makes run() return at once, and only once.
    queue.stop();
    queue.run();
    // This run() must wait for the stop task, which shows the earlier stop() was used up by the
    // first run().
    queue.async([&] { queue.stop(); });
    queue.run();
    // Zero pending shows the stop task itself was run, not left in the queue.
    EXPECT_EQ(queue.pending(), 0u);
}

TEST(ThreadPoolQueue, RunsEveryTaskOnWorkerThreads) {
    std::atomic<int> count{0};
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    {
        ThreadPoolQueue pool(2);
        for (int i = 0; i < 200; ++i) {
            pool.async([&] {
                if (std::this_thread::get_id() == caller) onCaller = true;
                count.fetch_add(1);
            });
        }
        // Blocks until all 200 tasks have finished, so the count is final.
        pool.waitIdle();
        EXPECT_EQ(count.load(), 200);
    }
    EXPECT_FALSE(onCaller.load());
}

TEST(ThreadPoolQueue, DestructorWaitsForTheRunningTask) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    {
        ThreadPoolQueue pool(1);
        // The task runs on the pool's single thread while the test thread goes on to leave the
        // scope.
        pool.async([&] {
            started = true;
            // Ends only after the destructor has begun: the owner is already waiting.
            for (int i = 0; i < 1000; ++i) std::this_thread::yield();
            finished = true;
        });
        while (!started.load()) std::this_thread::yield();
    }
    // The flag is read after the destructor returned, so a destructor that left the task running
    // would show false here.
    EXPECT_TRUE(finished.load());
}

TEST(TimelineQueue, TasksRunInsideSimulatedSleepsInOrder) {
    SimClock clock;
    // Both queues use the same SimClock as clock and timeline, so their tasks share one simulated
    // timeline.
    TimelineQueue main(clock, clock);
    TimelineQueue worker(clock, clock);
    std::vector<std::string> order;

    // Nothing is queued yet, so this only moves time to 1000.
    clock.sleepUs(1000);
    main.async([&] { order.push_back("main1"); });
    worker.async([&] {
        order.push_back("worker");
        // A worker task that waits: the main queue's later task runs during its sleep.
        main.async([&] { order.push_back("main3 at " + std::to_string(clock.nowUs())); });
        // From 1000, the sleep ends at 4000; while it lasts, main3 runs at time 1000.
        clock.sleepUs(3000);
        order.push_back("worker done at " + std::to_string(clock.nowUs()));
    });
    main.async([&] { order.push_back("main2"); });
    EXPECT_TRUE(order.empty());
    // Main holds main1 and main2; main3 is queued only once the worker task runs.
    EXPECT_EQ(main.pending(), 2u);

    clock.runUntilIdle();
    EXPECT_EQ(order, (std::vector<std::string>{"main1", "worker", "main2", "main3 at 1000", "worker done at 4000"}));
    // 1000 from the first sleep plus 3000 from the worker's sleep.
    EXPECT_EQ(clock.nowUs(), 4000u);
}

TEST(TimelineQueue, DestroyedQueueLeavesNothingBehind) {
    SimClock clock;
    int ran = 0;
    {
        TimelineQueue queue(clock, clock);
        queue.async([&] { ++ran; });
        EXPECT_EQ(clock.pendingTasks(), 1u);
    }
    // Destroying the queue takes its task off the clock.
    EXPECT_EQ(clock.pendingTasks(), 0u);
    // Any task still due would run during this sleep; none does.
    clock.sleepUs(10);
    EXPECT_EQ(ran, 0);
}

TEST(TimelineQueue, OnAThreadTimelineTasksRunOnItsThreadInOrder) {
    SystemClock clock;
    // Tasks run on the timeline's thread, so the order vector is written there and read here only
    // after done is set.
    ThreadTimeline timeline(clock);
    std::vector<int> order;
    std::atomic<bool> done{false};
    {
        TimelineQueue queue(clock, timeline);
        for (int i = 0; i < 50; ++i) queue.async([&order, i] { order.push_back(i); });
        // The done task is queued last, so once it has run all 50 earlier tasks have run.
        queue.async([&] { done = true; });
        while (!done.load()) std::this_thread::yield();
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

// The threads carry names that say what they are, for a person looking at
// the process.
TEST(ThreadNames, WorkersAndTimelinesNameTheirThreads) {
    const auto name = [] {
        // Pthread thread names fit in 16 bytes including the terminating null.
        char buffer[16] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        return std::string(buffer);
    };
    std::string worker;
    {
        ThreadPoolQueue pool(1);
        pool.async([&] { worker = name(); });
        // The name is written on the worker thread; waiting here makes it safe to read.
        pool.waitIdle();
    }
    EXPECT_EQ(worker, "worker");

    SystemClock clock;
    ThreadTimeline timeline(clock);
    std::string onTimeline;
    std::atomic<bool> done{false};
    {
        TimelineQueue queue(clock, timeline);
        queue.async([&] {
            onTimeline = name();
            done = true;
        });
        while (!done.load()) std::this_thread::yield();
    }
    EXPECT_EQ(onTimeline, "timeline");
}

}  // namespace
