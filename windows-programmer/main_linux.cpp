// q5-programmer: the Q5 Programmer with its boxes and progress in a terminal.
// Its MIDI ports are virtual; --emulate puts an emulated Q5 behind them.
#include "emulator/EmulatedDevice.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/win32ui/TerminalUserInterface.h"
#include "platform/winmm/VirtualWinMM.h"
#include "platform/winmm/WireLog.h"
#include "windows-programmer/Programmer.h"
#include "windows-programmer/resource.h"

#include <CLI/CLI.hpp>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

std::string OwnPath(const char* argv0) {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return argv0;
    path[n] = '\0';
    return path;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Q5 Programmer: updates the firmware of an Orva Q5 from OrvaQ5.bvu beside the program"};
    bool yes = false;
    bool emulate = false;
    std::string wireLogPath;
    app.add_flag("--yes", yes, "Answer OK and Yes to every box");
    app.add_flag("--emulate", emulate, "Attach an emulated Q5 (ports named \"ORVA:Q5\")");
    app.add_option("--wire-log", wireLogPath, "Write every message sent and received to FILE in hex")
        ->type_name("FILE");
    CLI11_PARSE(app, argc, argv);

    std::FILE* wireLog = nullptr;
    if (!wireLogPath.empty()) {
        wireLog = std::fopen(wireLogPath.c_str(), "w");
        if (wireLog == nullptr) {
            std::fprintf(stderr, "Cannot write the wire log %s\n", wireLogPath.c_str());
            return 0;
        }
    }

    orva::platform::SystemClock clock;
    orva::platform::ThreadTimeline inputThread(clock);
    std::unique_ptr<orva::emu::EmulatedDevice> device;
    if (emulate) {
        device = std::make_unique<orva::emu::EmulatedDevice>(orva::emu::Protocol::Standard,
                                                             orva::emu::Identity{}, clock);
        orva::emu::Timing timing;
        timing.replyLatencyUs = 500;
        device->setTiming(timing);
    }
    {
        orva::platform::winmm::VirtualWinMM midi(clock, inputThread);
        if (device) midi.attachDevice(*device);
        if (wireLog != nullptr) midi.setWireLog(&orva::platform::winmm::WriteWireLogLine, wireLog);

        orva::platform::win32ui::TerminalUserInterface::Options options;
        options.answerYes = yes;
        options.redrawInPlace = isatty(fileno(stdout)) != 0;
        options.moduleFileName = OwnPath(argv[0]);
        options.strings[IDS_APP_TITLE] = Q5_APP_TITLE_TEXT;
        orva::platform::win32ui::TerminalUserInterface ui(options);

        const orva::programmer::ServicesScope services({&midi, &ui});
        const int exitCode = orva::programmer::ProgrammerMain(0);
        inputThread.stop();
        if (wireLog != nullptr) std::fclose(wireLog);
        return exitCode;
    }
}
