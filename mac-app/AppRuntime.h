#pragma once
// The platform services that orva-updater runs on, chosen at start-up and set
// into platform::current(): a clock (the system's, or simulated), the MIDI input
// thread, the main and worker queues, the MIDI services (the kernel's raw MIDI
// devices, or the in-process ones with the emulated device of --emulate; seen
// through --device and the wire log when asked for), the notification center,
// the system log, the bundle and the driver registry.
#include "Common/Update/ServicesScope.h"
#include "mac-app/AppOptions.h"
#include "mac-app/Emulation.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/TaskQueue.h"
#include "platform/midi/MidiStack.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orva::platform {
class LoopQueue;
class SimClock;
class SystemClock;
class ThreadTimeline;
class ThreadPoolQueue;
namespace foundation {
class Bundle;
class LogSink;
class NotificationCenter;
}
namespace drivers {
class InMemoryDriverRegistry;
}
namespace midi {
class DeviceFilterServices;
class Services;
class VirtualMidiServices;
class WireLog;
class WireLogServices;
namespace rawmidi {
class RawMidiServices;
}
}  // namespace midi
}  // namespace orva::platform

namespace orva::app {

// A queue that knows how many of its tasks are queued or running, and calls
// back (on the thread that ran the task) each time the count drops to zero.
class CountingQueue final : public platform::TaskQueue {
public:
    explicit CountingQueue(platform::TaskQueue& inner) : inner_(inner) {}
    void async(std::function<void()> task) override;
    int active() const { return active_.load(); }
    void setOnIdle(std::function<void()> callback) { onIdle_ = std::move(callback); }

private:
    platform::TaskQueue& inner_;
    std::atomic<int> active_{0};
    std::function<void()> onIdle_;
};

class AppRuntime {
public:
    struct Config {
        bool simulatedTime = false;
        // The main queue of a front with an event loop of its own (the window);
        // null: the runtime makes one (a loop queue, or on simulated time a
        // timeline queue).
        platform::TaskQueue* mainQueue = nullptr;
        // Worker tasks on the simulated timeline (single-threaded) instead of a
        // thread pool; only with simulatedTime.
        bool workersOnTimeline = false;
    };

    AppRuntime();
    ~AppRuntime();

    // Builds the services and sets them into platform::current(). False, with
    // a message, when a file named by the options cannot be opened.
    bool start(const AppOptions& options, const Config& config, std::string* error);

    platform::Clock& clock();
    platform::TaskQueue& mainQueue() { return *mainQueue_; }
    CountingQueue& workers() { return *workers_; }
    platform::SimClock* simClock() { return simClock_.get(); }
    // The loop queue that the runtime made for the main thread, if any.
    platform::LoopQueue* loopQueue() { return loopQueue_.get(); }
    Emulation* emulation() { return emulation_.get(); }
    // The raw MIDI backend, when the program runs on the system's devices.
    platform::midi::rawmidi::RawMidiServices* rawMidi() { return midiStack_ ? midiStack_->rawMidi() : nullptr; }

private:
    // A line on standard error when --device names no device present.
    void reportUnmatchedDevice();

    std::unique_ptr<platform::SystemClock> systemClock_;
    std::unique_ptr<platform::SimClock> simClock_;
    std::unique_ptr<platform::ThreadTimeline> inputThread_;
    std::unique_ptr<platform::LoopQueue> loopQueue_;
    std::unique_ptr<platform::TaskQueue> ownMainQueue_;
    platform::TaskQueue* mainQueue_ = nullptr;
    std::unique_ptr<platform::ThreadPoolQueue> pool_;
    std::unique_ptr<platform::TaskQueue> timelineWorkers_;
    std::unique_ptr<CountingQueue> workers_;
    // Both notify on the main queue.
    std::unique_ptr<platform::midi::VirtualMidiServices> virtualMidi_;
    std::unique_ptr<platform::midi::MidiStack> midiStack_;
    std::unique_ptr<platform::foundation::NotificationCenter> notifications_;
    std::FILE* logFile_ = nullptr;
    std::unique_ptr<platform::foundation::LogSink> log_;
    std::unique_ptr<platform::foundation::Bundle> bundle_;
    std::unique_ptr<platform::drivers::InMemoryDriverRegistry> drivers_;
    std::FILE* wireLogFile_ = nullptr;
    std::unique_ptr<platform::midi::WireLog> wireLog_;
    std::unique_ptr<Emulation> emulation_;
    std::optional<update::ServicesScope> services_;
};

}  // namespace orva::app
