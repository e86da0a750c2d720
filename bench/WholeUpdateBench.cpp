// Whole updates on the system clock against the emulated device, under three
// link models, next to the floor that no correct implementation of the same
// sequences can beat (WholeUpdateSupport.h says how it adds up).
//
// Runs orva-updater's engine (search, connect, upgrade) for a standard and a
// TL8 device, and the programmer's ProgramFirmware, each on real threads: the
// caller is the worker, a timeline thread is the MIDI input thread and a loop
// thread is the main thread. Between host and device sits a link that carries
// the host's bytes at the link's speed before the device sees them; the device
// itself models its reply latency, its flash times and the way back. The real
// path ("orva-updater, standard, raw MIDI") runs the standard update through the
// kernel's interface against orva-device's loop on a pseudo-terminal.
//
// It prints, per run: measured time, floor, their ratio, and the CPU time of
// the process as a share of the wall time; at the end the peak resident memory.
//
//   whole_update_bench [--quick] [--verbose] [--only standard|raw|tl8|programmer]
//                      [--link none|usb|din] [--repeat N] [--no-baseline]
//                      [--flash-write-us N] [--timer-slack-us N]
#include "Common/Update/protocol/Protocol.h"
#include "bench/ProcessFigures.h"
#include "bench/ProgrammerRun.h"
#include "bench/RawMidiUpdaterRun.h"
#include "bench/UpdaterRun.h"
#include "bench/WholeUpdateSupport.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    using namespace orva::bench;
    namespace proto = orva::protocol;
    bool quick = false;
    int repeat = 1;
    bool baseline = true;
    std::string only;
    std::string linkName;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--link" && i + 1 < argc) {
            linkName = argv[++i];
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--flash-write-us" && i + 1 < argc) {
            gFlashWriteUs = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--no-baseline") {
            baseline = false;
        } else if (a == "--verbose") {
            gVerbose = true;
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--timer-slack-us" && i + 1 < argc) {
            // How late the kernel may end a sleep (default 50 us): every 1 ms
            // sleep of the sequences overshoots by about that much.
            const unsigned long slackNs = std::strtoul(argv[++i], nullptr, 10) * 1000;
            prctl(PR_SET_TIMERSLACK, slackNs == 0 ? 1 : slackNs, 0, 0, 0);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--verbose] [--only standard|raw|tl8|programmer] [--link none|usb|din] "
                         "[--repeat N] [--no-baseline] [--flash-write-us N] [--timer-slack-us N]\n",
                         argv[0]);
            return 2;
        }
    }
    const size_t standardFull = proto::kStandardImageSize;                  // 122880
    const size_t tl8Full = proto::kTl8AddressLimit + proto::kTl8BlockSize;  // 0x70040: 7169 blocks
    const size_t dinImage = 16 * 1024;
    const size_t quickImage = 8 * 1024;

    std::printf("whole updates on the system clock; device erase %.0f ms, flash write %.3f ms per block\n",
                kEraseUs / 1000.0, static_cast<double>(gFlashWriteUs) / 1000.0);
    int failures = 0;
    // Each configuration `repeat` times; with more than one, a last line gives
    // the medians (this machine's timers are noisy from one run to the next).
    auto run = [&](auto&& once) {
        std::vector<Result> results;
        for (int i = 0; i < repeat; ++i) {
            results.push_back(once());
            Print(results.back());
            failures += results.back().ok ? 0 : 1;
        }
        if (results.size() > 1) PrintMedians(results);
    };
    for (const LinkModel* link : {&kNoLatency, &kUsbFullSpeed, &kDin}) {
        const bool din = link == &kDin;
        if (!linkName.empty() && linkName != link->option) continue;
        const size_t standardSize = quick ? quickImage : din ? dinImage : standardFull;
        const size_t tl8Size = quick ? quickImage : din ? dinImage : tl8Full;
        if (only.empty() || only == "standard") {
            run([&] { return RunUpdater(orva::emu::Protocol::Standard, *link, standardSize); });
        }
        if ((only.empty() || only == "raw") && link == &kNoLatency) {
            run([&] { return RunUpdaterRaw(*link, standardSize); });
        }
        if (only.empty() || only == "tl8") run([&] { return RunUpdater(orva::emu::Protocol::TL8, *link, tl8Size); });
        if (only.empty() || only == "programmer") run([&] { return RunProgrammer(*link, standardSize); });
    }
    if (baseline) {
        std::printf("a thread doing nothing but 1 ms sleeps on the system clock for 3 s: cpu %.2f %%\n",
                    100.0 * PollingBaselineShare());
    }
    std::printf("peak resident memory of the process: %ld KiB\n", PeakResidentKiB());
    return failures == 0 ? 0 : 1;
}
