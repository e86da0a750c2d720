#pragma once
// The calls running right now on the objects of a MIDI backend (a read or
// notification procedure, a send), by object and thread, so that whoever
// takes an object away (dispose, detach, shut-down) can wait until no other
// thread is still inside a call on it, and knows that the object's procedure
// and data are used no more once the wait returns.
//
// A thread's own calls are never waited for: a procedure may dispose its own
// port, and would otherwise wait for itself for ever.
//
// Everything runs with the owner's mutex held, the mutex guarding this object
// (declare it GUARDED_BY that mutex); the wait lets go of it meanwhile. Never
// allocates while fewer than kCallsWithoutAllocation calls run at once.
#include "platform/midi/MidiServices.h"
#include "platform/midi/sync/Mutex.h"

#include <condition_variable>
#include <cstddef>
#include <thread>
#include <vector>

namespace orva::platform::midi {

class CallsInFlight {
public:
    static constexpr size_t kCallsWithoutAllocation = 64;

    CallsInFlight();
    CallsInFlight(const CallsInFlight&) = delete;
    CallsInFlight& operator=(const CallsInFlight&) = delete;

    // A call on `object` starts on this thread; the same thread ends it.
    void begin(Ref object);
    // The latest call of this thread on `object` is over.
    void end(Ref object);
    // Returns once no call on `object` (on any object when 0) runs on another
    // thread. `lock` holds the owner's mutex, which is let go while waiting.
    void waitForOthers(UniqueLock& lock, Ref object);

private:
    struct Call {
        Ref object = 0;
        std::thread::id thread;
    };
    bool othersRunning(Ref object) const;

    std::condition_variable ended_;
    std::vector<Call> calls_;
};

}  // namespace orva::platform::midi
