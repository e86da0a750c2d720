// The window controller against headless controls: start-up, the window states,
// the actions, and every report of the engine as the window shows it. Worker
// tasks are held so that each test decides what the engine reports.
#include "tests/app/AppTestSupport.h"

#include <gmock/gmock.h>

namespace orva::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using update::OrvaResult;

// Ending of the info text for every result that leaves only a Close button, so expected texts are
// built by appending it.
constexpr const char* kCloseAndRerun = "\n\nNow close this window and re-run the update app.";

// Base fixture for the controller tests. Worker tasks queued by the controller are kept in
// held.tasks and run only when a test calls held.runAll. Main-queue work runs only through
// runMain, so each test decides when a report reaches the window.
class ControllerUnitTest : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // Holding starts before any test body, so even the search that start-up queues is caught.
        holdWorkerTasks();
    }
    // Start-up without letting the first search run.
    void awake() {
        // Start-up queues the first search as a worker task. Dropping it means no search report
        // arrives unless the test sends one itself.
        controller->awakeFromNib();
        held.tasks.clear();
        // Runs the main-queue work that start-up left behind, then empties the journal. Later
        // assertions then see only the writes the test itself caused.
        runMain();
        controls.journal.clear();
    }
};

// The journal lists every control write in order. The Refreshing state's writes (four disables,
// progress 0, empty device label, black, "Searching...") sit between the first hiding of the
// chooser and the title writes, and the progress bar range is set last.
TEST_F(ControllerUnitTest, StartUpRunsItsStepsInOrderAndQueuesTheSearch) {
    controller->awakeFromNib();
    EXPECT_THAT(
        journal(),
        ElementsAre("aboutMenuItem.title=Aaargh", "serviceModeHidden.emptyView", "circularProgressIndicator.hidden=YES",
                    "browseButton.hidden=YES", "fileTextField.hidden=YES", "fileTextField.enabled=NO",
                    "connectButton.enabled=NO", "updateButton.enabled=NO", "browseButton.enabled=NO",
                    "progressBar.value=0", "deviceLabel.text=", "infoLabel.color=black", "infoLabel.text=Searching...",
                    "window.title=Orva Test", "aboutMenuItem.title=About Orva Test", "progressBar.indeterminate=NO",
                    "progressBar.min=0", "progressBar.max=100", "progressBar.value=0"));

    // The engine exists, has the controller as its delegate and started its MIDI client.
    ASSERT_NE(engine(), nullptr);
    // Compares by address: the engine's delegate must be this very controller.
    EXPECT_EQ(engine()->delegate().get(), controller.get());
    EXPECT_TRUE(engine()->bMidiClientStarted());

    // Exactly one worker task: the search, not yet run. Without orva.plist it
    // reports 11 once it runs.
    ASSERT_EQ(held.tasks.size(), 1u);
    // Running the main queue before the worker task shows that the search report has no way to
    // reach the window until the search itself has run.
    runMain();
    EXPECT_EQ(controls.deviceLabel.text, "");
    // The search runs on the worker and queues its report on the main queue, so both steps are
    // needed before the label changes.
    held.runAll();
    runMain();
    EXPECT_EQ(controls.deviceLabel.text, "orva.plist not found");
}

// Info.plist is written before start-up because start-up reads it. With no bundle name, neither
// the about item nor the window title is rewritten.
TEST_F(ControllerUnitTest, WithoutBundleNameTheTitlesStayAsTheyAre) {
    world->folder.write("Info.plist", infoPlist(std::nullopt));
    controller->awakeFromNib();
    EXPECT_EQ(controls.aboutMenuItem.title, "Aaargh");
    EXPECT_EQ(controls.window.title, "Orva Updater");  // the interface file's title
}

// The held search never runs, so the window stays in the Refreshing state with every control
// disabled.
TEST_F(ControllerUnitTest, BeforeTheSearchReportsNothingCanBePressed) {
    controller->awakeFromNib();
    runMain();
    EXPECT_EQ(controls.deviceLabel.text, "");
    EXPECT_EQ(controls.infoLabel.text, "Searching...");
    EXPECT_EQ(controls.infoLabel.color, app::TextColor::Black);
    EXPECT_EQ(controls.progressBar.value, 0.0);
    EXPECT_FALSE(controls.fileTextField.enabled);
    EXPECT_FALSE(controls.connectButton.enabled);
    EXPECT_FALSE(controls.updateButton.enabled);
    EXPECT_FALSE(controls.browseButton.enabled);
}

