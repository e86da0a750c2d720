/*
 * Runs the updater window. awakeFromNib() creates and starts the Updater engine and queues a
 * device search on a worker. Each action first puts the window into a state on the main thread and
 * then runs the engine step on the global queue. Engine reports may arrive on any thread: they
 * copy their C strings and move to the main queue, where the *OnMain methods set the labels and
 * buttons. Each reported failure ends with the update button turned into Close, which terminates.
 * The controller must be owned by a shared_ptr, because queued tasks hold shared_from_this(); it
 * also judges the file chooser's paths as the panel's delegate.
 */
#include "mac-app/OrvaUpdateController.h"

#include "Common/Update/stop/StopPoint.h"
#include "mac-app/AppPlatform.h"
#include "platform/Platform.h"
#include "platform/dispatch/TaskQueue.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace orva::app {

using update::OrvaResult;

namespace {

// Prefix of every search-result log line.
constexpr const char* kSearchEndedName = "-[OrvaUpdateController searchEnded:withResult:]";
// Appended to each failure text that asks the user to start over.
constexpr const char* kCloseAndRerun = "\n\nNow close this window and re-run the update app.";
// After the success text when the device did not acknowledge the end of the update.
constexpr const char* kNotConfirmed =
    "\n\nThe device did not confirm the new firmware. If it does not start normally, run the update again.";

// How a nil string prints through "%@".
const char* orNull(const std::optional<std::string>& text) { return text ? text->c_str() : "(null)"; }

std::optional<std::string> copyOf(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

[[gnu::format(printf, 1, 2)]] std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    // The first pass only measures the text, and it uses up args; that is why the copy is needed
    // for the second pass.
    const int length = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    std::string text;
    // An empty or failed formatting (a negative length) gives an empty string.
    if (length > 0) {
        text.resize(static_cast<size_t>(length));
        // The buffer size includes the terminating NUL, which vsnprintf writes into the byte a
        // std::string keeps after its last character.
        std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    }
    va_end(again);
    return text;
}

// Outlets may be unconnected; a message to a missing control does nothing.
void setText(TextField* field, const std::string& text) {
    if (field) field->setStringValue(text);
}
void setColor(TextField* field, TextColor color) {
    if (field) field->setTextColor(color);
}
void setEnabled(TextField* field, bool yes) {
    if (field) field->setEnabled(yes);
}
void setEnabled(Button* button, bool yes) {
    if (button) button->setEnabled(yes);
}
void setHidden(TextField* field, bool yes) {
    if (field) field->setHidden(yes);
}
void setHidden(Button* button, bool yes) {
    if (button) button->setHidden(yes);
}
void setTitle(Button* button, const std::string& title) {
    if (button) button->setTitle(title);
}
void setTitle(MenuItem* item, const std::string& title) {
    if (item) item->setTitle(title);
}
void setValue(ProgressIndicator* bar, double value) {
    if (bar) bar->setDoubleValue(value);
}

}  // namespace

std::string lastPathComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    if (end == 1 && path[0] == '/') return "/";
    const size_t slash = path.rfind('/', end - 1);
    const size_t begin = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(begin, end - begin);
}

OrvaUpdateController::OrvaUpdateController() = default;

// Releases the Updater; nothing else is stopped.
OrvaUpdateController::~OrvaUpdateController() = default;

std::shared_ptr<update::Updater> OrvaUpdateController::updater() const {
    // The engine pointer is guarded because worker tasks read it while awakeFromNib() sets it.
    std::lock_guard<std::mutex> lock(updaterMutex_);
    return updater_;
}

void OrvaUpdateController::queueOnMain(std::function<void()> task) {
    platform::current().mainQueue->async(std::move(task));
}

void OrvaUpdateController::queueOnWorker(std::function<void()> task) {
    platform::current().globalQueue->async(std::move(task));
}

// ---- Start-up ------------------------------------------------------------

void OrvaUpdateController::awakeFromNib() {
    setTitle(aboutMenuItem, "Aaargh");
    if (serviceModeHidden) serviceModeHidden->setEmptyView();
    if (circularProgressIndicator) circularProgressIndicator->setHidden(true);
    updateServiceModeItemsHidden();
    // The window shows the searching state before the engine exists.
    setUIStateRefreshing();

    auto engine = std::make_shared<update::Updater>();
    {
        std::lock_guard<std::mutex> lock(updaterMutex_);
        updater_ = engine;
    }
    // A delegate set from outside takes precedence; otherwise the controller receives the engine's
    // reports, held weakly.
    if (engineDelegate.expired()) {
        engine->setDelegate(weak_from_this());
    } else {
        engine->setDelegate(engineDelegate);
    }

    if (const auto name = mainBundleName()) {
        if (window) window->setTitle(*name);
        setTitle(aboutMenuItem, "About " + *name);
    }

    engine->start();

    if (progressBar) {
        progressBar->setIndeterminate(false);
        progressBar->setMinValue(0.0);
        progressBar->setMaxValue(100.0);
        progressBar->setDoubleValue(0.0);
    }

    // The search runs off the main thread, and self keeps the controller alive until it ends.
    queueOnWorker([self = shared_from_this()] { self->updater()->findOrva(); });
}

