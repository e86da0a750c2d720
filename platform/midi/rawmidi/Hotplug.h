#pragma once
// When the raw MIDI backend looks at sysfs again. One rescan function is the
// single source of truth; this thread runs it
// - at once when asked (a node reported gone, a write failed),
// - about 100 ms after the device folder changed (inotify; while the folder
//   does not exist yet its parent is watched), so that a card that is still
//   being laid out is read once it is complete,
// - and every 300 ms in any case: inotify and udev events do not reach every
//   container.
// The rescan runs on this thread, never on the MIDI input thread, because
// reading sysfs allocates.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace orva::platform::midi::rawmidi {

class Hotplug {
public:
    static constexpr int kDebounceMs = 100;
    static constexpr int kPeriodMs = 300;

    // rescan runs on the hot-plug thread.
    Hotplug(std::string devDir, std::function<void()> rescan);
    // Stops the thread through its eventfd and joins it; without an eventfd
    // the thread sees the stop within one period.
    ~Hotplug();
    Hotplug(const Hotplug&) = delete;
    Hotplug& operator=(const Hotplug&) = delete;

    // Asks for a rescan as soon as possible. Any thread; never blocks.
    void rescanNow();

private:
    void loop();
    void watch();

    std::string devDir_;
    std::function<void()> rescan_;
    std::atomic<bool> stopping_{false};
    int wakeFd_ = -1;
    int inotifyFd_ = -1;
    int dirWatch_ = -1;
    int parentWatch_ = -1;
    std::thread thread_;
};

}  // namespace orva::platform::midi::rawmidi
