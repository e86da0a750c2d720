// The calls in flight that taking an object away waits for. Real threads,
// ordered by the mutex alone: a test never sleeps and never times out.
#include "platform/midi/CallsInFlight.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

using namespace orva::platform::midi;

namespace {

// One other thread with a call on an object: it begins the call at once, ends
// it when let go, and notes under the mutex that it is about to end it.
struct OtherThread {
    Mutex& mutex;
    CallsInFlight& calls;
    Ref object;
    std::condition_variable changed;
    bool begun = false;
    bool letGo = false;
    bool ended = false;
    std::thread thread;

    OtherThread(Mutex& m, CallsInFlight& c, Ref o) : mutex(m), calls(c), object(o) {
        thread = std::thread([this] {
            UniqueLock lock(mutex);
            calls.begin(object);
            begun = true;
            changed.notify_all();
            while (!letGo) lock.wait(changed);
            ended = true;
            calls.end(object);
        });
        UniqueLock lock(mutex);
        while (!begun) lock.wait(changed);
    }
    ~OtherThread() { thread.join(); }
    // With the mutex held: the thread goes on once the caller lets go of it.
    void letGoLater() {
        letGo = true;
        changed.notify_all();
    }
};

}  // namespace

// The waiter holds the mutex until the wait lets go of it, so a wait that
// returned without waiting would see `ended` still false.
TEST(CallsInFlight, WaitReturnsOnlyOnceTheOtherThreadsCallOnThatObjectEnded) {
    for (const Ref waitedFor : {Ref{7}, Ref{0}}) {
        SCOPED_TRACE(waitedFor);
        Mutex mutex;
        CallsInFlight calls;
        OtherThread other(mutex, calls, 7);
        UniqueLock lock(mutex);
        other.letGoLater();
        calls.waitForOthers(lock, waitedFor);
        EXPECT_TRUE(other.ended);
    }
}

TEST(CallsInFlight, CallsOnOtherObjectsAndTheWaitersOwnCallsAreNotWaitedFor) {
    Mutex mutex;
    CallsInFlight calls;
    OtherThread other(mutex, calls, 7);
    UniqueLock lock(mutex);
    // A procedure disposing its own port: its own call must not hold it up.
    calls.begin(8);
    calls.waitForOthers(lock, 8);
    calls.end(8);
    calls.waitForOthers(lock, 9);
    EXPECT_FALSE(other.ended);
    other.letGoLater();
    calls.waitForOthers(lock, 7);
    EXPECT_TRUE(other.ended);
}

// Ending a call takes away this thread's call only, never another thread's
// call on the same object.
TEST(CallsInFlight, EndingOnesOwnCallLeavesAnotherThreadsCallOnTheSameObject) {
    Mutex mutex;
    CallsInFlight calls;
    OtherThread other(mutex, calls, 7);
    UniqueLock lock(mutex);
    calls.begin(7);
    calls.end(7);
    calls.end(7);  // none left of this thread's: nothing to end
    other.letGoLater();
    calls.waitForOthers(lock, 7);
    EXPECT_TRUE(other.ended);
}
