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
#include "orva/InstallLayout.h"
#include "orva/Version.h"

#include <CLI/CLI.hpp>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

std::string OwnPath(const char* argv0) {
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return argv0;
    path[n] = '\0';
    return path;
}

// The path the program reports as its own, so that the image it reads from
// its folder is found: beside the program, as on Windows, or else where an
// installation puts it. With no image anywhere, the program's real path.
std::string ImageFolderModulePath(const std::string& program) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(program).parent_path();
    const fs::path name = fs::path(program).filename();
    const fs::path installed = folder / orva::kDataFolderFromPrograms;
    for (const fs::path& candidate : {folder, installed, installed / ".." / "q5-programmer"}) {
        std::error_code error;
        // Any file of that name counts: the program itself tells what is wrong with it.
        if (fs::symlink_status(candidate / orva::programmer::kImageFileName, error).type() !=
            fs::file_type::not_found && !error) {
            return (candidate / name).lexically_normal().string();
        }
    }
    return program;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Q5 Programmer: updates the firmware of an Orva Q5 from OrvaQ5.bvu beside the program",
                 "q5-programmer"};
    bool yes = false;
    bool emulate = false;
    std::string wireLogPath;
    app.set_version_flag("--version", std::string("q5-programmer ") + orva::kVersion);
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
        options.moduleFileName = ImageFolderModulePath(OwnPath(argv[0]));
        options.strings[IDS_APP_TITLE] = Q5_APP_TITLE_TEXT;
        orva::platform::win32ui::TerminalUserInterface ui(options);

        auto& services = orva::programmer::Services();
        services.midi = &midi;
        services.ui = &ui;
        const int exitCode = orva::programmer::ProgrammerMain(0);
        inputThread.stop();
        services = {};
        if (wireLog != nullptr) std::fclose(wireLog);
        return exitCode;
    }
}
