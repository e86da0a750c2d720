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
#include "platform/midi/MidiStack.h"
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
    midiStack_.reset();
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
    const std::string unmatched = midiStack_->unmatchedSelection();
    if (!unmatched.empty()) std::fprintf(stderr, "orva-updater: %s\n", unmatched.c_str());
}

bool AppRuntime::start(const AppOptions& options, const Config& config, std::string* error) {
    // Neither log may be a file that the run reads or a device it opens, nor the other log.
    std::vector<std::string> keep = {options.bundle, platform::midi::rawmidi::Roots::fromEnvironment().dev};
    if (options.serviceImage) keep.push_back(*options.serviceImage);
    // "-" is standard error; without --log the lines go to the system's log.
    if (options.log && *options.log != "-") {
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
    if (options.log) {
        log_ = std::make_unique<platform::foundation::StderrLogSink>("orva-updater", logFile_ ? logFile_ : stderr);
    } else {
        log_ = std::make_unique<platform::foundation::SystemLogSink>(
            "orva-updater", platform::foundation::SystemLogSink::socketPathFromEnvironment());
    }

    // The one place where the MIDI backend is chosen. Its notifications reach
    // the client on the main thread.
    platform::midi::MidiStack::Options midiOptions;
    if (options.emulate) {
        virtualMidi_ = std::make_unique<platform::midi::VirtualMidiServices>(clock(), *timeline, *mainQueue_);
        midiOptions.backend = virtualMidi_.get();
    }
    platform::foundation::LogSink* log = log_.get();
    midiOptions.log = [log](const std::string& line) { log->writeLine(line.c_str()); };
    if (options.device) midiOptions.deviceSelector = *options.device;
    midiOptions.wireLog = wireLog_.get();
    midiStack_ = platform::midi::MidiStack::create(*mainQueue_, std::move(midiOptions), error);
    if (!midiStack_) return false;
    platform::midi::Services* midi = &midiStack_->services();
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

    services_.emplace(platform::Platform{&clock(), mainQueue_, workers_.get(), midi, notifications_.get(), log_.get(),
                                         bundle_.get(), drivers_.get()});
    // Once every device is in place, the emulated one included.
    reportUnmatchedDevice();
    return true;
}

}  // namespace orva::app
