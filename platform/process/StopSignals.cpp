#include "platform/process/StopSignals.h"

#include "Common/Update/stop/StopPoint.h"
#include "platform/process/ProcessEnd.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace orva::platform::process {

namespace {

std::atomic<StopActions*> g_Actions{nullptr};

// Straight to the descriptor: standard error's stream may be held by a
// thread that is blocked in a write.
void WriteError(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(2, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

[[noreturn]] void Stop(const std::string& program) {
    stop::HoldMessageBoundary();
    const bool writing = stop::DeviceBeingWritten::now();
    const bool restarting = stop::DeviceBeingWritten::restarting();
    if (StopActions* actions = g_Actions.load()) {
        actions->closePorts();
        actions->restoreTerminal(true);
    }
    if (writing) {
        WriteError(program + ": the update was stopped. The device is left in its bootloader; run " + program +
                   " again to update it.\n");
    } else if (restarting) {
        WriteError(program +
                   ": the update was stopped after the device was reset. The device is restarting; if it "
                   "does not start normally, run " +
                   program + " again.\n");
    } else {
        WriteError(program + ": stopped\n");
    }
    RunProcessEndActions();
    std::_Exit(kExitStopped);
}

void WaitForSignals(sigset_t set, std::string program) {
    pthread_setname_np(pthread_self(), "stop-signals");
    using Clock = std::chrono::steady_clock;
    bool warned = false;
    Clock::time_point warnedAt;
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) continue;
        if (signal == SIGINT && stop::DeviceBeingWritten::now()) {
            const auto now = Clock::now();
            if (!warned || now - warnedAt > std::chrono::seconds(kSecondInterruptSeconds)) {
                warned = true;
                warnedAt = now;
                if (StopActions* actions = g_Actions.load()) actions->restoreTerminal(false);
                WriteError(program +
                           ": an update is in progress. Stopping now leaves the device in its bootloader (a new "
                           "run recovers it).\nPress Ctrl-C again within " +
                           std::to_string(kSecondInterruptSeconds) + " seconds to stop.\n");
                continue;
            }
        }
        Stop(program);
    }
}

} // namespace

void StartStopSignals(const char* program) {
    // A reader that went away must not end an update: writes then fail instead.
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread(WaitForSignals, set, std::string(program)).detach();
}

void SetStopActions(StopActions* actions) { g_Actions.store(actions); }

} // namespace orva::platform::process
