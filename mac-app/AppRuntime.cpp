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
#include "platform/midi/WireLogServices.h"
#include "platform/midi/filter/DeviceFilterServices.h"
#include "platform/midi/rawmidi/RawMidiServices.h"
#include "platform/midi/stream/WireLog.h"
#include "platform/midi/virtual/VirtualMidiServices.h"
#include "platform/process/LogFile.h"
#include "platform/process/ProcessEnd.h"

#include <vector>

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
    // The backend's threads may log until it is gone.
    wireLogServices_.reset();
    deviceFilter_.reset();
    rawMidi_.reset();
    virtualMidi_.reset();
    if (wireLog_) {
        platform::process::CancelAtProcessEnd(&platform::midi::WireLog::Close, wireLog_.get());
        wireLog_->close();
    }
    if (wireLogFile_) std::fclose(wireLogFile_);
    if (logFile_) std::fclose(logFile_);
}

platform::Clock& AppRuntime::clock() {
    if (simClock_) return *simClock_;
    return *systemClock_;
}

void AppRuntime::reportUnmatchedDevice() {
    // The search that follows finds nothing and says so in the program's own
    // words; this line says why, with what the system does show.
    if (deviceFilter_->numberOfDevices() != 0) return;
    std::string present;
    for (const std::string& line : deviceFilter_->describeAll()) present += (present.empty() ? "" : "; ") + line;
    std::fprintf(stderr, "orva-updater: --device %s matches none of the MIDI devices present: %s\n",
                 deviceFilter_->selector().c_str(), present.empty() ? "none" : present.c_str());
}

bool AppRuntime::start(const AppOptions& options, const Config& config, std::string* error) {
    // Neither log may be a file that the run reads, nor the other log.
    std::vector<std::string> keep = {options.bundle};
    if (options.serviceImage) keep.push_back(*options.serviceImage);
    if (options.log) {
        logFile_ = platform::process::OpenLogFile({*options.log, "log", "orva-updater", keep}, error);
        if (logFile_ == nullptr) return false;
        keep.push_back(*options.log);
    }
    if (options.wireLog) {
        wireLogFile_ = platform::process::OpenLogFile({*options.wireLog, "wire log", "orva-updater", keep}, error);
        if (wireLogFile_ == nullptr) return false;
        wireLog_ = std::make_unique<platform::midi::WireLog>(wireLogFile_);
        platform::process::AtProcessEnd(&platform::midi::WireLog::Close, wireLog_.get());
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

    notifications_ = std::make_unique<platform::foundation::NotificationCenter>();
    log_ = std::make_unique<platform::foundation::StderrLogSink>("orva-updater", logFile_ ? logFile_ : stderr);

    // The one place where the MIDI backend is chosen. Its notifications reach
    // the client on the main thread.
    platform::midi::Services* midi = nullptr;
    if (options.emulate) {
        virtualMidi_ = std::make_unique<platform::midi::VirtualMidiServices>(clock(), *timeline, *mainQueue_);
        midi = virtualMidi_.get();
    } else {
        platform::foundation::LogSink* log = log_.get();
        rawMidi_ = platform::midi::rawmidi::RawMidiServices::create(
            platform::midi::rawmidi::Roots::fromEnvironment(), *mainQueue_,
            [log](const std::string& line) { log->writeLine(line.c_str()); });
        if (!rawMidi_) {
            *error = "cannot start the raw MIDI backend";
            return false;
        }
        midi = rawMidi_.get();
    }
    if (options.device) {
        deviceFilter_ = std::make_unique<platform::midi::DeviceFilterServices>(*midi, *options.device);
        midi = deviceFilter_.get();
    }
    if (wireLog_) {
        wireLogServices_ = std::make_unique<platform::midi::WireLogServices>(*midi, *wireLog_);
        midi = wireLogServices_.get();
    }
    bundle_ = std::make_unique<platform::foundation::Bundle>(options.bundle);
    drivers_ = std::make_unique<platform::drivers::InMemoryDriverRegistry>();

    if (options.emulate) {
        const auto model = emulatedModelNamed(*options.emulate);
        if (!model) {
            *error = "unknown device to emulate: " + *options.emulate;
            return false;
        }
        emulation_ = std::make_unique<Emulation>(*model, *virtualMidi_, clock(), *timeline);
    }

    services_.emplace(platform::Platform{&clock(), mainQueue_, workers_.get(), midi, notifications_.get(),
                                         log_.get(), bundle_.get(), drivers_.get()});
    // Once every device is in place, the emulated one included.
    if (deviceFilter_) reportUnmatchedDevice();
    return true;
}

} // namespace orva::app