// ---- Window states -------------------------------------------------------

void OrvaUpdateController::disableAllButtons() {
    // Each call passes through a null check, so an unconnected outlet is skipped.
    setEnabled(fileTextField, false);
    setEnabled(connectButton, false);
    setEnabled(updateButton, false);
    setEnabled(browseButton, false);
}

void OrvaUpdateController::setUIStateRefreshing() {
    disableAllButtons();
    setValue(progressBar, 0.0);
    setText(deviceLabel, "");
    setColor(infoLabel, TextColor::Black);
    setText(infoLabel, "Searching...");
}

void OrvaUpdateController::setUIStateConnecting() {
    disableAllButtons();
    setText(infoLabel, "Connecting...");
}

void OrvaUpdateController::setUIStateUpdating() {
    disableAllButtons();
    setValue(progressBar, 0.0);
    setText(infoLabel, "Updating...");
}

// The file field is left as it is here, unlike in the other states; the Close button is enabled
// afterwards by updateButtonTerminates().
void OrvaUpdateController::setUIStateFinished() {
    setEnabled(connectButton, false);
    setEnabled(updateButton, false);
    setEnabled(browseButton, false);
    if (circularProgressIndicator) circularProgressIndicator->setHidden(true);
}

void OrvaUpdateController::updateButtonTerminates() {
    // updateAction() reads this flag, and so do the exit status and the prompting of a front.
    bUpdateButtonTerminates_ = true;
    setEnabled(updateButton, true);
    setTitle(updateButton, "Close");
}

// ---- Actions -------------------------------------------------------------

void OrvaUpdateController::refreshAction() {
    setUIStateRefreshing();
    queueOnWorker([self = shared_from_this()] { self->updater()->findOrva(); });
}

void OrvaUpdateController::connectAction() {
    setUIStateConnecting();
    queueOnWorker([self = shared_from_this()] {
        const auto engine = self->updater();
        // The engine connects only after starting MIDI IO succeeded.
        if (engine->startMidiIOWithUniqueID()) engine->connect();
    });
}

void OrvaUpdateController::updateAction() {
    // Once Close is offered, the button terminates instead of updating again.
    if (bUpdateButtonTerminates_) {
        if (application) application->terminate();
        return;
    }
    setUIStateUpdating();
    if (progressBar) progressBar->startAnimation();
    queueOnWorker([self = shared_from_this()] {
        const stop::DeviceBeingWritten writing;  // a stop now leaves the device in its bootloader
        self->updater()->upgrade();
    });
}

// ---- Engine reports ------------------------------------------------------

void OrvaUpdateController::searchEnded(const char* text, OrvaResult result) {
    // The text is copied because the engine's pointer may not outlive this call. A null stays
    // distinct and is shown as "(null)".
    queueOnMain([self = shared_from_this(), text = copyOf(text), result] { self->searchEndedOnMain(text, result); });
}

void OrvaUpdateController::connectedVersion(const char* deviceVersion, const char* upgradeVersion, OrvaResult result) {
    queueOnMain([self = shared_from_this(), device = copyOf(deviceVersion), upgrade = copyOf(upgradeVersion), result] {
        self->connectedVersionOnMain(device, upgrade, result);
    });
}

void OrvaUpdateController::uploadMessage(const char* message) {
    queueOnMain([self = shared_from_this(), message = copyOf(message)] { setText(self->infoLabel, orNull(message)); });
}

void OrvaUpdateController::uploadProgress(double percentage) {
    queueOnMain([self = shared_from_this(), percentage] { setValue(self->progressBar, percentage); });
}

void OrvaUpdateController::uploadFinished(const char* message, OrvaResult result) {
    queueOnMain([self = shared_from_this(), message = copyOf(message), result] {
        self->uploadFinishedOnMain(message, result);
    });
}

void OrvaUpdateController::showWaitIndicator(bool show) {
    queueOnMain([self = shared_from_this(), show] { self->showWaitIndicatorOnMain(show); });
}

