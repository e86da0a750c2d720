#include "mac-app/terminal/TerminalFront.h"

#include "Common/Update/Midi.h"
#include "Common/Update/StandardOutput.h"
#include "Common/Update/progress/ProgressJson.h"
#include "mac-app/AppDelegate.h"
#include "mac-app/AppRuntime.h"
#include "mac-app/DeviceListing.h"
#include "mac-app/FileResources.h"
#include "mac-app/FrontDriver.h"
#include "mac-app/OrvaUpdateController.h"
#include "mac-app/terminal/JsonReports.h"
#include "mac-app/terminal/TerminalControls.h"
#include "mac-app/terminal/TerminalView.h"
#include "platform/clock/SimClock.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/process/StopSignals.h"

#include <unistd.h>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace orva::app::terminal {

namespace {

// Offers the buttons at a prompt on standard input. For people: "Connect?
// [Enter]", the update button with the question that the info label ends
// with, "Close [Enter]"; with --trace-ui the transcript's "Press Connect? [Y/n]".
class StdinPrompter final : public Prompter {
public:
    StdinPrompter(TerminalView& view, bool trace, const TextField* infoLabel)
        : view_(view), trace_(trace), infoLabel_(infoLabel), inputIsTerminal_(isatty(fileno(stdin)) != 0) {}

    bool ask(const std::string& buttonTitle, bool closes) override {
        for (;;) {
            if (trace_) {
                view_.prompt("Press " + buttonTitle + (closes ? "." : "?"), "[Y/n]");
            } else {
                view_.prompt(question(buttonTitle, closes));
            }
            std::string answer;
            if (!readAnswer(&answer)) {
                view_.answered("", false);
                return false;  // no more input: as if the window were closed
            }
            view_.answered(answer, inputIsTerminal_);
            if (answer.empty()) return true;
            if (answer == "y" || answer == "yes") return true;
            if (answer == "n" || answer == "no") return false;
            // Whatever is typed at "Close" closes.
            if (closes) return true;
            view_.line(trace_ ? "Please answer y or n." : "Press Enter to go on, or type n and Enter to stop.");
        }
    }

    void pressed(const std::string& buttonTitle, bool closes, const char* option) override {
        if (trace_) {
            view_.line("> " + buttonTitle);
            return;
        }
        view_.prompt(question(buttonTitle, closes));
        view_.answered(std::string("(") + option + ")", false);
    }

private:
    // The update button asks the question that the info label ends with
    // ("Update to Version 1.0.4?"); the others are named by their titles.
    std::string question(const std::string& buttonTitle, bool closes) const {
        if (closes) return buttonTitle;
        if (buttonTitle != "Connect" && infoLabel_ != nullptr) {
            const std::string info = infoLabel_->stringValue();
            const size_t start = info.find_last_of('\n');
            const std::string last = start == std::string::npos ? info : info.substr(start + 1);
            if (!last.empty() && last.back() == '?') return last;
        }
        return buttonTitle + "?";
    }

    // One whole line per question, so that what was typed for one prompt
    // never answers the next. Kept: its first kAnswerMax characters, lower
    // case, without surrounding blanks. False at the end of the input.
    static bool readAnswer(std::string* answer) {
        constexpr size_t kAnswerMax = 16;
        int c = 0;
        bool any = false;
        while ((c = std::fgetc(stdin)) != EOF && c != '\n') {
            any = true;
            if (answer->size() < kAnswerMax) answer->push_back(static_cast<char>(std::tolower(c)));
        }
        if (c == EOF && !any) return false;
        const size_t first = answer->find_first_not_of(" \t\r");
        const size_t last = answer->find_last_not_of(" \t\r");
        *answer = first == std::string::npos ? std::string() : answer->substr(first, last - first + 1);
        return true;
    }