// Each state method sets exactly its listed properties, in order.
struct StateCase {
    // Also used as the generated test name, e.g.
    // Window/StateTable.SetsExactlyItsProperties/Connecting.
    const char* name;
    // Member pointer to a no-argument controller method, called on the fixture's controller.
    void (app::OrvaUpdateController::*method)();
    // The exact journal entries expected, in order and with nothing else.
    std::vector<std::string> effects;
};

// These tests skip awakeFromNib, so the journal holds only the writes of the state method under
// test.
class StateTable : public ControllerUnitTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateTable, SetsExactlyItsProperties) {
    (controller.get()->*GetParam().method)();
    EXPECT_THAT(journal(), ElementsAreArray(GetParam().effects));
}

// The order of the four disables is part of every state that begins with them.
const std::vector<std::string> kDisableAll = {"fileTextField.enabled=NO", "connectButton.enabled=NO",
                                              "updateButton.enabled=NO", "browseButton.enabled=NO"};

// Takes the extra entries by value and appends them after the four disables. For Connecting this
// gives five entries, the last being "infoLabel.text=Connecting...".
std::vector<std::string> disableAllThen(std::vector<std::string> more) {
    std::vector<std::string> all = kDisableAll;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// Finished differs from the rest: it leaves the file field alone and hides the spinner.
// UpdateButtonTerminates enables the button before it retitles it.
INSTANTIATE_TEST_SUITE_P(
    Window, StateTable,
    ::testing::Values(StateCase{"DisableAllButtons", &app::OrvaUpdateController::disableAllButtons, kDisableAll},
                      StateCase{"Refreshing", &app::OrvaUpdateController::setUIStateRefreshing,
                                disableAllThen({"progressBar.value=0", "deviceLabel.text=", "infoLabel.color=black",
                                                "infoLabel.text=Searching..."})},
                      StateCase{"Connecting", &app::OrvaUpdateController::setUIStateConnecting,
                                disableAllThen({"infoLabel.text=Connecting..."})},
                      StateCase{"Updating", &app::OrvaUpdateController::setUIStateUpdating,
                                disableAllThen({"progressBar.value=0", "infoLabel.text=Updating..."})},
                      StateCase{"Finished",
                                &app::OrvaUpdateController::setUIStateFinished,
                                {"connectButton.enabled=NO", "updateButton.enabled=NO", "browseButton.enabled=NO",
                                 "circularProgressIndicator.hidden=YES"}},
                      StateCase{"UpdateButtonTerminates",
                                &app::OrvaUpdateController::updateButtonTerminates,
                                {"updateButton.enabled=YES", "updateButton.title=Close"}}),
    [](const auto& p) { return std::string(p.param.name); });

// The flag is checked on its own because the journal records only control writes, not controller
// state.
TEST_F(ControllerUnitTest, UpdateButtonTerminatesSetsTheFlagFirst) {
    EXPECT_FALSE(controller->bUpdateButtonTerminates());
    controller->updateButtonTerminates();
    EXPECT_TRUE(controller->bUpdateButtonTerminates());
}

// ---- searchEnded:withResult: ------------------------------------------------------

struct SearchCase {
    const char* name;
    // Raw number, cast to OrvaResult in the test.
    int result;
    // Text passed with the report. It may be null for results whose labels are fixed.
    const char* text;
    std::string device;
    std::string info;
    // Log entry expected exactly once.
    std::string logLine;
    // Whether the update button ends up as an enabled Close.
    bool closes;
};

class SearchResults : public ControllerUnitTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchResults, ShowTheirTextsAndEndWhereTheyShould) {
    const SearchCase& c = GetParam();
    awake();
    // Only the DriverTooOld case shows this version, as "with driver: 1.2.3".
    engine()->setDriverVersion("1.2.3");
    controller->searchEnded(c.text, static_cast<OrvaResult>(c.result));
    // searchEnded must only queue work for the main queue. Any write before runMain means a
    // control was touched off the main queue.
    EXPECT_TRUE(journal().empty()) << "a report touched a control before the main queue ran";
    runMain();

