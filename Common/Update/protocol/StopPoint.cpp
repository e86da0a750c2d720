/*
 * A mutex marks message boundaries and an atomic counts live DeviceBeingWritten scopes.
 * HoldMessageBoundary takes that mutex for good, and now() is true while any scope is live.
 */
#include "Common/Update/protocol/StopPoint.h"

#include <atomic>
#include <mutex>

namespace orva::protocol {

namespace {
// A function-local static is built on first use, so a lock taken during static initialisation
// still finds it ready.
std::mutex& BoundaryMutex() {
    static std::mutex mutex;
    return mutex;
}
std::atomic<int> g_Writing{0};
} // namespace

MessageInFlight::MessageInFlight() { BoundaryMutex().lock(); }
MessageInFlight::~MessageInFlight() { BoundaryMutex().unlock(); }

// Locks without unlocking, so every later MessageInFlight blocks from here on.
void HoldMessageBoundary() { BoundaryMutex().lock(); }

DeviceBeingWritten::DeviceBeingWritten() { g_Writing.fetch_add(1); }
DeviceBeingWritten::~DeviceBeingWritten() { g_Writing.fetch_sub(1); }
bool DeviceBeingWritten::now() { return g_Writing.load() != 0; }

} // namespace orva::protocol