    TerminalView& view_;
    bool trace_;
    const TextField* infoLabel_;
    bool inputIsTerminal_;
};

// What the terminal front undoes when the process is stopped.
class TerminalStop final : public platform::process::StopActions {
public:
    explicit TerminalStop(TerminalView& view) : view_(view) {}
    void closePorts() override {
        update::StopMidiInput();
        update::StopMidiOutput();
    }
    void restoreTerminal(bool forGood) override { view_.restore(forGood); }

private:
    TerminalView& view_;
};

// The terminal has no file dialog: its panel is always cancelled. Service mode
// takes its image from the command line instead.
class NoPanel final : public OpenPanel {
public:
    void setCanChooseFiles(bool) override {}
    void setCanChooseDirectories(bool) override {}
    void setAllowsMultipleSelection(bool) override {}
    void setDelegate(OpenPanelDelegate*) override {}
    Response runModal() override { return Response::Cancel; }
    std::vector<std::string> URLs() const override { return {}; }
    ResourceQuery isDirectory(const std::string& path) override { return fileIsDirectory(path); }
    ResourceQuery isPackage(const std::string& path) override { return fileIsPackage(path); }
};

// The application object of the terminal: ending it stops the main loop.
class TerminalApplication final : public Application {
public:
    explicit TerminalApplication(AppRuntime& runtime) : runtime_(runtime) {}
    void terminate() override {
        terminated_ = true;
        if (auto* loop = runtime_.loopQueue()) loop->stop();
    }
    std::unique_ptr<OpenPanel> openPanel() override { return std::make_unique<NoPanel>(); }
    bool terminated() const { return terminated_; }

private:
    AppRuntime& runtime_;
    bool terminated_ = false;
};

// Passes the engine's reports on, and adds what only the terminal says: after
// a search that found nothing, which models are connected more than once
// (the search rules out a model with two devices, and --device picks one of
// them); and when a new phase of the upload begins, that the bar's phase is over.
class FrontReports final : public update::iUpdate {
public:
    FrontReports(platform::TaskQueue& mainQueue, std::weak_ptr<update::iUpdate> next,
                 std::function<void(const std::string&)> note, std::function<void()> phaseEnded)
        : mainQueue_(mainQueue), next_(std::move(next)), note_(std::move(note)), phaseEnded_(std::move(phaseEnded)) {}

    bool implements(Method method) const override {
        const auto next = next_.lock();
        return method == Method::searchEnded || method == Method::uploadMessage || (next && next->implements(method));
    }
    void searchEnded(const char* text, update::OrvaResult result) override {
        // Owed before the report goes on: the report may end the run (--yes
        // presses Close) before the task below has its turn, and the end of
        // the run then says it.
        if (result == update::ORVA_FOUND_NONE) noteOwed_ = true;
        if (const auto next = next_.lock()) next->searchEnded(text, result);
        if (result != update::ORVA_FOUND_NONE) return;
        // After the texts that the search's report brings.
        mainQueue_.async([this] { sayOwedNote(); });
    }
    // On the main thread: the note about models connected more than once, if a
    // search that found nothing still owes it.
    void sayOwedNote() {
        if (!noteOwed_.exchange(false)) return;
        for (const std::string& model : modelsConnectedMoreThanOnce()) {
            note_("More than one " + model + " is connected: choose one with --device (--list-devices shows them).");
        }
    }
    void uploadMessage(const char* message) override {
        // Every status of the upload but the blocks' own ("in progress", and
        // its retries, which go on where the bar is) begins a phase.
        static constexpr char kBlocks[] = "Firmware update in progress...";
        if (message != nullptr && std::strncmp(message, kBlocks, sizeof kBlocks - 1) != 0) {
            mainQueue_.async([this] { phaseEnded_(); });
        }
        if (const auto next = next_.lock()) next->uploadMessage(message);
    }
    void connectedVersion(const char* device, const char* image, update::OrvaResult result) override {
        if (const auto next = next_.lock()) next->connectedVersion(device, image, result);
    }
    void uploadProgress(double percentage) override {
        if (const auto next = next_.lock()) next->uploadProgress(percentage);
    }
    void uploadFinished(const char* message, update::OrvaResult result) override {
        if (const auto next = next_.lock()) next->uploadFinished(message, result);
    }
    void showWaitIndicator(bool show) override {
        if (const auto next = next_.lock()) next->showWaitIndicator(show);
    }

private:
    platform::TaskQueue& mainQueue_;
    std::weak_ptr<update::iUpdate> next_;
    std::function<void(const std::string&)> note_;
    std::function<void()> phaseEnded_;
    std::atomic<bool> noteOwed_{false};
};

}  // namespace

