// q5-programmer: the Q5 Programmer with its boxes and progress in a terminal.
// Its MIDI ports are the kernel's raw MIDI devices; --emulate gives virtual
// ports with an emulated Q5 behind them instead.
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedWinMMDevice.h"
#include "orva/InstallLayout.h"
#include "orva/Version.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/dispatch/TimelineQueue.h"
#include "platform/foundation/LogSink.h"
#include "platform/midi/rawmidi/SysfsScan.h"
#include "platform/midi/stream/WireLog.h"
#include "platform/process/ExitStatus.h"
#include "platform/process/LogFile.h"
#include "platform/process/ProcessEnd.h"
#include "platform/process/StandardDescriptors.h"
#include "platform/process/StopSignals.h"
#include "platform/process/TerminalText.h"
#include "platform/win32ui/TerminalUserInterface.h"
#include "platform/winmm/VirtualWinMM.h"
#include "windows-programmer/Programmer.h"
#include "windows-programmer/ProgressJsonEvents.h"
#include "windows-programmer/RawMidiPorts.h"
#include "windows-programmer/resource.h"

#include <CLI/CLI.hpp>

#include <unistd.h>
#include <atomic>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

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
                fs::file_type::not_found &&
            !error) {
            return (candidate / name).lexically_normal().string();
        }
    }
    return program;
}

// What the terminal front undoes when the process is stopped. The ports are
// the program thread's own (it may be inside a wait on them); the end of the
// process closes them.
class TerminalStop final : public orva::platform::process::StopActions {
public:
    void restoreTerminal(bool) override {
        if (auto* ui = ui_.load()) ui->restoreTerminal();
    }
    std::atomic<orva::platform::win32ui::TerminalUserInterface*> ui_{nullptr};
};

}  // namespace

