#pragma once
// Lock annotations that clang's -Wthread-safety checks at compile time: which
// mutex guards a member, which a function needs held, which it takes. Other
// compilers see nothing.
#if defined(__clang__)
#define ORVA_TS_ATTRIBUTE(x) __attribute__((x))
#else
#define ORVA_TS_ATTRIBUTE(x)
#endif

// A type that is a lock.
#define ORVA_CAPABILITY(name) ORVA_TS_ATTRIBUTE(capability(name))
// A type that holds a lock for its own lifetime.
#define ORVA_SCOPED_CAPABILITY ORVA_TS_ATTRIBUTE(scoped_lockable)
// A member read and written only with the lock held.
#define ORVA_GUARDED_BY(lock) ORVA_TS_ATTRIBUTE(guarded_by(lock))
// The pointee of a pointer member, only with the lock held.
#define ORVA_PT_GUARDED_BY(lock) ORVA_TS_ATTRIBUTE(pt_guarded_by(lock))
// A function called with the lock held, which it leaves held.
#define ORVA_REQUIRES(...) ORVA_TS_ATTRIBUTE(requires_capability(__VA_ARGS__))
// A function that must not be called with the lock held (it takes it).
#define ORVA_EXCLUDES(...) ORVA_TS_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes the lock and returns with it held.
#define ORVA_ACQUIRE(...) ORVA_TS_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// A function that lets go of a lock held on entry.
#define ORVA_RELEASE(...) ORVA_TS_ATTRIBUTE(release_capability(__VA_ARGS__))
// A function that returns a reference to the lock.
#define ORVA_RETURN_CAPABILITY(lock) ORVA_TS_ATTRIBUTE(lock_returned(lock))
// Asserts to the analysis that the lock is held (where it cannot follow).
#define ORVA_ASSERT_CAPABILITY(lock) ORVA_TS_ATTRIBUTE(assert_capability(lock))
// Leaves a function out of the analysis; say why next to it.
#define ORVA_NO_THREAD_SAFETY_ANALYSIS ORVA_TS_ATTRIBUTE(no_thread_safety_analysis)
