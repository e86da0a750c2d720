/*
 * Keeps drivers in a map by bundle identifier under one mutex. install adds or replaces an entry,
 * and lookups of an identifier never installed give nullopt or false.
 */
#include "platform/drivers/DriverRegistry.h"

namespace orva::platform::drivers {

void InMemoryDriverRegistry::install(const std::string& bundleIdentifier, const std::string& path, bool loaded) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Installing an identifier again replaces its path and loaded flag.
    drivers_[bundleIdentifier] = Driver{path, loaded};
}

void InMemoryDriverRegistry::uninstall(const std::string& bundleIdentifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    drivers_.erase(bundleIdentifier);
}

void InMemoryDriverRegistry::setLoaded(const std::string& bundleIdentifier, bool loaded) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = drivers_.find(bundleIdentifier);
    // setLoaded on an identifier that is not installed does nothing; it never creates an entry.
    if (it != drivers_.end()) it->second.loaded = loaded;
}

std::optional<std::string> InMemoryDriverRegistry::bundlePath(const std::string& bundleIdentifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = drivers_.find(bundleIdentifier);
    if (it == drivers_.end()) return std::nullopt;
    return it->second.path;
}

bool InMemoryDriverRegistry::isLoaded(const std::string& bundleIdentifier) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = drivers_.find(bundleIdentifier);
    return it != drivers_.end() && it->second.loaded;
}

}  // namespace orva::platform::drivers