void OrvaUpdateController::searchEndedOnMain(const OptionalText& text, OrvaResult result) {
    switch (result) {
    // Success enables Connect, then Browse, then the file field, and returns without offering
    // Close. A front's driver relies on that order when it chooses a service image before
    // connecting.
    case update::ORVA_SUCCESS:
        LogMessage("%s ORVA_SUCCESS %s", kSearchEndedName, orNull(text));
        setText(deviceLabel, format("Found: %s", orNull(text)));
        setText(infoLabel,
                "We recommend that you close all Audio and MIDI applications before proceeding."
                "\n\nIt will take 3-5 minutes to reprogram your Orva firmware."
                "\n\nPress Connect to continue.");
        setEnabled(connectButton, true);
        setEnabled(browseButton, true);
        setEnabled(fileTextField, true);
        return;
    case update::ORVA_FOUND_NONE:
        LogMessage("%s ORVA_FOUND_NONE", kSearchEndedName);
        setText(deviceLabel, "No Orva Device Found");
        setText(infoLabel, std::string("Please check your Orva device is connected and powered on.") + kCloseAndRerun);
        break;
    case update::ORVA_FOUND_MULTIPLE:
        LogMessage("%s ORVA_FOUND_MULTIPLE", kSearchEndedName);
        setText(deviceLabel, "More than one Orva Device Found!");
        setText(infoLabel,
                std::string("Please ensure that the Orva device you want to test is the only one connected.") +
                    kCloseAndRerun);
        break;
    case update::ORVA_DRIVER_VERSION_FAIL: {
        LogMessage("%s ORVA_DRIVER_VERSION_FAIL", kSearchEndedName);
        const auto engine = updater();
        const OptionalText driver = engine ? engine->driverVersion() : std::nullopt;
        setText(deviceLabel, format("Found: %s with driver: %s", orNull(text), orNull(driver)));
        setText(infoLabel,
                "Your Orva Driver is too old.\n\nPlease uninstall your Orva driver. Then re-run this update app.");
        break;
    }
    case update::ORVA_PLIST_READ_FAIL:
        LogMessage("%s ORVA_PLIST_READ_FAIL", kSearchEndedName);
        setText(deviceLabel, orNull(text));
        setText(infoLabel, "There was a problem reading orva.plist\nPlease contact Brackwell");
        break;
    case update::ORVA_WAIT_FOR_DEVICE_FAIL:
        LogMessage("%s ORVA_WAIT_FOR_DEVICE_FAIL", kSearchEndedName);
        setText(deviceLabel, orNull(text));
        setText(infoLabel, std::string("The Orva failed to rebooot\n"
                                       "Please check your Orva device is connected and powered on.") +
                               kCloseAndRerun);
        break;
    // An unexpected result is only logged and leaves the window as it is, with no Close offered.
    default: NSLog("Unexpected result:%d", static_cast<int>(result)); return;
    }
    updateButtonTerminates();
}

void OrvaUpdateController::connectedVersionOnMain(const OptionalText& deviceVersion, const OptionalText& upgradeVersion,
                                                  OrvaResult result) {
    const auto engine = updater();
    if (result == update::ORVA_SUCCESS) {
        const OptionalText custom = engine ? engine->customBinPath() : std::nullopt;
        // With a custom file, its name is offered, e.g. "fw.bvu" for "/x/fw.bvu"; otherwise the
        // upgrade version is.
        if (custom) {
            setText(infoLabel, format("Connected Device Firmware Version %s\n\nUpdate to %s?", orNull(deviceVersion),
                                      lastPathComponent(*custom).c_str()));
        } else {
            setText(infoLabel, format("Connected Device Firmware Version %s\n\nUpdate to Version %s?",
                                      orNull(deviceVersion), orNull(upgradeVersion)));
        }
        setEnabled(updateButton, true);
        return;
    }

    std::string why;
    switch (result) {
    case update::ORVA_FILE_FAIL:
        setText(deviceLabel,
                format("Could not open file: %s", orNull(engine ? engine->getUpgradeFileName() : std::nullopt)));
        break;
    case update::ORVA_BOOTLOADER_FAIL:
        // The label depends on whether MIDI IO had started before the bootloader failed.
        setText(deviceLabel,
                engine && engine->bMidiIOStarted() ? "Cannot start bootloader" : "Could not start MIDI IO");
        break;
    case update::ORVA_VERSION_FAIL: setText(deviceLabel, "Version check failed"); break;
    case update::ORVA_PID_MISMATCH:
        setText(deviceLabel,
                format("PIDs do not match. Found %s", engine ? engine->getFoundPIDAsString().c_str() : "(null)"));
        break;
    case update::ORVA_MIDI_IO_FAIL:
        setText(deviceLabel, "Failed to start MIDI IO");
        // Why the ports could not be opened (the node and how access is
        // granted, or the program holding it) is what the person can act on.
        if (engine) why = engine->midiIOFailureText();
        break;
    default:
        setText(deviceLabel, "Unknown error");
        NSLog("Unexpected result:%d", static_cast<int>(result));
        break;
    }
    setColor(infoLabel, TextColor::Red);
    // Example: a failure text "X" gives "X", a blank line, "There was a problem during connection"
    // and the start-over text.
    setText(infoLabel,
            (why.empty() ? std::string() : why + "\n\n") + "There was a problem during connection" + kCloseAndRerun);
    updateButtonTerminates();
}

