#include "mac-app/AppRuntime.h"

#include "platform/Platform.h"
#include "platform/clock/SimClock.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/dispatch/ThreadPoolQueue.h"
#include "platform/dispatch/TimelineQueue.h"
#include "platform/drivers/DriverRegistry.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/LogSink.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/midi/VirtualMidiServices.h"

#include <cerrno>
#include <cstring>

namespace orva::app {

void CountingQueue::async(std::function<void()> task) {
    active_.fetch_add(1);
    inner_.async([this, task = std::move(task)] {
        task();
        if (active_.fetch_sub(1) == 1 && onIdle_) onIdle_();
    });
}

AppRuntime::AppRuntime() = default;

AppRuntime::~AppRuntime() {
    // Let a running engine task end, then take the device down before the
    // services and the threads it uses.
    if (pool_) pool_->waitIdle();
    emulation_.reset();
    if (inputThread_) inputThread_->stop();
    services_.reset();
    if (wireLogFile_) std::fclose(wireLogFile_);
    if (logFile_) std::fclose(logFile_);
}

platform::Clock& AppRuntime::clock() {
    if (simClock_) return *simClock_;
    return *systemClock_;
}

bool AppRuntime::start(const AppOptions& options, const Config& config, std::string* error) {
    if (options.log) {
        logFile_ = std::fopen(options.log->c_str(), "a");
        if (logFile_ == nullptr) {
            *error = "cannot open the log file " + *options.log + ": " + std::strerror(errno);
            return false;
        }
    }
    if (options.wireLog) {
        wireLogFile_ = std::fopen(options.wireLog->c_str(), "w");
        if (wireLogFile_ == nullptr) {
            *error = "cannot open the wire log " + *options.wireLog + ": " + std::strerror(errno);
            return false;
        }
        wireLog_ = std::make_unique<WireLog>(wireLogFile_);
    }

    platform::Timeline* timeline = nullptr;
    if (config.simulatedTime) {
        simClock_ = std::make_unique<platform::SimClock>();
        timeline = simClock_.get();
    } else {
        systemClock_ = std::make_unique<platform::SystemClock>();
        inputThread_ = std::make_unique<platform::ThreadTimeline>(*systemClock_);
        timeline = inputThread_.get();
    }

    if (config.mainQueue) {
        mainQueue_ = config.mainQueue;
    } else if (config.simulatedTime) {
        ownMainQueue_ = std::make_unique<platform::TimelineQueue>(*simClock_, *simClock_);
        mainQueue_ = ownMainQueue_.get();
    } else {
        loopQueue_ = std::make_unique<platform::LoopQueue>();
        mainQueue_ = loopQueue_.get();
    }

    if (config.simulatedTime && config.workersOnTimeline) {
        timelineWorkers_ = std::make_unique<platform::TimelineQueue>(*simClock_, *simClock_);
        workers_ = std::make_unique<CountingQueue>(*timelineWorkers_);
    } else {
        pool_ = std::make_unique<platform::ThreadPoolQueue>(2);
        workers_ = std::make_unique<CountingQueue>(*pool_);
    }

    // MIDI notifications reach the client on the main thread.
    midi_ = std::make_unique<platform::midi::VirtualMidiServices>(clock(), *timeline, *mainQueue_);
    notifications_ = std::make_unique<platform::foundation::NotificationCenter>();
    log_ = std::make_unique<platform::foundation::StderrLogSink>("orva-updater", logFile_ ? logFile_ : stderr);
    bundle_ = std::make_unique<platform::foundation::Bundle>(options.bundle);
    drivers_ = std::make_unique<platform::drivers::InMemoryDriverRegistry>();

    if (options.emulate) {
        const auto model = emulatedModelNamed(*options.emulate);
        if (!model) {
            *error = "unknown device to emulate: " + *options.emulate;
            return false;
        }
        emulation_ = std::make_unique<Emulation>(*model, *midi_, clock(), *timeline, wireLog_.get());
    }

    services_.emplace(platform::Platform{&clock(), mainQueue_, workers_.get(), midi_.get(), notifications_.get(),
                                         log_.get(), bundle_.get(), drivers_.get()});
    return true;
}

} // namespace orva::app
