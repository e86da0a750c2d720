#include "mac-app/terminal/TerminalFront.h"

#include "Common/Update/Midi.h"
#include "Common/Update/StandardOutput.h"
#include "mac-app/AppDelegate.h"
#include "mac-app/AppRuntime.h"
#include "mac-app/FileResources.h"
#include "mac-app/FrontDriver.h"
#include "mac-app/OrvaUpdateController.h"
#include "mac-app/terminal/TerminalOutlets.h"
#include "platform/clock/SimClock.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/process/StopSignals.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace orva::app::terminal {

namespace {

// Questions at a prompt on standard input.
class StdinPrompter final : public Prompter {
public:
    explicit StdinPrompter(TerminalView& view) : view_(view) {}

    bool ask(const std::string& question, bool defaultYes) override {
        for (;;) {
            view_.prompt(question + (defaultYes ? " [Y/n]" : " [y/N]"));
            std::string answer;
            if (!readAnswer(&answer)) {
                view_.line("");
                return false;  // no more input: as if the window were closed
            }
            if (answer.empty()) return defaultYes;
            if (answer == "y" || answer == "yes") return true;
            if (answer == "n" || answer == "no") return false;
            view_.line("Please answer y or n.");
        }
    }

    void pressed(const std::string& buttonTitle) override { view_.line("> " + buttonTitle); }

private:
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
};

// What the terminal front undoes when the process is stopped.
class TerminalStop final : public platform::process::StopActions {
public:
    explicit TerminalStop(TerminalView& view) : view_(view) {}
    void closePorts() override {
        update::StopMidiInput();
        update::StopMidiOutput();
    }
    void restoreTerminal() override { view_.restore(); }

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

} // namespace

int runTerminalFront(const AppOptions& options) {
    TerminalView view(stdout, isatty(fileno(stdout)) != 0);
    // Every way out below ends the process without unwinding, so the stop
    // thread may use these until the end.
    TerminalStop stopActions(view);
    platform::process::SetStopActions(&stopActions);

    AppRuntime runtime;
    AppRuntime::Config config;
    config.simulatedTime = options.simulatedTime;
    config.workersOnTimeline = options.simulatedTime;
    std::string error;
    if (!runtime.start(options, config, &error)) {
        std::fprintf(stderr, "orva-updater: %s\n", error.c_str());
        endProcess(kExitUsage);
    }

    // The window's controls.
    TerminalTextField deviceLabel(view, "device");
    TerminalTextField infoLabel(view, "info");
    TerminalTextField fileTextField(view, "file");
    TerminalButton connectButton(view, "Connect");
    TerminalButton updateButton(view, "Update");
    TerminalButton browseButton(view, "Browse...");
    TerminalWindow window(view);
    TerminalMenuItem aboutMenuItem(view, "About", false);
    TerminalMenuItem serviceModeHidden(view, "Service Mode", false);
    TerminalMenuItem serviceModeMenuItem(view, "Service Mode", true);
    TerminalProgressBar progressBar(view);
    TerminalWaitIndicator circularProgressIndicator(view);
    TerminalApplication application(runtime);
    AppDelegate appDelegate;
    appDelegate.window = &window;

    auto controller = std::make_shared<OrvaUpdateController>();
    controller->deviceLabel = &deviceLabel;
    controller->infoLabel = &infoLabel;
    controller->fileTextField = &fileTextField;
    controller->window = &window;
    controller->aboutMenuItem = &aboutMenuItem;
    controller->serviceModeHidden = &serviceModeHidden;
    controller->serviceModeMenuItem = &serviceModeMenuItem;
    controller->progressBar = &progressBar;
    controller->circularProgressIndicator = &circularProgressIndicator;

    StdinPrompter prompter(view);
    DriverOptions driverOptions;
    driverOptions.yes = options.yes;
    driverOptions.pressClose = true;
    driverOptions.serviceImage = options.serviceImage;
    FrontDriver driver(driverOptions, runtime.mainQueue(), &prompter);
    driver.attach(*controller, connectButton, updateButton, browseButton, application);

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

    // The upload's "Finished" and "Reset sent" take their turn with the window's lines.
    update::SetStandardOutputWriter(
        [](void* context, const char* text) { static_cast<TerminalView*>(context)->line(text); }, &view);

    appDelegate.applicationDidFinishLaunching();
    runtime.mainQueue().async([&] {
        controller->awakeFromNib();
        if (options.serviceImage) controller->serviceModeClicked();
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
    appDelegate.applicationWillTerminate();
    endProcess(driver.exitStatus(*controller, stalled));
}

} // namespace orva::app::terminal
