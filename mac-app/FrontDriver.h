#pragma once
// Presses the window's buttons for the user of a front: as soon as Connect or
// the update button becomes enabled it either presses it (--yes) or asks at a
// prompt (terminal front); with a service image it presses the browse button
// first, so that the image is chosen as the service-mode browse would choose
// it. The driver sits between the controller and the real buttons: it passes
// every change on and watches the enabled flags.
#include "mac-app/OrvaUpdateController.h"
#include "mac-app/Outlets.h"
#include "platform/dispatch/TaskQueue.h"
#include "platform/process/ExitStatus.h"

#include <memory>
#include <optional>
#include <string>

namespace orva::app {

// Offers the user a button that has become pressable; how it is put is the
// front's own. `closes`: the button ends the application ("Close").
class Prompter {
public:
    virtual ~Prompter() = default;
    // True when the user pressed it, false when they declined.
    virtual bool ask(const std::string& buttonTitle, bool closes) = 0;
    // Tells the user that a button was pressed for them, because of `option`.
    virtual void pressed(const std::string& buttonTitle, bool closes, const char* option) = 0;
};

struct DriverOptions {
    bool yes = false;                         // press Connect and the update button when enabled
    bool pressClose = false;                  // with yes: also press "Close" (terminal front)
    std::optional<std::string> serviceImage;  // chosen through the browse button
};

// How a run ended, as an exit status.
enum ExitStatus : int {
    kExitUpdated = 0,                                    // the update succeeded
    kExitFailed = 1,                                     // a search, connection or update failure, or nothing to do
    kExitUsage = platform::process::kExitUsage,          // wrong options
    kExitEndedByUser = platform::process::kExitStopped,  // the user ended the application before an update finished
};

class FrontDriver {
public:
    // prompter may be null (the window: the user presses the buttons).
    FrontDriver(DriverOptions options, platform::TaskQueue& mainQueue, Prompter* prompter);
    ~FrontDriver();

    // Installs the watching buttons between the controller and the real ones,
    // and the application that hands out the service image's panel.
    void attach(OrvaUpdateController& controller, Button& connectButton, Button& updateButton, Button& browseButton,
                Application& application);

    // Whether the service image, if any, is a file that the browse button's
    // panel would let the user choose (the controller decides, as the panel's
    // delegate). Fronts refuse to start with one that is not.
    bool serviceImageAcceptable(OrvaUpdateController& controller) const;

    // Whether the user ended the application (declined at a prompt) before an
    // update finished.
    bool endedByUser() const { return endedByUser_; }
    // True once the service image has been chosen through the browse button.
    bool serviceImageChosen() const { return serviceImageChosen_; }
    // Whether a button that the driver watches is enabled now.
    bool anyButtonEnabled() const;

    // The exit status for the run so far; `stalled` when the front found that
    // nothing more can happen (no button to press, no work under way).
    int exitStatus(const OrvaUpdateController& controller, bool stalled) const;

private:
    class Watched;
    class PresetApplication;
    enum class Kind { Connect, Update, Browse };

    void enabledChanged(Kind kind);
    void consider(Kind kind);
    void chooseServiceImage();

    DriverOptions options_;
    platform::TaskQueue& mainQueue_;
    Prompter* prompter_;
    std::weak_ptr<OrvaUpdateController> controller_;
    std::unique_ptr<Watched> connect_;
    std::unique_ptr<Watched> update_;
    std::unique_ptr<Watched> browse_;
    std::unique_ptr<PresetApplication> application_;
    bool endedByUser_ = false;
    bool serviceImageChosen_ = false;
};

}  // namespace orva::app