int runTerminalFront(const AppOptions& options) {
    // With progress for scripts on standard output, people read standard error.
    const bool json = options.progress.has_value();
    std::FILE* human = json ? stderr : stdout;
    AppRuntime runtime;
    TerminalView view(human, isatty(fileno(human)) != 0, [&runtime] { return runtime.clock().nowUs() / 1000; });
    // Every way out below ends the process without unwinding, so the stop
    // thread may use these until the end.
    TerminalStop stopActions(view);
    platform::process::SetStopActions(&stopActions);

    AppRuntime::Config config;
    config.simulatedTime = options.simulatedTime;
    config.workersOnTimeline = options.simulatedTime;
    std::string error;
    if (!runtime.start(options, config, &error)) {
        std::fprintf(stderr, "orva-updater: %s\n", error.c_str());
        endProcess(kExitUsage);
    }

    // The window's controls.
    TerminalControls controls = options.traceUi ? traceControls(view) : personControls(view);
    TerminalApplication application(runtime);
    AppDelegate appDelegate;
    appDelegate.window = controls.window.get();

    auto controller = std::make_shared<OrvaUpdateController>();
    controller->deviceLabel = controls.deviceLabel.get();
    controller->infoLabel = controls.infoLabel.get();
    controller->fileTextField = controls.fileTextField.get();
    controller->window = controls.window.get();
    controller->aboutMenuItem = controls.aboutMenuItem.get();
    controller->serviceModeHidden = controls.serviceModeHidden.get();
    controller->serviceModeMenuItem = controls.serviceModeMenuItem.get();
    controller->progressBar = controls.progressBar.get();
    controller->circularProgressIndicator = controls.circularProgressIndicator.get();

    std::unique_ptr<progress::ProgressJson> progressJson;
    std::unique_ptr<JsonStatusField> jsonStatus;
    std::shared_ptr<JsonReports> jsonReports;
    if (json) {
        const uint64_t startMs = runtime.clock().nowUs() / 1000;
        progressJson = std::make_unique<progress::ProgressJson>(
            stdout, [&runtime, startMs] { return runtime.clock().nowUs() / 1000 - startMs; });
        jsonStatus = std::make_unique<JsonStatusField>(*progressJson, *controls.infoLabel);
        controller->infoLabel = jsonStatus.get();
        jsonReports = std::make_shared<JsonReports>(*progressJson, runtime.mainQueue(), controller);
        controller->engineDelegate = jsonReports;
    }

    // A note goes where the person reads, and to scripts as a status text.
    std::weak_ptr<update::iUpdate> reportsTo = controller;
    if (jsonReports) reportsTo = jsonReports;
    auto frontReports = std::make_shared<FrontReports>(
        runtime.mainQueue(), reportsTo,
        [&](const std::string& note) {
            view.line(note);
            if (progressJson) progressJson->status(note);
        },
        [&] { view.completeBar(); });
    controller->engineDelegate = frontReports;

    StdinPrompter prompter(view, options.traceUi, controller->infoLabel);
    DriverOptions driverOptions;
    driverOptions.yes = options.yes;
    driverOptions.pressClose = true;
    driverOptions.serviceImage = options.serviceImage;
    FrontDriver driver(driverOptions, runtime.mainQueue(), &prompter);
    driver.attach(*controller, *controls.connectButton, *controls.updateButton, *controls.browseButton, application);

    if (options.serviceImage) {
        // The browse button would offer only what its panel enables.
        if (!driver.serviceImageAcceptable(*controller)) {
            std::fprintf(stderr, "orva-updater: --service-image %s: not an image file (.bvu) that can be chosen\n",
                         options.serviceImage->c_str());
            endProcess(kExitUsage);
        }
    }

    // When no engine task is left and no button waits to be pressed, nothing
    // more can happen (a search result that the window does not handle).
    bool stalled = false;
    auto checkStalled = [&] {
        if (application.terminated() || runtime.workers().active() != 0 || driver.anyButtonEnabled()) return;
        stalled = true;
        view.line("Nothing more can be done; closing.");
        application.terminate();
    };
    runtime.workers().setOnIdle([&] { runtime.mainQueue().async(checkStalled); });

    // The upload's "Finished" and "Reset sent" take their turn with the window's
    // lines, after the progress reported before them; each ends the bar's phase.
    struct UploadLines {
        TerminalView& view;
        platform::TaskQueue& mainQueue;
    };
    UploadLines uploadLines{view, runtime.mainQueue()};
    update::SetStandardOutputWriter(
        [](void* context, const char* text) {
            auto* lines = static_cast<UploadLines*>(context);
            lines->mainQueue.async([view = &lines->view, line = std::string(text)] {
                view->completeBar();
                view->line(line);
            });
        },
        &uploadLines);

    appDelegate.applicationDidFinishLaunching();
    runtime.mainQueue().async([&] {
        view.hold();
        controller->awakeFromNib();
        if (options.serviceImage) controller->serviceModeClicked();
        view.release();
    });

    if (auto* sim = runtime.simClock()) {
        // Simulated time: every task, the engine's included, runs on this thread.
        while (!application.terminated()) {
            sim->runUntilIdle();
            if (!application.terminated()) checkStalled();
            if (!application.terminated()) {
                // Everything has run and a button is still enabled without a
                // prompt pending: nobody can press it any more.
                stalled = true;
                application.terminate();
            }
        }
    } else {
        runtime.loopQueue()->run();
    }
    frontReports->sayOwedNote();
    appDelegate.applicationWillTerminate();
    const int status = driver.exitStatus(*controller, stalled);
    if (progressJson) {
        progressJson->result(status, controller->infoLabel->stringValue(), jsonReports->lastResult(),
                             controller->lastUploadConfirmed());
    }
    endProcess(status);
}

}  // namespace orva::app::terminal
