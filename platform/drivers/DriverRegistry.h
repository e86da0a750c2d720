#pragma once
// Installed device drivers: where the bundle of a driver identifier lies and
// whether the driver is loaded.
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace orva::platform::drivers {

class DriverRegistry {
public:
    virtual ~DriverRegistry() = default;
    // Folder of the installed driver bundle, or nil when none is installed.
    virtual std::optional<std::string> bundlePath(const std::string& bundleIdentifier) = 0;
    // Whether the driver is loaded now.
    virtual bool isLoaded(const std::string& bundleIdentifier) = 0;
};

// A registry filled by its owner (tests). Empty at first: no driver is installed.
class InMemoryDriverRegistry final : public DriverRegistry {
public:
    void install(const std::string& bundleIdentifier, const std::string& bundlePath, bool loaded);
    void uninstall(const std::string& bundleIdentifier);
    void setLoaded(const std::string& bundleIdentifier, bool loaded);

    std::optional<std::string> bundlePath(const std::string& bundleIdentifier) override;
    bool isLoaded(const std::string& bundleIdentifier) override;

private:
    struct Driver {
        std::string path;
        bool loaded = false;
    };
    std::mutex mutex_;
    std::map<std::string, Driver> drivers_;
};

}  // namespace orva::platform::drivers