    EXPECT_EQ(controls.deviceLabel.text, c.device);
    EXPECT_EQ(controls.infoLabel.text, c.info);
    // Every search outcome, failures included, keeps the info text black, unlike connect and
    // upload failures.
    EXPECT_EQ(controls.infoLabel.color, app::TextColor::Black);  // search failures stay black
    EXPECT_EQ(world->log.count(c.logLine), 1u) << c.logLine;
    EXPECT_EQ(controller->bUpdateButtonTerminates(), c.closes);
    if (c.closes) {
        EXPECT_TRUE(controls.updateButton.enabled);
        EXPECT_EQ(controls.updateButton.title, "Close");
        EXPECT_FALSE(controls.connectButton.enabled);
    } else {
        EXPECT_FALSE(controls.updateButton.enabled);
        // Without a Close, the title keeps its interface value "Update".
        EXPECT_EQ(controls.updateButton.title, "Update");
    }
}

const std::string kFoundInfo =
    "We recommend that you close all Audio and MIDI applications before proceeding.\n\n"
    "It will take 3-5 minutes to reprogram your Orva firmware.\n\nPress Connect to continue.";

// For 0 and 10 the report text is a device name, shown after "Found: ". For 11 and 13 the report
// text itself becomes the device label. Results 1 and 2 pass null and show fixed labels.
INSTANTIATE_TEST_SUITE_P(
    Window, SearchResults,
    ::testing::Values(
        SearchCase{"Success", 0, "Orva Q5", "Found: Orva Q5", kFoundInfo,
                   "-[OrvaUpdateController searchEnded:withResult:] ORVA_SUCCESS Orva Q5", false},
        SearchCase{"FoundNone", 1, nullptr, "No Orva Device Found",
                   std::string("Please check your Orva device is connected and powered on.") + kCloseAndRerun,
                   "-[OrvaUpdateController searchEnded:withResult:] ORVA_FOUND_NONE", true},
        SearchCase{"FoundMultiple", 2, nullptr, "More than one Orva Device Found!",
                   std::string("Please ensure that the Orva device you want to test is the only one connected.") +
                       kCloseAndRerun,
                   "-[OrvaUpdateController searchEnded:withResult:] ORVA_FOUND_MULTIPLE", true},
        SearchCase{"DriverTooOld", 10, "Orva Q5", "Found: Orva Q5 with driver: 1.2.3",
                   "Your Orva Driver is too old.\n\nPlease uninstall your Orva driver. Then re-run this update app.",
                   "-[OrvaUpdateController searchEnded:withResult:] ORVA_DRIVER_VERSION_FAIL", true},
        SearchCase{"PlistUnreadable", 11, "PIDs key not found", "PIDs key not found",
                   "There was a problem reading orva.plist\nPlease contact Brackwell",
                   "-[OrvaUpdateController searchEnded:withResult:] ORVA_PLIST_READ_FAIL", true},
        SearchCase{"DeviceDidNotComeBack", 13, "Timed out waiting for reboot", "Timed out waiting for reboot",
                   std::string("The Orva failed to rebooot\nPlease check your Orva device is connected and "
                               "powered on.") +
                       kCloseAndRerun,
                   "-[OrvaUpdateController searchEnded:withResult:] ORVA_WAIT_FOR_DEVICE_FAIL", true}),
    [](const auto& p) { return std::string(p.param.name); });

