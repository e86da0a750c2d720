/*
 * Turns the updater's command line into AppOptions and supplies the defaults it relies on: where
 * the resource bundle lies and whether a display exists. parseOptions sets the bundle default
 * before any option is registered, lets CLI11 parse, then rejects combinations CLI11 cannot check
 * by itself. A returned status means the caller should end with it; an empty result means carry
 * on. endProcess ends the process after the registered end actions and a flush of every stdio
 * stream.
 */
#include "mac-app/AppOptions.h"

#include "orva/InstallLayout.h"
#include "orva/Version.h"
#include "platform/process/ExitStatus.h"
#include "platform/process/ProcessEnd.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace orva::app {

// Tries, in order, a Resources folder beside the running program and then the installed data
// folder. If neither is a directory, it still returns the folder beside the program.
std::string defaultBundlePath() {
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    // Without /proc/self/exe, falls back to a Resources folder relative to the current directory.
    if (error) return "Resources";
    const auto beside = program.parent_path() / "Resources";
    if (std::filesystem::is_directory(beside, error)) return beside.string();
    // An installed program finds its bundle where the installation put it.
    const auto installed = (program.parent_path() / kDataFolderFromPrograms).lexically_normal();
    if (std::filesystem::is_directory(installed, error)) return installed.string();
    return beside.string();
}

// A variable that is set but empty counts as no display, the same as an unset one.
bool displayAvailable() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// Returns nullopt when the application should go on. Otherwise it returns the exit status to end
// with: 0 after --help or --version, kExitUsage for any wrong option.
std::optional<int> parseOptions(int argc, char** argv, AppOptions* options) {
    CLI::App app{
        "Updates the firmware of an Orva USB-MIDI controller. Shows its window where a display is "
        "available and runs in the terminal elsewhere.",
        "orva-updater"};
    // Set before the option is added, so capture_default_str shows the found bundle as the default
    // in --help.
    options->bundle = defaultBundlePath();
    app.set_version_flag("--version", std::string("orva-updater ") + kVersion);

    app.add_flag("--terminal", options->terminal,
                 "Run in the terminal: show the window's title, device line, status texts and progress bar, and "
                 "offer each button at a prompt (chosen by itself when there is no display)");
    app.add_flag("-y,--yes", options->yes,
                 "Press Connect and the update button as soon as they are enabled (in the terminal also "
                 "\"Close\")");
    app.add_option("--emulate", options->emulate, "Attach the built-in emulated device: a standard or a TL8 controller")
        ->check(CLI::IsMember({"standard", "tl8"}));
    app.add_option("--bundle", options->bundle,
                   "Folder of the application's resources: orva.plist, Info.plist and the image files")
        ->check(CLI::ExistingDirectory)
        ->capture_default_str();
    app.add_option("--wire-log", options->wireLog,
                   "Write every MIDI message sent to and received from the device to FILE, in hex, one "
                   "per line, marked \"sent:\" or \"recv:\"")
        ->type_name("FILE");
    app.add_option("--service-image", options->serviceImage,
                   "Switch service mode on and choose this image file (.bvu) with the browse button, as a user "
                   "would in the window")
        ->type_name("FILE");
    app.add_option("--log", options->log,
                   "Write the diagnostic log to FILE (appended), or with - to standard error, instead of the "
                   "system's log (journalctl -t orva-updater shows it there)")
        ->type_name("FILE");
    app.add_flag("--simulated-time", options->simulatedTime,
                 "Run the emulated device and every wait on simulated time, in the terminal "
                 "(for tests)");
    app.add_flag("--trace-ui", options->traceUi,
                 "In the terminal, print every change of every control of the window instead of what a person "
                 "sees (for tests)");
    app.add_option("--progress", options->progress,
                   "json: one JSON object per line on standard output for every event (search, connection, "
                   "status texts, progress, result); the terminal's own output then goes to standard error")
        ->check(CLI::IsMember({"json"}));
    app.add_flag("--list-devices", options->listDevices,
                 "Print every MIDI device the system shows (name, vendor:product, unique ID, online or offline, "
                 "serial number, USB port path, ports) and whether orva.plist accepts it, then end; no device is "
                 "opened");
    app.add_option("--device", options->device,
                   "See only this device, named by its serial number, its USB port path (e.g. 1-2.4) or its unique "
                   "ID (decimal as --list-devices prints it, or hexadecimal with 0x as the log shows it); every "
                   "other device is ignored")
        ->type_name("WHICH");
    app.footer(
        "Exit status: 0 when the update succeeded, 1 when a search, connection or update failed or nothing could "
        "be done, 2 for wrong options, 3 when the application was ended before an update finished.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        // app.exit prints the help, the version or the error. It returns 0 only for the first two,
        // and that 0 is kept apart from a usage error.
        const int status = app.exit(error);
        return status == 0 ? 0 : platform::process::kExitUsage;
    }
    // --list-devices reads the system's real devices, so an emulated device would contradict it.
    if (options->listDevices && options->emulate) {
        std::fprintf(stderr,
                     "--list-devices lists the system's devices and cannot be used with --emulate\n"
                     "Run with --help for more information.\n");
        return platform::process::kExitUsage;
    }
    // An empty --device value is rejected here because it would name no device at all.
    if (options->device && options->device->empty()) {
        std::fprintf(stderr,
                     "--device needs a serial number, a USB port path or a unique ID\n"
                     "Run with --help for more information.\n");
        return platform::process::kExitUsage;
    }
    // Simulated time drives only the emulated device, so it is refused without one.
    if (options->simulatedTime && !options->emulate) {
        std::fprintf(stderr, "--simulated-time needs --emulate\nRun with --help for more information.\n");
        return platform::process::kExitUsage;
    }
    return std::nullopt;
}

}  // namespace orva::app

namespace orva::app {

// std::_Exit skips atexit handlers and static destructors. The end actions and the flush are
// therefore the only cleanup, and they must run first so that buffered output is not lost.
void endProcess(int status) {
    platform::process::RunProcessEndActions();
    std::fflush(nullptr);
    std::_Exit(status);
}

}  // namespace orva::app
