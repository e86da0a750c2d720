#include "platform/process/StopSignals.h"

#include "Common/Update/stop/StopNotices.h"
#include "Common/Update/stop/StopPoint.h"
#include "platform/process/ProcessEnd.h"

#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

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
    // Taken before the ports close: how the device is left.
    const std::string notice = stop::StoppedNotice(program);
    if (StopActions* actions = g_Actions.load()) {
        actions->closePorts();
        actions->restoreTerminal(true);
    }
    WriteError(notice);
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
                WriteError(stop::FirstInterruptWarning(program, kSecondInterruptSeconds));
                continue;
            }
        }
        Stop(program);
    }
}

}  // namespace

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

}  // namespace orva::platform::process
