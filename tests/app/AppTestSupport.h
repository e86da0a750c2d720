#pragma once
// What the tests of the application share: a queue that holds worker tasks
// until the test runs them, and a controller wired to headless controls in a
// simulated world.
#include "Common/Update/StandardOutput.h"
#include "mac-app/HeadlessOutlets.h"
#include "mac-app/OrvaUpdateController.h"
#include "platform/Platform.h"
#include "platform/dispatch/TaskQueue.h"
#include "tests/support/SimWorld.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orva::test {

// Keeps every task until the test runs it, on the test thread (which then
// plays the worker).
class HeldQueue final : public platform::TaskQueue {
public:
    void async(std::function<void()> task) override { tasks.push_back(std::move(task)); }
    // Runs the held tasks in order, those queued meanwhile included; returns how many ran.
    size_t runAll() {
        size_t ran = 0;
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            task();
            ++ran;
        }
        return ran;
    }
    std::deque<std::function<void()>> tasks;
};

// Collects "Finished" and "Reset sent" instead of writing them to stdout.
class StandardOutputCapture {
public:
    StandardOutputCapture() { previous_ = update::SetStandardOutputWriter(&StandardOutputCapture::write, this); }
    ~StandardOutputCapture() { update::SetStandardOutputWriter(previous_.writer, previous_.context); }
    std::vector<std::string> lines;

private:
    static void write(void* context, const char* line) {
        static_cast<StandardOutputCapture*>(context)->lines.emplace_back(line);
    }
    update::StandardOutputTarget previous_;
};

inline emu::Identity tl8Identity() {
    emu::Identity id;
    id.productID = 0x0108;
    id.name = "Orva K8";
    id.model = "K8";
    id.uniqueID = 0x4B380108;
    id.versionMajor = '2';
    id.versionMinor = '0';
    id.versionBuild = '7';
    return id;
}

// Image bytes of a given size with a simple pattern.
inline std::vector<uint8_t> patternImage(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
    return bytes;
}

// A controller wired to a window of headless controls in a fresh simulated
// world. The Info.plist of the bundle names the application "Orva Test".
class ControllerTest : public SimWorldTest {
protected:
    void SetUp() override {
        SimWorldTest::SetUp();
        world->folder.write("Info.plist", infoPlist("Orva Test"));
        controller = std::make_shared<app::OrvaUpdateController>();
        wire(*controller);
    }
    void TearDown() override {
        held.tasks.clear();
        controller.reset();
        SimWorldTest::TearDown();
    }

    static std::string infoPlist(const std::optional<std::string>& name) {
        std::string x =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
            "  <key>CFBundleIdentifier</key><string>com.orva.test</string>\n";
        if (name) x += "  <key>CFBundleName</key><string>" + XmlEscape(*name) + "</string>\n";
        return x + "</dict>\n</plist>\n";
    }

    void wire(app::OrvaUpdateController& c) {
        c.deviceLabel = &controls.deviceLabel;
        c.infoLabel = &controls.infoLabel;
        c.fileTextField = &controls.fileTextField;
        c.connectButton = &controls.connectButton;
        c.updateButton = &controls.updateButton;
        c.browseButton = &controls.browseButton;
        c.window = &controls.window;
        c.aboutMenuItem = &controls.aboutMenuItem;
        c.serviceModeHidden = &controls.serviceModeHidden;
        c.serviceModeMenuItem = &controls.serviceModeMenuItem;
        c.progressBar = &controls.progressBar;
        c.circularProgressIndicator = &controls.circularProgressIndicator;
        c.application = &application;
    }

    // Worker tasks wait in `held` until the test runs them.
    void holdWorkerTasks() { platform::current().globalQueue = &held; }
    // Runs every main-queue task (and whatever falls due) on simulated time.
    void runMain() { world->clock.runUntilIdle(); }
    const std::vector<std::string>& journal() const { return controls.journal.entries(); }
    std::shared_ptr<update::Updater> engine() const { return controller->updater(); }

    app::HeadlessWindowControls controls;
    app::HeadlessApplication application;
    std::shared_ptr<app::OrvaUpdateController> controller;
    HeldQueue held;
    StandardOutputCapture standardOutput;
};

}  // namespace orva::test
