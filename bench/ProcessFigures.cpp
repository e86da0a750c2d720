/*
 * Measures CPU and memory for benchmarks. getrusage gives the process's CPU time, and the device
 * thread's CPU time is read on that thread or through its pthread CPU clock. /proc gives peak
 * resident memory, and a bare 1 ms sleep loop gives a polling baseline. CpuWindow reads process
 * and device figures at construction and again in end(), then divides the differences by the wall
 * time.
 */
#include "bench/ProcessFigures.h"

#include "platform/clock/SystemClock.h"

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace orva::bench {

namespace {

double Seconds(const timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9; }

}  // namespace

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // User and system parts are summed separately: 1 s 600000 µs plus 0 s 700000 µs gives 1 + 1.3
    // = 2.3 s.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double TimelineCpuSeconds(platform::ThreadTimeline& timeline) {
    struct Read {
        std::atomic<bool> done{false};
        double seconds = 0;
    } read;
    // CLOCK_THREAD_CPUTIME_ID measures whichever thread calls it, so the read runs inside the
    // posted callback. The wait loop keeps the stack-held Read alive until done is set.
    timeline.postAt(
        0,
        [](void* context, uint64_t) {
            auto* r = static_cast<Read*>(context);
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            r->seconds = Seconds(ts);
            r->done.store(true);
        },
        &read, 0);
    while (!read.done.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return read.seconds;
}

double ThreadCpuSeconds(std::thread& thread) {
    clockid_t id{};
    timespec ts{};
    // If either call fails, the result is 0.
    if (pthread_getcpuclockid(thread.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return Seconds(ts);
}

CpuWindow::CpuWindow(platform::ThreadTimeline& deviceThread)
    : deviceSeconds_([&deviceThread] { return TimelineCpuSeconds(deviceThread); }) {
    begin();
}

CpuWindow::CpuWindow(std::thread& deviceThread)
    : deviceSeconds_([&deviceThread] { return ThreadCpuSeconds(deviceThread); }) {
    begin();
}

void CpuWindow::begin() {
    device0_ = deviceSeconds_();
    process0_ = CpuSeconds();
}

void CpuWindow::end(double wallSeconds, double* processShare, double* hostShare) {
    const double process = CpuSeconds() - process0_;
    // Host share leaves out the device thread: 0.5 s process and 0.2 s device over 10 s gives 0.05
    // and 0.03.
    const double device = deviceSeconds_() - device0_;
    *processShare = process / wallSeconds;
    *hostShare = (process - device) / wallSeconds;
}

long PeakResidentKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // strtol skips the spaces after the six-character label and stops at the kB unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

double PollingBaselineShare() {
    double share = 0;
    std::thread([&share] {
        platform::SystemClock clock;
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        const uint64_t start = clock.nowUs();
        uint64_t next = start;
        // Deadlines advance by 1 ms from start, not from each wake, so late wakes do not drift. A
        // late pass sleeps not at all.
        while (clock.nowUs() < start + 3'000'000) {
            next += 1000;
            const uint64_t now = clock.nowUs();
            if (now < next) clock.sleepUs(next - now);
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        // The loop thread's own CPU time divided by the wall time the loop took.
        share = (Seconds(b) - Seconds(a)) / (static_cast<double>(clock.nowUs() - start) / 1e6);
    }).join();
    return share;
}

}  // namespace orva::bench
