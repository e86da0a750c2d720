/*
 * Puts watching forwarders between the update controller and its Connect, update and browse
 * buttons, and a wrapping application between the controller and the real one. Each forwarder
 * passes every change on, counts the times its button goes from disabled to enabled, and on each
 * such change queues consider() on the main queue. consider() then presses the button for --yes,
 * asks the prompter, or ends the application when the user declines. With a service image, the
 * browse button is pressed first through the wrapping application, which hands out one preset
 * panel. attach() must run before the controller enables anything; the controller is held weakly,
 * so decisions queued after it is gone do nothing.
 */
#include "mac-app/FrontDriver.h"

#include "mac-app/FileResources.h"

namespace orva::app {

// A button that passes every change on and reports each time it becomes enabled.
class FrontDriver::Watched final : public Button {
public:
    Watched(FrontDriver& driver, Kind kind, Button& inner, std::string title)
        : driver_(driver), kind_(kind), inner_(inner), title_(std::move(title)) {}

    void setTitle(const std::string& title) override {
        title_ = title;
        inner_.setTitle(title);
    }
    void setEnabled(bool yes) override {
        // Only a change from disabled to enabled counts. Enabling a button that is already enabled
        // bumps nothing, so a repeated setEnabled(true) cannot lead to a second press.
        const bool becameEnabled = yes && !enabled_;
        enabled_ = yes;
        // The generation is bumped before the inner control is told, and the driver is told after
        // it. The real control therefore already shows the state that the queued decision will
        // see.
        if (becameEnabled) ++generation_;
        inner_.setEnabled(yes);
        if (becameEnabled) driver_.enabledChanged(kind_);
    }
    void setHidden(bool yes) override { inner_.setHidden(yes); }