// Success enables the browse button and file field even though they stay hidden outside service
// mode. Switching service mode on later therefore shows them usable.
TEST_F(ControllerUnitTest, SearchSuccessEnablesBrowsingEvenOutsideServiceMode) {
    awake();
    controller->searchEnded("Orva Q5", update::ORVA_SUCCESS);
    runMain();
    EXPECT_THAT(journal(), ::testing::IsSupersetOf(
                               {"connectButton.enabled=YES", "browseButton.enabled=YES", "fileTextField.enabled=YES"}));
    // Enabled in the order connect, browse, file field, and still hidden.
    const auto& j = journal();
    // Index of the first matching entry, or the journal's size when absent. The IsSupersetOf check
    // above makes sure each one is present.
    const auto at = [&](const char* e) { return std::find(j.begin(), j.end(), e) - j.begin(); };
    EXPECT_LT(at("connectButton.enabled=YES"), at("browseButton.enabled=YES"));
    EXPECT_LT(at("browseButton.enabled=YES"), at("fileTextField.enabled=YES"));
    EXPECT_TRUE(controls.browseButton.enabled && controls.browseButton.hidden);
    EXPECT_TRUE(controls.fileTextField.enabled && controls.fileTextField.hidden);
}

TEST_F(ControllerUnitTest, UnhandledSearchResultIsLoggedAndLeavesTheWindowSearching) {
    // Each value is distinct, so its log entry occurs exactly once, since the log is not cleared
    // between rounds.
    for (int result : {3, 12, 99}) {
        // Calling awake again clears the journal, so each round checks only its own report.
        awake();
        controller->searchEnded("ignored", static_cast<OrvaResult>(result));
        runMain();
        // An unhandled result writes no control at all, so the window keeps the Searching state
        // from start-up.
        EXPECT_TRUE(journal().empty()) << result;
        EXPECT_EQ(world->log.count("Unexpected result:" + std::to_string(result)), 1u);
        EXPECT_FALSE(controller->bUpdateButtonTerminates());
        EXPECT_EQ(controls.infoLabel.text, "Searching...");
    }
}

// ---- connectedVersion:upgradeVersion:withResult: -----------------------------------

struct ConnectCase {
    const char* name;
    int result;
    // Decides which message result 7 shows.
    bool midiIOStarted;
    std::string device;
    // Whether an "Unexpected result:N" log line is expected.
    bool logsUnexpected;
};

class ConnectFailures : public ControllerUnitTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectFailures, ShowTheirLineInRedAndOfferOnlyClose) {
    const ConnectCase& c = GetParam();
    awake();
    controller->searchEnded("Orva Q5", update::ORVA_SUCCESS);
    runMain();
    // connectAction applies the Connecting state and queues the connection on a worker. Dropping
    // that task keeps the real engine out, so the test plays its report.
    controller->connectAction();
    held.tasks.clear();  // the engine's part is played by the test
    // The controller reads these engine values to build the device label, so they are set before
    // the report.
    engine()->setBinPath("/bundle/OrvaQ5.bvu");
    engine()->setCustomBinPath("/elsewhere/mine.bvu");
    engine()->setBMidiIOStarted(c.midiIOStarted);

    // Failures pass no versions. The label comes from the result and the engine's state alone.
    controller->connectedVersion(nullptr, nullptr, static_cast<OrvaResult>(c.result));
    runMain();
    EXPECT_EQ(controls.deviceLabel.text, c.device);
    EXPECT_EQ(controls.infoLabel.color, app::TextColor::Red);
    EXPECT_EQ(controls.infoLabel.text, std::string("There was a problem during connection") + kCloseAndRerun);
    EXPECT_TRUE(controller->bUpdateButtonTerminates());
    EXPECT_TRUE(controls.updateButton.enabled);
    EXPECT_EQ(controls.updateButton.title, "Close");
    EXPECT_EQ(world->log.count("Unexpected result:" + std::to_string(c.result)), c.logsUnexpected ? 1u : 0u);
}

