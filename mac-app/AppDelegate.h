#pragma once
// The application's delegate. The window's controller carries the logic; the
// delegate only answers that closing the last window ends the application.
namespace orva::app {

class Window;

class AppDelegate {
public:
    Window* window = nullptr;  // weak outlet; nothing uses it

    void applicationDidFinishLaunching() {}
    void applicationWillTerminate() {}
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }
};

}  // namespace orva::app