    bool enabled() const { return enabled_; }
    const std::string& title() const { return title_; }
    // Each enabling is considered once.
    bool takeUnhandled() {
        // Example: a button starts enabled at generation 0 with handled 0, so this returns false
        // and the state taken from the interface file is never pressed. disableAllButtons() and a
        // later setEnabled(true) make generation 1, and only the first call after that returns
        // true.
        if (!enabled_ || handled_ == generation_) return false;
        handled_ = generation_;
        return true;
    }

private:
    FrontDriver& driver_;
    Kind kind_;
    Button& inner_;
    std::string title_;
    bool enabled_ = true;  // controls come enabled from the interface file
    // Number of disabled-to-enabled changes; handled_ is the last one taken by takeUnhandled().
    unsigned generation_ = 0;
    unsigned handled_ = 0;
};

namespace {

// The panel that the service image is chosen in: it answers OK with the image,
// if its delegate enables the image, as a panel would let the user click it.
class PresetPanel final : public OpenPanel {
public:
    explicit PresetPanel(std::string path) : path_(std::move(path)) {}
    void setCanChooseFiles(bool) override {}
    void setCanChooseDirectories(bool) override {}
    void setAllowsMultipleSelection(bool) override {}
    void setDelegate(OpenPanelDelegate* delegate) override { delegate_ = delegate; }
    Response runModal() override {
        // The chooser settings are ignored because this panel only ever offers its one path. The
        // path counts as chosen when no delegate judges it or the delegate enables it.
        chosen_ = delegate_ == nullptr || delegate_->panelShouldEnableURL(*this, path_);
        return chosen_ ? Response::OK : Response::Cancel;
    }
    // Empty unless the last runModal() chose the path, so a refused image leaves the controller
    // with nothing to set.
    std::vector<std::string> URLs() const override {
        if (!chosen_) return {};
        return {path_};
    }
    // Resource queries go to the files on disk, so the delegate judges the real service image.
    ResourceQuery isDirectory(const std::string& path) override { return fileIsDirectory(path); }
    ResourceQuery isPackage(const std::string& path) override { return fileIsPackage(path); }

private:
    std::string path_;
    OpenPanelDelegate* delegate_ = nullptr;
    bool chosen_ = false;
};

}  // namespace

// Hands out the service image's panel once, then the application's own panels.
class FrontDriver::PresetApplication final : public Application {
public:
    explicit PresetApplication(Application& inner) : inner_(inner) {}
    void terminate() override { inner_.terminate(); }
    std::unique_ptr<OpenPanel> openPanel() override {
        // The preset is dropped once it has been handed out, so any later Browse press gets the
        // application's own panel.
        if (preset_) {
            auto panel = std::make_unique<PresetPanel>(*preset_);
            preset_.reset();
            return panel;
        }
        return inner_.openPanel();
    }
    void preset(const std::string& path) { preset_ = path; }

private:
    Application& inner_;
    std::optional<std::string> preset_;
};

FrontDriver::FrontDriver(DriverOptions options, platform::TaskQueue& mainQueue, Prompter* prompter)
    : options_(std::move(options)), mainQueue_(mainQueue), prompter_(prompter) {}

FrontDriver::~FrontDriver() = default;

void FrontDriver::attach(OrvaUpdateController& controller, Button& connectButton, Button& updateButton,
                         Button& browseButton, Application& application) {
    // weak_from_this() only yields a usable pointer when a shared_ptr owns the controller. Without
    // one, every later decision finds no controller and does nothing.
    controller_ = controller.weak_from_this();
    connect_ = std::make_unique<Watched>(*this, Kind::Connect, connectButton, "Connect");
    update_ = std::make_unique<Watched>(*this, Kind::Update, updateButton, "Update");
    browse_ = std::make_unique<Watched>(*this, Kind::Browse, browseButton, "Browse...");
    application_ = std::make_unique<PresetApplication>(application);
    // The controller keeps raw pointers to objects that this driver owns, so the driver must
    // outlive the controller's use of its outlets.
    controller.connectButton = connect_.get();
    controller.updateButton = update_.get();
    controller.browseButton = browse_.get();
    controller.application = application_.get();
}

bool FrontDriver::serviceImageAcceptable(OrvaUpdateController& controller) const {
    if (!options_.serviceImage) return true;
    // The probe answers from the files on disk, just as the preset panel will during the real
    // browse.
    PresetPanel probe(*options_.serviceImage);
    return controller.panelShouldEnableURL(probe, *options_.serviceImage);
}

bool FrontDriver::anyButtonEnabled() const {
    return (connect_ && connect_->enabled()) || (update_ && update_->enabled()) ||
           (browse_ && browse_->enabled() && options_.serviceImage && !serviceImageChosen_);
}

void FrontDriver::enabledChanged(Kind kind) {
    // Decide after the tasks already queued, so that the labels that go with
    // this state are shown first.
    mainQueue_.async([this, kind] { consider(kind); });
}

void FrontDriver::chooseServiceImage() {
    auto controller = controller_.lock();
    if (!controller || !options_.serviceImage || serviceImageChosen_) return;
    // This consumes the Browse enabling, so the Browse decision that is still queued finds it
    // taken.
    if (!browse_->takeUnhandled()) return;
    serviceImageChosen_ = true;
    if (prompter_) prompter_->pressed(browse_->title(), false, "--service-image");
    // The preset must be in place before browseAction(), because browseAction() asks the
    // application for its panel.
    application_->preset(*options_.serviceImage);
    controller->browseAction();
}

void FrontDriver::consider(Kind kind) {
    auto controller = controller_.lock();
    if (!controller) return;
    switch (kind) {
    case Kind::Browse:
        if (options_.serviceImage && !serviceImageChosen_ && browse_->enabled()) chooseServiceImage();
        return;
    case Kind::Connect: {
        // A successful search enables Connect before Browse, so consider(Connect) runs first.
        // Choosing the image here sets the custom file before connecting, and the later
        // consider(Browse) finds the image already chosen.
        if (options_.serviceImage && !serviceImageChosen_ && browse_->enabled()) chooseServiceImage();
        if (!connect_->takeUnhandled()) return;
        // Without --yes and without a prompter (the window front), nothing happens and the user
        // presses the button.
        if (options_.yes) {
            if (prompter_) prompter_->pressed(connect_->title(), false, "--yes");
            controller->connectAction();
        } else if (prompter_) {
            if (prompter_->ask(connect_->title(), false)) {
                controller->connectAction();
            } else {
                endedByUser_ = true;
                application_->terminate();
            }
        }
        return;
    }
    case Kind::Update: {
        if (!update_->takeUnhandled()) return;
        const bool closes = controller->bUpdateButtonTerminates();
        if (closes) {
            // With Close offered, --yes presses it only together with pressClose. Otherwise the
            // prompter asks, and updateAction() then terminates the application whatever the
            // answer is.
            if (options_.yes && options_.pressClose) {
                if (prompter_) prompter_->pressed(update_->title(), true, "--yes");
                controller->updateAction();
            } else if (prompter_) {
                prompter_->ask(update_->title(), true);
                controller->updateAction();
            }
        } else if (options_.yes) {
            if (prompter_) prompter_->pressed(update_->title(), false, "--yes");
            controller->updateAction();
        } else if (prompter_) {
            if (prompter_->ask(update_->title(), false)) {
                controller->updateAction();
            } else {
                endedByUser_ = true;
                application_->terminate();
            }
        }
        return;
    }
    }
}

int FrontDriver::exitStatus(const OrvaUpdateController& controller, bool stalled) const {
    // Success wins over everything. A failure that has been reported, or a stall, gives
    // kExitFailed; any other ending before success was the user's.
    const auto result = controller.lastUploadResult();
    if (result && *result == update::ORVA_SUCCESS) return kExitUpdated;
    // "Close" is offered only after a failure has been reported.
    if (controller.bUpdateButtonTerminates() || stalled) return kExitFailed;
    return kExitEndedByUser;
}

}  // namespace orva::app