int main(int argc, char** argv) {
    namespace process = orva::platform::process;
    process::OpenClosedStandardDescriptors();
    process::StartStopSignals("q5-programmer");
    static TerminalStop stopActions;
    process::SetStopActions(&stopActions);

    CLI::App app{"Q5 Programmer: updates the firmware of an Orva Q5 from OrvaQ5.bvu beside the program",
                 "q5-programmer"};
    bool yes = false;
    bool emulate = false;
    std::string wireLogPath;
    std::string logPath;
    std::string deviceSelector;
    app.set_version_flag("--version", std::string("q5-programmer ") + orva::kVersion);
    app.add_flag("--yes", yes, "Answer OK and Yes to every box");
    auto* emulateFlag = app.add_flag("--emulate", emulate, "Attach an emulated Q5 (ports named \"ORVA:Q5\")");
    app.add_option("--device", deviceSelector,
                   "See only the device of this USB serial number, USB port path (e.g. 1-2.4) or unique ID "
                   "(decimal, or hexadecimal with 0x)")
        ->type_name("WHICH")
        ->excludes(emulateFlag);
    std::string progress;
    app.add_option("--progress", progress,
                   "json: one JSON object per line on standard output for every event; the boxes and the progress "
                   "then go to standard error")
        ->check(CLI::IsMember({"json"}));
    app.add_option("--wire-log", wireLogPath, "Append every message sent and received to FILE in hex")
        ->type_name("FILE");
    app.add_option("--log", logPath,
                   "Write the MIDI ports' diagnostic lines to FILE (appended), or with - to standard error, instead "
                   "of the system's log (journalctl -t q5-programmer shows them there)")
        ->type_name("FILE");
    app.footer(
        "Exit status: 1 when the firmware was updated, or the update was declined at the version question; "
        "0 when it failed or was cancelled; 2 for wrong options or a log that cannot be used; 3 when "
        "stopped by Ctrl-C, SIGTERM or SIGHUP.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        return app.exit(error) == 0 ? 0 : process::kExitUsage;
    }

    // The path the program reports as its own: the folder where its image lies.
    const std::string modulePath = ImageFolderModulePath(OwnPath(argv[0]));
    // Neither log may be the image nor anything else beside the program, nor a
    // MIDI port's device node, nor the other log.
    const std::string folder = modulePath.substr(0, modulePath.find_last_of('/') + 1);
    std::vector<std::string> keep = {folder.empty() ? "." : folder,
                                     orva::platform::midi::rawmidi::Roots::fromEnvironment().dev};
    auto openLog = [&](const std::string& path, const char* what) -> std::FILE* {
        std::string error;
        std::FILE* file = process::OpenLogFile({path, what, "q5-programmer", keep}, &error);
        if (file == nullptr) std::fprintf(stderr, "q5-programmer: %s\n", error.c_str());
        keep.push_back(path);
        return file;
    };
    std::FILE* logFile = nullptr;
    if (!logPath.empty() && logPath != "-") {
        logFile = openLog(logPath, "log");
        if (logFile == nullptr) return process::kExitUsage;
    }
    std::FILE* wireLog = nullptr;
    if (!wireLogPath.empty()) {
        wireLog = openLog(wireLogPath, "wire log");
        if (wireLog == nullptr) return process::kExitUsage;
    }

    orva::platform::SystemClock clock;
    orva::platform::ThreadTimeline inputThread(clock);
    std::unique_ptr<orva::emu::EmulatedDevice> device;
    if (emulate) {
        device =
            std::make_unique<orva::emu::EmulatedDevice>(orva::emu::Protocol::Standard, orva::emu::Identity{}, clock);
        orva::emu::Timing timing;
        timing.replyLatencyUs = 500;
        device->setTiming(timing);
    }
    {
        orva::platform::winmm::VirtualWinMM virtualPorts(clock, inputThread);
        std::unique_ptr<orva::emu::EmulatedWinMMDevice> attached;
        if (device) attached = std::make_unique<orva::emu::EmulatedWinMMDevice>(virtualPorts, *device);
        std::unique_ptr<orva::platform::midi::WireLog> wire;
        if (wireLog != nullptr) {
            wire = std::make_unique<orva::platform::midi::WireLog>(wireLog);
            virtualPorts.setWireLog(&orva::platform::midi::WireLog::Tap, wire.get());
            process::AtProcessEnd(&orva::platform::midi::WireLog::Close, wire.get());
        }
        orva::platform::TimelineQueue notifications(clock, inputThread);
        // Why a port could not be opened is for the person, on the screen and
        // in the JSON, once those are there.
        std::function<void(const std::string&)> tellPerson;
        std::unique_ptr<orva::platform::foundation::LogSink> log;
        // The system log's lines, the wire log's last run, then their files.
        const auto closeLogs = [&] {
            log.reset();
            if (wire) {
                process::CancelAtProcessEnd(&orva::platform::midi::WireLog::Close, wire.get());
                wire->close();
            }
            if (wireLog != nullptr) std::fclose(wireLog);
            if (logFile != nullptr) std::fclose(logFile);
        };
        std::unique_ptr<orva::programmer::RawMidiPorts> rawPorts;
        if (!emulate) {
            // The ports' lines go to the log; those that say why a port cannot be
            // used are the person's too.
            if (logPath.empty()) {
                log = std::make_unique<orva::platform::foundation::SystemLogSink>(
                    "q5-programmer", orva::platform::foundation::SystemLogSink::socketPathFromEnvironment());
            } else {
                log = std::make_unique<orva::platform::foundation::StderrLogSink>(
                    "q5-programmer", logFile != nullptr ? logFile : stderr);
            }
            const bool logIsStderr = logPath == "-";
            std::string error;
            rawPorts = orva::programmer::RawMidiPorts::create(
                clock, notifications, deviceSelector, wire.get(),
                [&log, logIsStderr](const std::string& line) {
                    log->writeLine(line.c_str());
                    if (!logIsStderr && line.rfind("Raw MIDI: passed over", 0) != 0) {
                        std::fprintf(stderr, "q5-programmer: %s\n", line.c_str());
                    }
                },
                [&tellPerson](const std::string& sentence) {
                    if (tellPerson) tellPerson(sentence);
                },
                &error);
            if (!rawPorts) {
                std::fprintf(stderr, "q5-programmer: %s\n", error.c_str());
                inputThread.stop();
                closeLogs();
                return 0;
            }
            const std::string unmatched = rawPorts->unmatchedSelection();
            if (!unmatched.empty()) std::fprintf(stderr, "q5-programmer: %s\n", unmatched.c_str());
        }
        orva::platform::winmm::WinMM& midi = rawPorts ? rawPorts->winmm() : virtualPorts;

        orva::platform::win32ui::TerminalUserInterface::Options options;
        options.answerYes = yes;
        options.out = progress.empty() ? stdout : stderr;
        options.redrawInPlace = isatty(fileno(options.out)) != 0;
        options.moduleFileName = modulePath;
        options.strings[IDS_APP_TITLE] = Q5_APP_TITLE_TEXT;
        orva::platform::win32ui::TerminalUserInterface ui(options);
        stopActions.ui_.store(&ui);

        orva::progress::ProgressJson json(stdout, [&clock] { return clock.nowUs() / 1000; });
        orva::programmer::ProgressJsonEvents events(json);
        const bool reportJson = !progress.empty();
        tellPerson = [&](const std::string& sentence) {
            const std::string visible = orva::platform::process::VisibleText(sentence, false);
            std::fprintf(options.out, "q5-programmer: %s\n", visible.c_str());
            std::fflush(options.out);
            if (reportJson) json.status(sentence);
        };
        const orva::programmer::ServicesScope services({&midi, &ui, reportJson ? &events : nullptr});
        const int exitCode = orva::programmer::ProgrammerMain(0);
        if (reportJson) events.result(exitCode);
        stopActions.ui_.store(nullptr);
        rawPorts.reset();
        tellPerson = nullptr;
        inputThread.stop();
        closeLogs();
        return exitCode;
    }
}