// With result 7 the label depends on MIDI IO: "Cannot start bootloader" once it had started,
// "Could not start MIDI IO" otherwise. Results 3 and 42 are not handled here: they show "Unknown
// error" and are logged as unexpected. Every case shares the red connection text.
INSTANTIATE_TEST_SUITE_P(Window, ConnectFailures,
                         ::testing::Values(
                             // The file named is the configured one, also when another was chosen.
                             ConnectCase{"FileFail", 6, true, "Could not open file: /bundle/OrvaQ5.bvu", false},
                             ConnectCase{"BootloaderAfterMidiIO", 7, true, "Cannot start bootloader", false},
                             ConnectCase{"BootloaderWithoutMidiIO", 7, false, "Could not start MIDI IO", false},
                             ConnectCase{"VersionFail", 8, true, "Version check failed", false},
                             ConnectCase{"PidMismatch", 9, true, "PIDs do not match. Found 0000", false},
                             ConnectCase{"MidiIOFail", 12, false, "Failed to start MIDI IO", false},
                             ConnectCase{"WriteVerifyIsUnknownHere", 3, true, "Unknown error", true},
                             ConnectCase{"OutOfRange", 42, true, "Unknown error", true}),
                         [](const auto& p) { return std::string(p.param.name); });

// Without a custom file, the question names the upgrade version. With one, it names the file's
// last path component. For example "/home/user/images/Special Build.bvu" gives "Special
// Build.bvu", space kept.
TEST_F(ControllerUnitTest, ConnectSuccessAsksAboutTheConfiguredVersionOrTheChosenFile) {
    awake();
    controller->searchEnded("Orva Q5", update::ORVA_SUCCESS);
    runMain();
    controller->connectAction();
    held.tasks.clear();

    // Null report texts are avoided here because success puts both versions into the question.
    controller->connectedVersion("1.0.3", "1.0.4", update::ORVA_SUCCESS);
    runMain();
    EXPECT_EQ(controls.infoLabel.text, "Connected Device Firmware Version 1.0.3\n\nUpdate to Version 1.0.4?");
    EXPECT_EQ(controls.infoLabel.color, app::TextColor::Black);
    EXPECT_EQ(controls.deviceLabel.text, "Found: Orva Q5");
    EXPECT_TRUE(controls.updateButton.enabled);
    EXPECT_EQ(controls.updateButton.title, "Update");
    // Ready: only the update button; Connecting disabled the browse button and the field.
    EXPECT_FALSE(controls.connectButton.enabled);
    // Ready state: the browse button and file field stay disabled from Connecting, so the file can
    // no longer change before the update.
    EXPECT_FALSE(controls.browseButton.enabled);
    EXPECT_FALSE(controls.fileTextField.enabled);
    EXPECT_FALSE(controller->bUpdateButtonTerminates());

    engine()->setCustomBinPath("/home/user/images/Special Build.bvu");
    // A second success report with a custom path set rewrites the question, showing the text is
    // rebuilt on each report.
    controller->connectedVersion("1.0.3", "1.0.4", update::ORVA_SUCCESS);
    runMain();
    EXPECT_EQ(controls.infoLabel.text, "Connected Device Firmware Version 1.0.3\n\nUpdate to Special Build.bvu?");
}

// ---- Upload reports ----------------------------------------------------------------

TEST_F(ControllerUnitTest, UploadReportsReachTheWindowOneTaskEachInOrder) {
    // Six reports queue six main-queue tasks. Each showWaitIndicator call yields two writes:
    // unhide then start, or hide then stop. Progress values pass through unrounded, as 12.25
    // shows.
    awake();
    controller->uploadMessage("Erasing Firmware...");
    controller->uploadProgress(12.25);
    controller->uploadProgress(99.5);
    controller->showWaitIndicator(true);
    controller->uploadMessage("Waiting for reboot");
    controller->showWaitIndicator(false);
    EXPECT_TRUE(journal().empty());
    runMain();
    EXPECT_THAT(journal(),
                ElementsAre("infoLabel.text=Erasing Firmware...", "progressBar.value=12.25", "progressBar.value=99.5",
                            "circularProgressIndicator.hidden=NO", "circularProgressIndicator.startAnimation",
                            "infoLabel.text=Waiting for reboot", "circularProgressIndicator.hidden=YES",
                            "circularProgressIndicator.stopAnimation"));
    EXPECT_EQ(controls.progressBar.value, 99.5);
    // The range set at start-up is untouched by the reports.
    EXPECT_EQ(controls.progressBar.maxValue, 100.0);
}

