#include "mac-app/ApplicationMain.h"

#include "mac-app/AppOptions.h"
#include "mac-app/terminal/TerminalFront.h"
#if ORVA_HAVE_QT
#include "mac-app/qt/QtFront.h"
#endif

namespace orva::app {

int OrvaApplicationMain(int argc, char** argv) {
    AppOptions options;
    if (const auto status = parseOptions(argc, argv, &options)) return *status;
#if ORVA_HAVE_QT
    if (!options.terminal && !options.simulatedTime && displayAvailable()) {
        return qt::runWindowFront(argc, argv, options);
    }
#endif
    return terminal::runTerminalFront(options);
}

} // namespace orva::app
