/*
 * One mutex marks message boundaries. Two atomics record whether a DeviceBeingWritten scope is
 * live and whether its reset has been handed over, and now() and restarting() split a live scope
 * at resetSent().
 */
#include "Common/Update/stop/StopPoint.h"

#include <atomic>
#include <mutex>

namespace orva::stop {

namespace {
std::mutex& BoundaryMutex() {
    static std::mutex mutex;
    return mutex;
}
std::atomic<int> g_Writing{0};
std::atomic<bool> g_ResetSent{false};
}  // namespace

MessageInFlight::MessageInFlight() { BoundaryMutex().lock(); }
MessageInFlight::~MessageInFlight() { BoundaryMutex().unlock(); }

void HoldMessageBoundary() { BoundaryMutex().lock(); }

DeviceBeingWritten::DeviceBeingWritten() {
    // A new scope clears the flag, so a fresh write reads as now() even after an earlier reset.
    g_ResetSent.store(false);
    g_Writing.fetch_add(1);
}
DeviceBeingWritten::~DeviceBeingWritten() {
    // fetch_sub returns the old count, so 1 means the last scope is ending and the flag is cleared
    // with it.
    if (g_Writing.fetch_sub(1) == 1) g_ResetSent.store(false);
}
bool DeviceBeingWritten::now() { return g_Writing.load() != 0 && !g_ResetSent.load(); }
void DeviceBeingWritten::resetSent() {
    // Outside any scope the flag stays false.
    if (g_Writing.load() != 0) g_ResetSent.store(true);
}
bool DeviceBeingWritten::restarting() { return g_Writing.load() != 0 && g_ResetSent.load(); }

}  // namespace orva::stop