TEST_F(ControllerUnitTest, UploadSuccessNamesTheModelInBlack) {
    // The common first sentence. The unconfirmed case adds a second paragraph.
    const std::string success = "Your Orva Firmware has been successfully updated";  // no model yet
    const struct {
        bool confirmed;
        std::string text;
    } cases[] = {
        {true, success},
        // The device did not acknowledge the end of the update: say no more than is known.
        {false, success + "\n\nThe device did not confirm the new firmware. If it does not start normally, run "
                          "the update again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.confirmed);
        // TearDown then SetUp gives each case a fresh controller, updater and log, which awake
        // alone would not reset.
        TearDown();
        SetUp();
        awake();
        // Set on the updater before the report, since the text depends on it.
        controller->updater()->setBFinishConfirmed(c.confirmed);
        controller->uploadFinished("Upload complete", update::ORVA_SUCCESS);
        runMain();
        EXPECT_EQ(controls.infoLabel.text, c.text);
        EXPECT_EQ(controls.infoLabel.color, app::TextColor::Black);
        // The text comes first, then the Finished writes, then the Close writes. No colour entry
        // appears, so success leaves the black set at start-up.
        EXPECT_THAT(journal(),
                    ElementsAre("infoLabel.text=" + c.text, "connectButton.enabled=NO", "updateButton.enabled=NO",
                                "browseButton.enabled=NO", "circularProgressIndicator.hidden=YES",
                                "updateButton.enabled=YES", "updateButton.title=Close"));
        // The controller keeps the last upload result and confirmation after the window is
        // updated.
        EXPECT_EQ(controller->lastUploadResult(), update::ORVA_SUCCESS);
        EXPECT_EQ(controller->lastUploadConfirmed(), c.confirmed);
    }
}

TEST_F(ControllerUnitTest, UploadFailureShowsTheMessageInRed) {
    awake();
    // The spinner is shown first so the check below proves that a failure hides it.
    controls.circularProgressIndicator.setHidden(false);
    controller->uploadFinished("Erase Failed...", update::ORVA_ERASE_FAIL);
    runMain();
    // The failure message is shown as given, with the close-and-rerun ending appended, in red.
    EXPECT_EQ(controls.infoLabel.text, std::string("Erase Failed...") + kCloseAndRerun);
    EXPECT_EQ(controls.infoLabel.color, app::TextColor::Red);
    EXPECT_TRUE(controls.circularProgressIndicator.hidden);
    EXPECT_TRUE(controller->bUpdateButtonTerminates());
    EXPECT_EQ(controls.updateButton.title, "Close");
    EXPECT_EQ(controller->lastUploadResult(), update::ORVA_ERASE_FAIL);
}

// ---- Actions -------------------------------------------------------------------------

TEST_F(ControllerUnitTest, UpdateStartsTheUpgradeOnAWorker) {
    awake();
    // The Updating state is applied at once, before any queue runs, followed by the progress bar
    // animation. Exactly one worker task is queued and the application is not ended.
    controller->updateAction();
    EXPECT_THAT(journal(), ElementsAre("fileTextField.enabled=NO", "connectButton.enabled=NO",
                                       "updateButton.enabled=NO", "browseButton.enabled=NO", "progressBar.value=0",
                                       "infoLabel.text=Updating...", "progressBar.startAnimation"));
    ASSERT_EQ(held.tasks.size(), 1u);
    EXPECT_EQ(application.terminateCount, 0);
}

TEST_F(ControllerUnitTest, ConnectNeverCallsConnectWhenMidiIOCannotStart) {
    awake();  // no search ran: the engine knows no device
    // The Connecting text appears synchronously, before the worker runs.
    controller->connectAction();
    EXPECT_EQ(controls.infoLabel.text, "Connecting...");
    // No search ran, so the worker finds no MIDI IO. The log then shows neither the updater's
    // connect nor a bootloader command.
    held.runAll();
    runMain();
    EXPECT_EQ(controls.deviceLabel.text, "Failed to start MIDI IO");
    EXPECT_FALSE(world->log.contains("-[Updater connect]"));
    EXPECT_FALSE(world->log.contains("CMD_BOOTLOADER"));
}

TEST_F(ControllerUnitTest, ClosingSurvivesARefreshAndCloseNeverStartsAnUpdate) {
    awake();
    controller->searchEnded(nullptr, update::ORVA_FOUND_NONE);
    runMain();
    ASSERT_EQ(controls.updateButton.title, "Close");

    // Refresh disables the update button but keeps both its Close title and the flag. It queues
    // one new search.
    controller->refreshAction();
    EXPECT_EQ(controls.infoLabel.text, "Searching...");
    EXPECT_FALSE(controls.updateButton.enabled);
    EXPECT_EQ(controls.updateButton.title, "Close");
    EXPECT_TRUE(controller->bUpdateButtonTerminates());
    ASSERT_EQ(held.tasks.size(), 1u);  // the new search
    held.tasks.clear();

    // The new search finds the device; the flag still ends the application.
    controller->searchEnded("Orva Q5", update::ORVA_SUCCESS);
    runMain();
    controls.journal.clear();
    controller->updateAction();
    EXPECT_EQ(application.terminateCount, 1);
    EXPECT_TRUE(held.tasks.empty());
    EXPECT_TRUE(journal().empty());
}

// ---- Service mode ------------------------------------------------------------------

TEST_F(ControllerUnitTest, ServiceModeSwitchShowsTheChooserAndSwitchingOffForgetsTheChoice) {
    awake();
    // The first click turns service mode on, retitles the menu item and shows the chooser.
    controller->serviceModeClicked();
    EXPECT_TRUE(controller->bSeviceMode());
    EXPECT_EQ(controls.serviceModeMenuItem.title, "Normal Mode");
    EXPECT_FALSE(controls.browseButton.hidden);
    EXPECT_FALSE(controls.fileTextField.hidden);
    EXPECT_TRUE(world->log.contains("-[OrvaUpdateController serviceModeClicked:] "));

    // The scripted panel answers OK with one file, so browseAction stores its path on the engine.
    auto& panel = application.scriptPanel();
    panel.response = app::OpenPanel::Response::OK;
    panel.urls = {"/images/custom.bvu"};
    panel.entries["/images/custom.bvu"] = {};
    controller->browseAction();
    ASSERT_EQ(engine()->customBinPath(), "/images/custom.bvu");

    controls.journal.clear();
    // Switching off hides the chooser, empties the field text and forgets the custom path.
    controller->serviceModeClicked();
    EXPECT_FALSE(controller->bSeviceMode());
    EXPECT_THAT(journal(), ElementsAre("serviceModeMenuItem.title=Service Mode", "browseButton.hidden=YES",
                                       "fileTextField.hidden=YES", "fileTextField.text="));
    EXPECT_EQ(engine()->customBinPath(), std::nullopt);

    // Switching on again starts without a choice; switching on changes nothing else.
    controls.journal.clear();
    // Switching on again writes only three entries. The field stays empty and no custom path is
    // restored.
    controller->serviceModeClicked();
    EXPECT_THAT(journal(), ElementsAre("serviceModeMenuItem.title=Normal Mode", "browseButton.hidden=NO",
                                       "fileTextField.hidden=NO"));
    EXPECT_EQ(engine()->customBinPath(), std::nullopt);
}

// updateAction disabled the chooser. Service mode only unhides it and does not enable it.
TEST_F(ControllerUnitTest, ServiceModeDuringAnUpdateShowsDisabledControls) {
    awake();
    controller->updateAction();
    controller->serviceModeClicked();
    EXPECT_FALSE(controls.browseButton.hidden);
    EXPECT_FALSE(controls.browseButton.enabled);
    EXPECT_FALSE(controls.fileTextField.hidden);
    EXPECT_FALSE(controls.fileTextField.enabled);
}

// ---- File chooser ----------------------------------------------------------------

struct EnableCase {
    const char* path;
    // Answer of the panel's directory query for the path.
    app::ResourceQuery isDirectory;
    // Answer of the panel's package query for the path.
    app::ResourceQuery isPackage;
    bool enabled;
};

// Files qualify only when their name ends in ".bvu", in any case, so "bvu" and ".bvu.txt" do not.
// Directories qualify whatever their name, unless they are packages. A failed directory query
// enables the entry, and a failed package query counts as not a package.
TEST_F(ControllerUnitTest, PanelEnablesImagesAndFoldersButNotPackages) {
    using Q = app::ResourceQuery;
    const EnableCase cases[] = {
        {"/a/firmware.bvu", Q::No, Q::No, true},
        {"/a/FIRMWARE.BVU", Q::No, Q::No, true},
        {"/a/firmware.Bvu", Q::No, Q::No, true},
        {"/a/firmware.bin", Q::No, Q::No, false},
        {"/a/firmware.bvu.txt", Q::No, Q::No, false},
        {"/a/bvu", Q::No, Q::No, false},
        {"/a/firmware", Q::No, Q::No, false},
        {"/a/folder", Q::Yes, Q::No, true},
        {"/a/folder.bvu", Q::Yes, Q::No, true},
        {"/a/Tool.app", Q::Yes, Q::Yes, false},
        {"/a/Plugin.bundle", Q::Yes, Q::Yes, false},
        {"/a/unreadable.txt", Q::Failed, Q::Failed, true},  // directory query failed
        {"/a/odd-folder", Q::Yes, Q::Failed, true},         // package query failed: not a package
    };
    app::HeadlessOpenPanel panel;
    // Every path is registered before any query, so each lookup finds its own answers.
    for (const EnableCase& c : cases) panel.entries[c.path] = {c.isDirectory, c.isPackage};
    for (const EnableCase& c : cases) {
        EXPECT_EQ(controller->panelShouldEnableURL(panel, c.path), c.enabled) << c.path;
    }
}

// The three scripted panels are used in order, one per browseAction. Cancel keeps the earlier
// choice even though that panel also lists a file.
TEST_F(ControllerUnitTest, BrowseStoresTheFullPathAndShowsTheNameCancelKeepsTheChoice) {
    awake();
    auto& first = application.scriptPanel();
    first.response = app::OpenPanel::Response::OK;
    first.urls = {"/home/user/images/first.bvu"};
    auto& cancelled = application.scriptPanel();
    cancelled.response = app::OpenPanel::Response::Cancel;
    cancelled.urls = {"/home/user/images/ignored.bvu"};
    auto& second = application.scriptPanel();
    second.response = app::OpenPanel::Response::OK;
    second.urls = {"/home/user/images/second.BVU"};

    controller->browseAction();
    // application.used keeps panels in the order they were run. The first one is checked for a
    // single-file chooser that ran once.
    const app::HeadlessOpenPanel& used = *application.used.at(0);
    EXPECT_TRUE(used.canChooseFiles);
    EXPECT_FALSE(used.canChooseDirectories);
    EXPECT_FALSE(used.allowsMultipleSelection);
    EXPECT_EQ(used.runs, 1);
    EXPECT_EQ(engine()->customBinPath(), "/home/user/images/first.bvu");
    // The engine gets the full path, while the field shows only the name, with its case kept, as
    // "second.BVU" shows.
    EXPECT_EQ(controls.fileTextField.text, "first.bvu");
    EXPECT_TRUE(world->log.contains("-[OrvaUpdateController browseAction:] /home/user/images/first.bvu"));

    controller->browseAction();
    EXPECT_EQ(engine()->customBinPath(), "/home/user/images/first.bvu");
    EXPECT_EQ(controls.fileTextField.text, "first.bvu");

    controller->browseAction();
    EXPECT_EQ(engine()->customBinPath(), "/home/user/images/second.BVU");
    EXPECT_EQ(controls.fileTextField.text, "second.BVU");
}

// A trailing slash is ignored, "/" stays "/", and empty input gives an empty name.
TEST(LastPathComponent, MatchesWhatAFileChooserShows) {
    EXPECT_EQ(app::lastPathComponent("/a/b/c.bvu"), "c.bvu");
    EXPECT_EQ(app::lastPathComponent("c.bvu"), "c.bvu");
    EXPECT_EQ(app::lastPathComponent("/a/b/"), "b");
    EXPECT_EQ(app::lastPathComponent("/"), "/");
    EXPECT_EQ(app::lastPathComponent(""), "");
}

}  // namespace
}  // namespace orva::test
