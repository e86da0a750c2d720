/*
 * Holds up to kMaxEndActions action and context pairs in a fixed array under one mutex.
 * Registering takes the first free slot, and cancelling clears every slot that matches.
 */
#include "platform/process/ProcessEnd.h"

#include <mutex>

namespace orva::platform::process {

namespace {

struct Entry {
    EndAction action = nullptr;
    void* context = nullptr;
};

std::mutex g_Mutex;
Entry g_Entries[kMaxEndActions];

}  // namespace

bool AtProcessEnd(EndAction action, void* context) {
    std::lock_guard<std::mutex> lock(g_Mutex);
    for (Entry& e : g_Entries) {
        if (e.action != nullptr) continue;
        e = Entry{action, context};
        return true;
    }
    return false;
}

void CancelAtProcessEnd(EndAction action, void* context) {
    std::lock_guard<std::mutex> lock(g_Mutex);
    for (Entry& e : g_Entries) {
        // Every matching slot is cleared, so a pair registered twice is removed in full.
        if (e.action == action && e.context == context) e = Entry{};
    }
}

void RunProcessEndActions() {
    std::lock_guard<std::mutex> lock(g_Mutex);
    for (int i = kMaxEndActions - 1; i >= 0; --i) {
        const Entry e = g_Entries[i];
        // Each slot is cleared before its action runs, so a second call finds it empty and the
        // action runs at most once.
        g_Entries[i] = Entry{};
        if (e.action != nullptr) e.action(e.context);
    }
}

}  // namespace orva::platform::process
