#pragma once
// The one object behind the updater's window. It owns the update engine, starts
// the device search as soon as the window is loaded and leads the user through
// search, Connect, update and Close. Engine work runs on the global queue; every
// engine report is carried to the main queue before a control is touched.
#include "Common/Update/Updater.h"
#include "mac-app/Outlets.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace orva::app {

class OrvaUpdateController final : public update::iUpdate,
                                   public OpenPanelDelegate,
                                   public std::enable_shared_from_this<OrvaUpdateController> {
public:
    // init: bUpdateButtonTerminates starts NO, everything else zeroed.
    OrvaUpdateController();
    ~OrvaUpdateController() override;

    // ---- Outlets: weak; the window and its menus own the controls. ----------
    TextField* deviceLabel = nullptr;
    TextField* infoLabel = nullptr;
    TextField* fileTextField = nullptr;
    Button* connectButton = nullptr;
    Button* updateButton = nullptr;
    Button* browseButton = nullptr;
    Window* window = nullptr;
    MenuItem* aboutMenuItem = nullptr;
    MenuItem* serviceModeHidden = nullptr;
    MenuItem* serviceModeMenuItem = nullptr;
    ProgressIndicator* progressBar = nullptr;
    ProgressIndicator* circularProgressIndicator = nullptr;
    // The application object (terminate, open panels).
    Application* application = nullptr;
    // Set before awakeFromNib by a front that listens to the engine's reports
    // too (progress for scripts): the engine reports to it, and it passes
    // every report on to the controller. Empty: to the controller directly.
    std::weak_ptr<update::iUpdate> engineDelegate;

    // ---- Properties ---------------------------------------------------------
    std::shared_ptr<update::Updater> updater() const;
    bool bUpdateButtonTerminates() const { return bUpdateButtonTerminates_; }
    bool bSeviceMode() const { return bSeviceMode_; }

    // ---- Start-up, after the outlets are connected (main thread) ------------
    void awakeFromNib();

    // ---- Actions (main thread) ----------------------------------------------
    void refreshAction();
    void connectAction();
    void updateAction();
    void browseAction();
    void serviceModeClicked();

    // ---- Open-panel delegate ------------------------------------------------
    bool panelShouldEnableURL(OpenPanel& panel, const std::string& path) override;

    // ---- iUpdate: called on the worker thread; each queues one main-queue task
    void searchEnded(const char* text, update::OrvaResult result) override;
    void connectedVersion(const char* deviceVersion, const char* upgradeVersion, update::OrvaResult result) override;
    void uploadMessage(const char* message) override;
    void uploadProgress(double percentage) override;
    void uploadFinished(const char* message, update::OrvaResult result) override;
    void showWaitIndicator(bool show) override;

    // ---- Window states (main thread) ----------------------------------------
    void setUIStateRefreshing();
    void setUIStateConnecting();
    void setUIStateUpdating();
    void setUIStateFinished();
    void disableAllButtons();
    void updateButtonTerminates();
    void updateServiceModeItemsHidden();

    // The result of the last finished update, for a front that ends with an
    // exit status; empty until uploadFinished has reached the window.
    std::optional<update::OrvaResult> lastUploadResult() const { return lastUploadResult_; }
    // With a successful update, whether the device acknowledged its end (the
    // engine's bFinishConfirmed); empty otherwise.
    std::optional<bool> lastUploadConfirmed() const { return lastUploadConfirmed_; }

private:
    using OptionalText = std::optional<std::string>;

    void queueOnMain(std::function<void()> task);
    void queueOnWorker(std::function<void()> task);

    // The main-queue halves of the iUpdate methods.
    void searchEndedOnMain(const OptionalText& text, update::OrvaResult result);
    void connectedVersionOnMain(const OptionalText& deviceVersion, const OptionalText& upgradeVersion,
                                update::OrvaResult result);
    void uploadFinishedOnMain(const OptionalText& message, update::OrvaResult result);
    void showWaitIndicatorOnMain(bool show);

    mutable std::mutex updaterMutex_;  // the atomic accessor of `updater`
    std::shared_ptr<update::Updater> updater_;
    bool bUpdateButtonTerminates_ = false;
    bool bSeviceMode_ = false;
    std::optional<update::OrvaResult> lastUploadResult_;
    std::optional<bool> lastUploadConfirmed_;
};

// The last component of a path, as a file chooser shows it: trailing slashes
// are ignored; "/" stays "/".
std::string lastPathComponent(const std::string& path);

}  // namespace orva::app