void OrvaUpdateController::uploadFinishedOnMain(const OptionalText& message, OrvaResult result) {
    lastUploadResult_ = result;
    // Confirmation is reset first and set only on success, so after a failure it stays empty.
    lastUploadConfirmed_.reset();
    if (result == update::ORVA_SUCCESS) {
        const auto engine = updater();
        const std::string model = engine ? engine->model() : std::string("(null)");
        const bool confirmed = engine && engine->bFinishConfirmed();
        lastUploadConfirmed_ = confirmed;
        setText(infoLabel, format("Your %s Firmware has been successfully updated%s", model.c_str(),
                                  confirmed ? "" : kNotConfirmed));
    } else {
        setColor(infoLabel, TextColor::Red);
        setText(infoLabel, format("%s%s", orNull(message), kCloseAndRerun));
    }
    // Both outcomes disable the buttons and then offer Close.
    setUIStateFinished();
    updateButtonTerminates();
}

void OrvaUpdateController::showWaitIndicatorOnMain(bool show) {
    // Without this indicator, the wait reports are ignored.
    if (circularProgressIndicator == nullptr) return;
    circularProgressIndicator->setHidden(!show);
    if (show) {
        circularProgressIndicator->startAnimation();
    } else {
        circularProgressIndicator->stopAnimation();
    }
}

// ---- File chooser --------------------------------------------------------

void OrvaUpdateController::browseAction() {
    if (application == nullptr) return;
    const std::unique_ptr<OpenPanel> panel = application->openPanel();
    if (!panel) return;
    panel->setCanChooseFiles(true);
    panel->setCanChooseDirectories(false);
    panel->setAllowsMultipleSelection(false);
    // The controller judges each path while the panel runs. Clearing the delegate afterwards
    // leaves the panel holding no pointer to the controller.
    panel->setDelegate(this);
    const OpenPanel::Response response = panel->runModal();
    panel->setDelegate(nullptr);
    if (response != OpenPanel::Response::OK) return;

    const auto engine = updater();
    if (!engine) return;
    // Multiple selection is off, so normally one path comes back. The field shows the name of the
    // path as the engine stored it.
    for (const std::string& path : panel->URLs()) {
        engine->setCustomBinPath(path.c_str());
        const OptionalText chosen = engine->customBinPath();
        LogMessage("%s %s", "-[OrvaUpdateController browseAction:]", orNull(chosen));
        setText(fileTextField, chosen ? lastPathComponent(*chosen) : std::string());
    }
}

bool OrvaUpdateController::panelShouldEnableURL(OpenPanel& panel, const std::string& path) {
    switch (panel.isDirectory(path)) {
    // A path that cannot be examined stays enabled.
    case ResourceQuery::Failed: return true;
    case ResourceQuery::Yes:
        // Plain folders can be opened to browse into; packages are shown disabled.
        // A failed package query counts as not a package.
        return panel.isPackage(path) != ResourceQuery::Yes;
    case ResourceQuery::No: break;
    }
    std::string extension;
    const std::string name = lastPathComponent(path);
    const size_t dot = name.rfind('.');
    // The extension is the text after the last dot, but a leading dot does not start one: ".bvu"
    // has none, while "fw.tar.Bvu" has "Bvu".
    if (dot != std::string::npos && dot != 0) extension = name.substr(dot + 1);
    for (char& c : extension) {
        // Only ASCII letters are raised, so the comparison ignores case for "bvu".
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return extension == "BVU";
}

// ---- Service mode --------------------------------------------------------

void OrvaUpdateController::serviceModeClicked() {
    LogMessage("%s ", "-[OrvaUpdateController serviceModeClicked:]");
    bSeviceMode_ = !bSeviceMode_;
    setTitle(serviceModeMenuItem, bSeviceMode_ ? "Normal Mode" : "Service Mode");
    updateServiceModeItemsHidden();
    // Leaving service mode clears the engine's custom file and the field, so no chosen file
    // carries over.
    if (!bSeviceMode_) {
        if (const auto engine = updater()) engine->setCustomBinPath(nullptr);
        setText(fileTextField, "");
    }
}

void OrvaUpdateController::updateServiceModeItemsHidden() {
    // The browse controls are visible only in service mode.
    setHidden(browseButton, !bSeviceMode_);
    setHidden(fileTextField, !bSeviceMode_);
}

}  // namespace orva::app
