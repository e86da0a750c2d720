#pragma once
// The controls the window controller drives, as small interfaces of our own.
// The window (Qt), the terminal front and the headless models used by the
// controller tests each implement them. Every call happens on the main thread.
#include <memory>
#include <string>
#include <vector>

namespace orva::app {

enum class TextColor { Black, Red };

class TextField {
public:
    virtual ~TextField() = default;
    virtual void setStringValue(const std::string& text) = 0;
    virtual std::string stringValue() const = 0;
    virtual void setTextColor(TextColor color) = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void setHidden(bool hidden) = 0;
};

class Button {
public:
    virtual ~Button() = default;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setEnabled(bool enabled) = 0;
    virtual void setHidden(bool hidden) = 0;
};

// A determinate bar (value between min and max) or a spinning wait indicator.
class ProgressIndicator {
public:
    virtual ~ProgressIndicator() = default;
    virtual void setIndeterminate(bool indeterminate) = 0;
    virtual void setMinValue(double value) = 0;
    virtual void setMaxValue(double value) = 0;
    virtual void setDoubleValue(double value) = 0;
    virtual void setHidden(bool hidden) = 0;
    virtual void startAnimation() = 0;
    virtual void stopAnimation() = 0;
};

class MenuItem {
public:
    virtual ~MenuItem() = default;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setHidden(bool hidden) = 0;
    // Replaces what the item draws with an empty view of no size: the item
    // takes no room and shows nothing, while its key equivalent stays in force.
    virtual void setEmptyView() = 0;
};

class Window {
public:
    virtual ~Window() = default;
    virtual void setTitle(const std::string& title) = 0;
};

// The answers of a resource query about a file URL.
enum class ResourceQuery { Failed, No, Yes };

class OpenPanel;

// Decides, for each entry the panel shows, whether it may be selected.
class OpenPanelDelegate {
public:
    virtual ~OpenPanelDelegate() = default;
    virtual bool panelShouldEnableURL(OpenPanel& panel, const std::string& path) = 0;
};

// A modal file chooser.
class OpenPanel {
public:
    enum class Response { Cancel = 0, OK = 1 };
    virtual ~OpenPanel() = default;
    virtual void setCanChooseFiles(bool yes) = 0;
    virtual void setCanChooseDirectories(bool yes) = 0;
    virtual void setAllowsMultipleSelection(bool yes) = 0;
    virtual void setDelegate(OpenPanelDelegate* delegate) = 0;
    // Returns when the user dismisses the panel.
    virtual Response runModal() = 0;
    // Paths of the chosen entries, after runModal answered OK.
    virtual std::vector<std::string> URLs() const = 0;
    // Resource values of a file URL; either query can fail.
    virtual ResourceQuery isDirectory(const std::string& path) = 0;
    virtual ResourceQuery isPackage(const std::string& path) = 0;
};

// The application object as the controller sees it.
class Application {
public:
    virtual ~Application() = default;
    // Ends the application (the main loop stops; nothing is torn down).
    virtual void terminate() = 0;
    // Creates an open panel with its defaults.
    virtual std::unique_ptr<OpenPanel> openPanel() = 0;
};

}  // namespace orva::app
