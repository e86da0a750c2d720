// The window controller driving the real engine against emulated devices on
// simulated time: whole updates, service mode, and every failure the window
// reports, each ending where the window says it ends.
#include "tests/app/AppTestSupport.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <functional>

namespace orva::test {
namespace {

// Ends every message that leaves the window in the Close state; the two newlines set it a blank
// line below the message it follows.
constexpr const char* kCloseAndRerun = "\n\nNow close this window and re-run the update app.";
// The Q5 image size in bytes; the K8 image is written at 300, so the two models' images differ in
// length as well as in name.
constexpr size_t kStandardImageSize = 1000;

// Gives each test a configuration that lists both models and their two images, so a test only has
// to add devices and faults before pressing buttons.
class EndToEnd : public ControllerTest {
protected:
    void SetUp() override {
        ControllerTest::SetUp();
        Config config;
        config.entries = {Q5Entry(), K8Entry()};
        world->writeConfig(config);
        world->writeResource("OrvaQ5.bvu", patternImage(kStandardImageSize));
        world->writeResource("OrvaK8.bvu", patternImage(300));
    }

    // awakeFromNib starts the search, and running the simulated clock until idle lets it finish,
    // so the device label is final when start returns.
    void start() {
        controller->awakeFromNib();
        world->clock.runUntilIdle();
    }
    // Calls the action through a member pointer and then drains simulated time, so every reply,
    // timer and main-queue task the action causes has run before the test checks the window.
    void press(void (app::OrvaUpdateController::*action)()) {
        (controller.get()->*action)();
        world->clock.runUntilIdle();
    }
    // The window's last state for every ending: the update button has become an enabled "Close",
    // Connect and Browse are off, and pressing Close terminates once more than before, whatever
    // earlier presses counted.
    void expectClosing() {
        EXPECT_TRUE(controller->bUpdateButtonTerminates());
        EXPECT_TRUE(controls.updateButton.enabled);
        EXPECT_EQ(controls.updateButton.title, "Close");
        EXPECT_FALSE(controls.connectButton.enabled);
        EXPECT_FALSE(controls.browseButton.enabled);
        const int before = application.terminateCount;
        press(&app::OrvaUpdateController::updateAction);
        EXPECT_EQ(application.terminateCount, before + 1);
    }
};

TEST_F(EndToEnd, StandardDeviceIsFoundConnectedAndUpdated) {
    emu::EmulatedDevice& device = world->addStandardDevice();
    start();
    EXPECT_EQ(controls.deviceLabel.text, "Found: Orva Q5");
    EXPECT_TRUE(controls.connectButton.enabled);

    // Connect reads the device's version and offers the new one; the update button is enabled only
    // after that.
    press(&app::OrvaUpdateController::connectAction);
    EXPECT_EQ(controls.infoLabel.text, "Connected Device Firmware Version 1.0.3\n\nUpdate to Version 1.0.4?");
    EXPECT_TRUE(controls.updateButton.enabled);
    EXPECT_FALSE(controls.connectButton.enabled);

    press(&app::OrvaUpdateController::updateAction);
    EXPECT_EQ(controls.infoLabel.text, "Your Q5 Firmware has been successfully updated");
    EXPECT_EQ(controls.infoLabel.color, app::TextColor::Black);
    EXPECT_TRUE(device.checksumAccepted());
    EXPECT_EQ(device.resetsReceived(), 1u);

    // The bar went to 100, one report at a time, never outside its range.
    const auto& values = controls.progressBar.values;
    // More than 100 reports, with 0 and 100 as the extremes and 100 as the last, shows the bar
    // filled in many steps and never left 0 to 100.
    ASSERT_GT(values.size(), 100u);
    EXPECT_EQ(values.back(), 100.0);
    EXPECT_EQ(*std::min_element(values.begin(), values.end()), 0.0);
    EXPECT_EQ(*std::max_element(values.begin(), values.end()), 100.0);
    // Both lines are in this order: the finish is reported before the reset.
    EXPECT_EQ(standardOutput.lines, (std::vector<std::string>{"Finished", "Reset sent"}));
    expectClosing();
}

TEST_F(EndToEnd, Tl8DeviceSpinsTheWaitIndicatorOnlyWhileItReboots) {
    world->addTl8Device(tl8Identity());
    start();
    EXPECT_EQ(controls.deviceLabel.text, "Found: Orva K8");
    press(&app::OrvaUpdateController::connectAction);
    EXPECT_EQ(controls.infoLabel.text, "Connected Device Firmware Version 2.0.7\n\nUpdate to Version 2.1.0?");
    // Clearing the journal here means only entries made during the update are checked below.
    controls.journal.clear();
    press(&app::OrvaUpdateController::updateAction);
    EXPECT_EQ(controls.infoLabel.text, "Your K8 Firmware has been successfully updated");

    std::vector<std::string> spinner;
    for (const auto& e : journal()) {
        // rfind with position 0 can match only at the start, so this is a prefix test on the
        // journal entry.
        if (e.rfind("circularProgressIndicator.", 0) == 0) spinner.push_back(e);
    }
    // The indicator is shown and started once, for the reboot, then hidden and stopped; the last
    // hide comes from the finished state, which hides it again even though it is already hidden.
    EXPECT_THAT(spinner, ::testing::ElementsAre(
                             "circularProgressIndicator.hidden=NO", "circularProgressIndicator.startAnimation",
                             "circularProgressIndicator.hidden=YES", "circularProgressIndicator.stopAnimation",
                             "circularProgressIndicator.hidden=YES"));  // setUIStateFinished
    EXPECT_FALSE(controls.circularProgressIndicator.animating);
    EXPECT_EQ(controller->lastUploadConfirmed(), true);
    expectClosing();
}

// The finish goes unanswered five times: the update goes on and succeeds, and
// the window says no more than is known.
TEST_F(EndToEnd, Tl8DeviceThatNeverConfirmsTheFinishIsUpdatedWithAWarning) {
    emu::EmulatedDevice& device = world->addTl8Device(tl8Identity());
    start();
    press(&app::OrvaUpdateController::connectAction);
    // The faults are set after Connect, so connecting runs without them and only the update meets
    // the unanswered finish.
    emu::FaultPlan faults;
    faults.noReply.push_back({protocol::CMDFINISH, 1, 5});
    device.setFaults(faults);
    press(&app::OrvaUpdateController::updateAction);
    EXPECT_EQ(controls.infoLabel.text,
              "Your K8 Firmware has been successfully updated\n\nThe device did not confirm the new firmware. If it "
              "does not start normally, run the update again.");
    EXPECT_EQ(controls.infoLabel.color, app::TextColor::Black);
    // The result alone is success; the missing confirmation shows only in the confirmed flag and
    // the extra warning text.
    EXPECT_EQ(controller->lastUploadResult(), update::ORVA_SUCCESS);
    EXPECT_EQ(controller->lastUploadConfirmed(), false);
    expectClosing();
}

TEST_F(EndToEnd, ServiceModeImageIsWrittenEvenAfterServiceModeIsSwitchedOff) {
    emu::EmulatedDevice& device = world->addTl8Device(tl8Identity());
    std::vector<uint8_t> custom(200);
    // These bytes differ from the standard pattern from the first byte on (0xA0 here, 0 there), so
    // matching flash proves the chosen file was written.
    for (size_t i = 0; i < custom.size(); ++i) custom[i] = static_cast<uint8_t>(0xA0 ^ i);
    const std::string customPath = world->folder.write("custom.bvu", custom);

    start();
    press(&app::OrvaUpdateController::serviceModeClicked);
    auto& panel = application.scriptPanel();
    // The panel's answer is scripted before Browse is pressed, so browseAction receives OK and
    // this one path.
    panel.response = app::OpenPanel::Response::OK;
    panel.urls = {customPath};
    press(&app::OrvaUpdateController::browseAction);
    EXPECT_EQ(controls.fileTextField.text, "custom.bvu");

    press(&app::OrvaUpdateController::connectAction);
    EXPECT_EQ(controls.infoLabel.text, "Connected Device Firmware Version 2.0.7\n\nUpdate to custom.bvu?");
    EXPECT_EQ(controls.deviceLabel.text, "Found: Orva K8");

    // Switching off forgets the choice; the image opened at Connect is still the one written.
    press(&app::OrvaUpdateController::serviceModeClicked);
    // Switching service mode off clears both the engine's custom path and the text field.
    EXPECT_EQ(engine()->customBinPath(), std::nullopt);
    EXPECT_EQ(controls.fileTextField.text, "");
    press(&app::OrvaUpdateController::updateAction);
    EXPECT_EQ(controls.infoLabel.text, "Your K8 Firmware has been successfully updated");
    // Asserted first so std::equal never reads past the end of flash.
    ASSERT_GE(device.flash().size(), custom.size());
    EXPECT_TRUE(std::equal(custom.begin(), custom.end(), device.flash().begin()));
}

// Every failure the window reports, from the situation in the world to the
// window's last word.
class Failures;
// One scenario: hooks run at three moments of start-up, then up to two presses, then the label,
// text and colour the window must end with.
struct FailureCase {
    const char* name;
    std::function<void(Failures&)> arrange;        // before start-up
    std::function<void(Failures&)> beforeSearch;   // after start-up, before the first search runs
    std::function<void(Failures&)> beforeConnect;  // after the first search
    // Connect is pressed only when this is at least 1, and Update only when it is 2.
    int stepsToPress;                              // 0: the search fails; 1: Connect fails; 2: the update fails
    std::string device;                            // deviceLabel at the end ("" : unchanged from Found)
    std::string info;
    app::TextColor color;
};

// Each FailureCase runs as its own test, named after the case.
class Failures : public EndToEnd, public ::testing::WithParamInterface<FailureCase> {
public:
    emu::EmulatedDevice* device = nullptr;
    // The case lambdas are not members of the fixture and cannot reach its protected members, so
    // these public helpers hand them the world and the engine.
    SimWorld& w() { return *world; }
    update::Updater& eng() { return *engine(); }
    // Keeps a pointer to the device so later hooks, such as removing it before Connect, can find
    // it.
    void addStandard(emu::FaultPlan faults = {}) {
        device = &world->addStandardDevice();
        device->setFaults(faults);
    }
    // Builds a driver bundle whose Info.plist carries only CFBundleVersion, then installs it under
    // the bundle ID that the DriverTooOld case gives the engine.
    void writeDriver(const std::string& version) {
        const std::string bundle = world->folder.path() + "/OrvaDriver.kext";
        std::filesystem::create_directories(bundle + "/Contents");
        world->folder.write("OrvaDriver.kext/Contents/Info.plist",
                            "<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleVersion</key>"
                            "<string>" +
                                version + "</string></dict></plist>\n");
        world->drivers.install("com.orva.driver", bundle, true);
    }
};

// A plan whose single entry withholds replies to command, like the finish fault above but with
// 1000 where that one has 5.
emu::FaultPlan silent(int command) {
    emu::FaultPlan plan;
    plan.noReply.push_back({command, 1, 1000});
    return plan;
}

// arrange runs before awakeFromNib, beforeSearch after it but before the clock runs, so engine
// settings made there are in place when the search itself runs.
TEST_P(Failures, EndInClosingWithTheirMessage) {
    const FailureCase& c = GetParam();
    c.arrange(*this);
    controller->awakeFromNib();
    if (c.beforeSearch) c.beforeSearch(*this);
    world->clock.runUntilIdle();
    if (c.beforeConnect) c.beforeConnect(*this);
    // The device label is streamed on failure, so a case whose button stayed disabled shows what
    // the search reported.
    if (c.stepsToPress >= 1) {
        ASSERT_TRUE(controls.connectButton.enabled) << controls.deviceLabel.text;
        press(&app::OrvaUpdateController::connectAction);
    }
    if (c.stepsToPress >= 2) {
        ASSERT_TRUE(controls.updateButton.enabled) << controls.deviceLabel.text;
        press(&app::OrvaUpdateController::updateAction);
    }
    EXPECT_EQ(controls.deviceLabel.text, c.device);
    EXPECT_EQ(controls.infoLabel.text, c.info);
    EXPECT_EQ(controls.infoLabel.color, c.color);
    expectClosing();
}

// Shared by the cases where Connect fails; each of them ends in red.
const std::string kConnectionProblem = std::string("There was a problem during connection") + kCloseAndRerun;

// Search failures end in black with a label naming the cause; Connect and update failures end in
// red.
INSTANTIATE_TEST_SUITE_P(
    Window, Failures,
    ::testing::Values(
        FailureCase{"NoDevice", [](Failures&) {}, nullptr, nullptr, 0, "No Orva Device Found",
                    std::string("Please check your Orva device is connected and powered on.") + kCloseAndRerun,
                    app::TextColor::Black},
        FailureCase{"OfflineDeviceCountsAsAbsent",
                    [](Failures& f) { f.w().setOffline(f.w().addStandardDevice(), true); }, nullptr, nullptr, 0,
                    "No Orva Device Found",
                    std::string("Please check your Orva device is connected and powered on.") + kCloseAndRerun,
                    app::TextColor::Black},
        FailureCase{"TwoModels",
                    [](Failures& f) {
                        f.w().addStandardDevice();
                        f.w().addTl8Device(tl8Identity());
                    },
                    nullptr, nullptr, 0, "More than one Orva Device Found!",
                    std::string("Please ensure that the Orva device you want to test is the only one connected.") +
                        kCloseAndRerun,
                    app::TextColor::Black},
        FailureCase{"NoConfiguration", [](Failures& f) { f.w().removeConfig(); }, nullptr, nullptr, 0,
                    "orva.plist not found", "There was a problem reading orva.plist\nPlease contact Brackwell",
                    app::TextColor::Black},
        FailureCase{"ConfigurationWithoutPIDs",
                    [](Failures& f) {
                        Config config;
                        config.hasPIDs = false;
                        f.w().writeConfig(config);
                    },
                    nullptr, nullptr, 0, "PIDs key not found",
                    "There was a problem reading orva.plist\nPlease contact Brackwell", app::TextColor::Black},
        FailureCase{"DriverTooOld",
                    [](Failures& f) {
                        f.addStandard();
                        f.writeDriver("1.9");
                    },
                    [](Failures& f) {
                        // Set after awakeFromNib but before the search runs. The expected "too
                        // old" means 1.9 counts as below 1.10, a comparison by number part by
                        // part, not by text, where "1.9" would sort after "1.10".
                        f.eng().setBundleID("com.orva.driver");
                        f.eng().setMinDriverVersion("1.10");
                    },
                    nullptr, 0, "Found: Orva Q5 with driver: 1.9",
                    "Your Orva Driver is too old.\n\nPlease uninstall your Orva driver. Then re-run this update app.",
                    app::TextColor::Black},
        FailureCase{"DeviceGoneBeforeConnect", [](Failures& f) { f.addStandard(); },
                    nullptr,
                    [](Failures& f) {
                        // The search has already found the device; removing it from the MIDI
                        // system now makes opening its ports fail at Connect.
                        f.w().midi.removeDevice(f.w().refOf(*f.device));
                    },
                    1, "Failed to start MIDI IO", kConnectionProblem, app::TextColor::Red},
        FailureCase{"BootloaderSilent",
                    [](Failures& f) { f.addStandard(silent(protocol::CMD_BOOTLOADER)); },
                    nullptr, nullptr, 1, "Cannot start bootloader", kConnectionProblem, app::TextColor::Red},
        FailureCase{"VersionSilent",
                    [](Failures& f) { f.addStandard(silent(protocol::CMD_VERSION)); },
                    nullptr, nullptr, 1, "Version check failed", kConnectionProblem, app::TextColor::Red},
        FailureCase{"ImageMissing",
                    [](Failures& f) {
                        f.addStandard();
                        // With the Q5 image gone, Connect cannot open it; the label shows "(null)"
                        // where a path would stand.
                        f.w().folder.remove("OrvaQ5.bvu");
                    },
                    nullptr, nullptr, 1, "Could not open file: (null)", kConnectionProblem, app::TextColor::Red},
        FailureCase{"EraseSilent",
                    [](Failures& f) { f.addStandard(silent(protocol::CMD_ERASE)); },
                    nullptr, nullptr, 2, "Found: Orva Q5", std::string("Erase Failed...") + kCloseAndRerun,
                    app::TextColor::Red},
        FailureCase{"ReadBackDiffers",
                    [](Failures& f) {
                        emu::FaultPlan plan;
                        // The device's answers to reads do not match what was written, so
                        // verification fails during the update.
                        plan.corruptReadBack.push_back({protocol::CMD_READ, 1, 1000});
                        f.addStandard(plan);
                    },
                    nullptr, nullptr, 2, "Found: Orva Q5", std::string("Write/ Verify Failed") + kCloseAndRerun,
                    app::TextColor::Red},
        FailureCase{"ChecksumRefused",
                    [](Failures& f) {
                        emu::FaultPlan plan;
                        // The upload goes through, but the device refuses the final checksum.
                        plan.refuseChecksum = true;
                        f.addStandard(plan);
                    },
                    nullptr, nullptr, 2, "Found: Orva Q5", std::string("Checksum Failed...") + kCloseAndRerun,
                    app::TextColor::Red},
        FailureCase{"Tl8NeverBackOnline",
                    [](Failures& f) {
                        emu::FaultPlan plan;
                        // The K8 is never seen again after its reboot, so the update stops waiting
                        // and reports the timeout.
                        plan.neverComeBackOnline = true;
                        f.w().addTl8Device(tl8Identity()).setFaults(plan);
                    },
                    nullptr, nullptr, 2, "Found: Orva K8", std::string("Timed out waiting for reboot") + kCloseAndRerun,
                    app::TextColor::Red}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orva::test
