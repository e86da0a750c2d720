#pragma once
// What a run costs the process: CPU time of the whole process, of one thread
// and of a timeline's thread, the peak resident memory, and what 1 ms polling
// alone costs on this machine.
#include "platform/clock/ThreadTimeline.h"

#include <functional>
#include <thread>

namespace orva::bench {

double CpuSeconds();
// CPU time of a timeline's own thread, read there.
double TimelineCpuSeconds(platform::ThreadTimeline& timeline);
// CPU time of a thread, read from outside; 0 when it cannot be read.
double ThreadCpuSeconds(std::thread& thread);

// CPU shares of one update: the whole process, and the process without the
// device thread (the emulated device and the link, which a real device runs on
// its own processor).
// The device thread is a timeline's or a plain thread.
class CpuWindow {
public:
    explicit CpuWindow(platform::ThreadTimeline& deviceThread);
    explicit CpuWindow(std::thread& deviceThread);
    void end(double wallSeconds, double* processShare, double* hostShare);

private:
    void begin();

    std::function<double()> deviceSeconds_;
    double device0_ = 0;
    double process0_ = 0;
};

long PeakResidentKiB();

// A thread that does nothing but sleep 1 ms at a time, on the system clock,
// for 3 s: its CPU share. Every wait of the sequences polls like this, so no
// update can use less CPU than this share.
double PollingBaselineShare();

}  // namespace orva::bench
