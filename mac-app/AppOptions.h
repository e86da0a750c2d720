#pragma once
// The command line of orva-updater.
#include <optional>
#include <string>

namespace orva::app {

struct AppOptions {
    bool terminal = false;                    // the terminal front, also with a display
    bool yes = false;                         // press Connect and the update button when enabled
    std::optional<std::string> emulate;       // "standard" or "tl8"
    std::string bundle;                       // the resource folder
    std::optional<std::string> wireLog;       // file for the wire log
    std::optional<std::string> serviceImage;  // image chosen as the service-mode browse would
    std::optional<std::string> log;           // file for the system log ("-": standard error; default the system's log)
    bool simulatedTime = false;               // the emulated device and every wait on simulated time
    bool traceUi = false;                     // the terminal prints every change of every control
    std::optional<std::string> progress;      // "json": progress for scripts on standard output
    bool listDevices = false;                 // print the MIDI devices the system shows, then end
    std::optional<std::string> device;        // see only this device: serial, USB port path or unique ID
};

// The folder of resources: <program folder>/Resources when it is there, else
// the installed one (<prefix>/share/orva-updater beside <prefix>/bin).
std::string defaultBundlePath();

// Parses the command line. Returns an exit status when the program should end
// at once: 0 after --help, 2 after a usage error (written to standard error).
std::optional<int> parseOptions(int argc, char** argv, AppOptions* options);

// Whether a display is available for the window.
bool displayAvailable();

}  // namespace orva::app

namespace orva::app {

// Ends the process at once with the status, after flushing every output
// stream. Nothing is torn down: an engine task still running (the window was
// closed during an update) is not waited for.
[[noreturn]] void endProcess(int status);

}  // namespace orva::app
