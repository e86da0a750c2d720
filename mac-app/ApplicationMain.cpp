/*
 * Starts the program: it readies the standard descriptors and the stop signals, makes closing the
 * MIDI ports the stop action, parses the options, then runs the device listing, the window front
 * or the terminal front.
 */
#include "mac-app/ApplicationMain.h"

#include "Common/Update/Midi.h"
#include "mac-app/AppOptions.h"
#include "mac-app/DeviceListing.h"
#include "mac-app/terminal/TerminalFront.h"
#if ORVA_HAVE_QT
#include "mac-app/qt/DisplayCheck.h"
#include "mac-app/qt/QtFront.h"
#endif
#include "platform/process/StandardDescriptors.h"
#include "platform/process/StopSignals.h"

#include <cstdio>
#include <string>

namespace orva::app {

namespace {

// A stopped run leaves the device's port pair closed, whatever the front.
class ClosePorts : public platform::process::StopActions {
public:
    void closePorts() override {
        update::StopMidiInput();
        update::StopMidiOutput();
    }
};

}  // namespace

int OrvaApplicationMain(int argc, char** argv) {
    platform::process::OpenClosedStandardDescriptors();
    platform::process::StartStopSignals("orva-updater");
    // Static, so the stop action registered next outlives this function.
    static ClosePorts closePorts;
    platform::process::SetStopActions(&closePorts);
    AppOptions options;
    // A status here comes from --help or a usage error, and ends the run before any front starts.
    if (const auto status = parseOptions(argc, argv, &options)) return *status;
    if (options.listDevices) return listDevices(options);
#if ORVA_HAVE_QT
    // Progress for scripts comes from the terminal front only.
    if (!options.terminal && !options.simulatedTime && !options.progress && displayAvailable()) {
        const std::string unreachable = qt::unreachableDisplay();
        // A non-empty text says why the display cannot be used, and the terminal front then runs
        // instead.
        if (unreachable.empty()) return qt::runWindowFront(argc, argv, options);
        std::fprintf(stderr, "orva-updater: %s; running in the terminal\n", unreachable.c_str());
    }
#endif
    return terminal::runTerminalFront(options);
}

}  // namespace orva::app
