#pragma once
// An application-wide notification center: observers register a callback for a
// name under a token of their own; a post is delivered synchronously, on the
// posting thread, to every observer of that name. Safe to use from any thread.
// Once removeObserver has returned, the removed callback is not running on
// another thread and will not be called again.
#include "platform/foundation/PropertyList.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orva::platform::foundation {

struct Notification {
    const char* name = "";
    const void* sender = nullptr;  // nil: no sender
    PlistView userInfo;            // absent: no user information
};

class NotificationCenter {
public:
    using Callback = std::function<void(const Notification&)>;

    NotificationCenter();
    ~NotificationCenter();

    // Observes `name` from any sender. One token may observe several names.
    void addObserver(const void* token, const char* name, Callback callback);
    // Stops the token's observation of `name` (nullptr: of every name).
    void removeObserver(const void* token, const char* name = nullptr);
    // Delivers to every current observer of the name, in the order they were added.
    void post(const char* name, const void* sender, PlistView userInfo);
    size_t observerCount() const;

private:
    struct Entry;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

// Runs the task on the main thread's queue (platform::current().mainQueue)
// without waiting for it; with no main queue set it runs at once.
void performOnMainThread(std::function<void()> task);

}  // namespace orva::platform::foundation
