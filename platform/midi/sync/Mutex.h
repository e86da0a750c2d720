#pragma once
// A mutex the thread-safety analysis knows (the standard library's is not
// annotated), its scoped lock, and a lock a condition variable can wait with.
// Each is std::mutex or std::unique_lock inside, nothing more.
#include "platform/midi/sync/ThreadSafety.h"

#include <condition_variable>
#include <mutex>

namespace orva::platform::midi {

class ORVA_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ORVA_ACQUIRE() { mutex_.lock(); }
    void unlock() ORVA_RELEASE() { mutex_.unlock(); }

private:
    friend class UniqueLock;
    std::mutex mutex_;
};

// Holds the mutex from construction to destruction.
class ORVA_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ORVA_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() ORVA_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

// Holds the mutex like MutexLock, and can wait on a condition variable, which
// lets go of it while waiting and holds it again on return. unlock and lock
// let go of it for a while in between. The wait takes no predicate: the
// analysis cannot see a lambda run with the mutex held, so callers loop
// (`while (!ready) lock.wait(condition);`) where it can.
class ORVA_SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ORVA_ACQUIRE(mutex) : lock_(mutex.mutex_) {}
    ~UniqueLock() ORVA_RELEASE() = default;
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ORVA_ACQUIRE() { lock_.lock(); }
    void unlock() ORVA_RELEASE() { lock_.unlock(); }

    void wait(std::condition_variable& condition) { condition.wait(lock_); }

private:
    std::unique_lock<std::mutex> lock_;
};

}  // namespace orva::platform::midi
