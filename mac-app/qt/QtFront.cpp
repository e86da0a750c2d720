/*
 * Runs the window front. It creates the Qt application with its desktop name and icon, starts the
 * runtime with a Qt main queue, then builds the front driver and the window on that queue. A
 * runtime that fails to start returns kExitUsage before any window exists; otherwise the event
 * loop runs and the process ends with the driver's exit status.
 */
#include "mac-app/qt/QtFront.h"

#include "mac-app/AppRuntime.h"
#include "mac-app/FrontDriver.h"
#include "mac-app/qt/AppIcon.h"
#include "mac-app/qt/UpdaterWindow.h"

#include <QApplication>

#include <cstdio>

namespace orva::app::qt {

int runWindowFront(int argc, char** argv, const AppOptions& options) {
    QApplication qtApplication(argc, argv);
    // The desktop entry of the same name gives the window its place in menus and task bars.
    QGuiApplication::setDesktopFileName(QStringLiteral("orva-updater"));
    QApplication::setWindowIcon(appIcon());
    QtMainQueue mainQueue;

    AppRuntime runtime;
    AppRuntime::Config config;
    config.mainQueue = &mainQueue;
    std::string error;
    if (!runtime.start(options, config, &error)) {
        std::fprintf(stderr, "orva-updater: %s\n", error.c_str());
        return kExitUsage;
    }

    DriverOptions driverOptions;
    driverOptions.yes = options.yes;
    driverOptions.serviceImage = options.serviceImage;
    FrontDriver driver(driverOptions, mainQueue, nullptr);
    UpdaterWindow window(&driver);
    // A --service-image that the driver rejects for this controller ends the process with
    // kExitUsage before the window is shown.
    if (!driver.serviceImageAcceptable(window.controller())) {
        std::fprintf(stderr, "orva-updater: --service-image %s: not an image file (.bvu) that can be chosen\n",
                     options.serviceImage->c_str());
        endProcess(kExitUsage);
    }
    window.appDelegate().applicationDidFinishLaunching();
    window.show();
    // With a service image, service mode is entered once, after the window is shown and before the
    // event loop runs.
    if (options.serviceImage) window.controller().serviceModeClicked();
    QApplication::exec();
    // Reached only after the event loop has quit, before the exit status is taken from the driver.
    window.appDelegate().applicationWillTerminate();
    endProcess(driver.exitStatus(window.controller(), false));
}

}  // namespace orva::app::qt
