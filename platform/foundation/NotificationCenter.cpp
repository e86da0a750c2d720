/*
 * Keeps observers as shared entries in a mutex-guarded list. A post copies the matching entries
 * out under that lock, then calls each one under its own call mutex. Removal unlinks entries under
 * the list lock, then takes each removed entry's call mutex to mark it dead, which waits out any
 * call in progress. Because post holds shared pointers, an entry removed during a post stays alive
 * until that post ends, but its callback is skipped. performOnMainThread hands work to the main
 * queue or runs it inline.
 */
#include "platform/foundation/NotificationCenter.h"

#include "platform/Platform.h"
#include "platform/dispatch/TaskQueue.h"

#include <cstring>

namespace orva::platform::foundation {

// Shared ownership lets a post keep calling an entry after it has been unlinked from the list.
struct NotificationCenter::Entry {
    const void* token = nullptr;
    std::string name;
    Callback callback;
    // Held while the callback runs; removal takes it too, so a removed callback
    // is never running once removeObserver returns. Recursive so that a callback
    // may remove its own observation.
    std::recursive_mutex callMutex;
    bool alive = true;  // guarded by callMutex
};

NotificationCenter::NotificationCenter() = default;
NotificationCenter::~NotificationCenter() = default;

void NotificationCenter::addObserver(const void* token, const char* name, Callback callback) {
    // A null name or an empty callback is dropped silently; adding the same token and name twice
    // makes two entries, and each one is called.
    if (name == nullptr || !callback) return;
    auto entry = std::make_shared<Entry>();
    entry->token = token;
    entry->name = name;
    entry->callback = std::move(callback);
    std::lock_guard<std::mutex> lock(mutex_);
    // Appending keeps the order of adding, which post follows.
    entries_.push_back(std::move(entry));
}

void NotificationCenter::removeObserver(const void* token, const char* name) {
    // Removed entries are moved out so their call mutexes are taken only after mutex_ is released;
    // waiting on a running callback while holding mutex_ would deadlock if that callback posts,
    // adds or removes.
    std::vector<std::shared_ptr<Entry>> removed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end();) {
            // Tokens are compared by address only; a null name matches every name.
            if ((*it)->token == token && (name == nullptr || (*it)->name == name)) {
                removed.push_back(std::move(*it));
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& entry : removed) {
        // A callback that removes itself already holds this recursive mutex on the same thread, so
        // this does not block.
        std::lock_guard<std::recursive_mutex> lock(entry->callMutex);
        entry->alive = false;
    }
}

void NotificationCenter::post(const char* name, const void* sender, PlistView userInfo) {
    if (name == nullptr) return;
    // Callbacks run on this snapshot without mutex_, so they may add, remove or post; an observer
    // added during the post is not called by it.
    std::vector<std::shared_ptr<Entry>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : entries_) {
            if (entry->name == name) targets.push_back(entry);
        }
    }
    Notification n;
    n.name = name;
    n.sender = sender;
    n.userInfo = userInfo;
    for (auto& entry : targets) {
        std::lock_guard<std::recursive_mutex> lock(entry->callMutex);
        // Skips entries removed after the snapshot was taken.
        if (entry->alive) entry->callback(n);
    }
}

size_t NotificationCenter::observerCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

// An empty task is dropped.
void performOnMainThread(std::function<void()> task) {
    if (!task) return;
    TaskQueue* queue = current().mainQueue;
    if (queue != nullptr) {
        queue->async(std::move(task));
    } else {
        // With no main queue the task runs synchronously on the calling thread.
        task();
    }
}

}  // namespace orva::platform::foundation
