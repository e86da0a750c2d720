#pragma once
// A simulated world for tests of orva-updater: simulated time, the main and
// global queues running on it, virtual MIDI services with emulated devices, a
// notification center, a capturing system log, a resource bundle in a temporary
// folder with a writable orva.plist, and an empty driver registry. All of it is
// installed with the MIDI module's process-wide state for as long as the world
// exists (update::ServicesScope).
//
// The test thread plays both the main thread and the worker: every sleep of the
// code under test advances the simulated clock and runs whatever fell due on the
// way (device replies, SysEx completions, main-queue tasks such as MIDI
// notifications).
#include "Common/Update/ServicesScope.h"
#include "Common/Update/Updater.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedMidiDevice.h"
#include "platform/clock/SimClock.h"
#include "platform/dispatch/TimelineQueue.h"
#include "platform/drivers/DriverRegistry.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/LogSink.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/midi/virtual/VirtualMidiServices.h"
#include "tests/support/Configuration.h"
#include "tests/support/RecordingDelegate.h"
#include "tests/support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

class SimWorld {
public:
    SimWorld();
    ~SimWorld();
    SimWorld(const SimWorld&) = delete;
    SimWorld& operator=(const SimWorld&) = delete;

    // --- Devices ---
    // Adds an emulated device to the MIDI services. A unique ID already in use is
    // replaced by a fresh one.
    emu::EmulatedDevice& addDevice(emu::Protocol protocol, emu::Identity identity = {});
    emu::EmulatedDevice& addStandardDevice(emu::Identity identity = {}) {
        return addDevice(emu::Protocol::Standard, std::move(identity));
    }
    emu::EmulatedDevice& addTl8Device(emu::Identity identity = {});
    platform::midi::Ref refOf(const emu::EmulatedDevice& device) const;
    // Marks the device offline (or back online) in the MIDI services, as a
    // property change that notifies every client.
    void setOffline(const emu::EmulatedDevice& device, bool offline);
    // Every message the device received, as byte strings.
    static std::vector<std::vector<uint8_t>> received(const emu::EmulatedDevice& device);

    // --- Bundle ---
    // Writes orva.plist (XML text, or a whole configuration).
    void writeConfigXml(const std::string& xml);
    void writeConfig(const Config& config) { writeConfigXml(ConfigXml(config)); }
    void removeConfig();
    // Writes orva.plist naming one model, the Q5 (PID 0x0001) said to speak
    // `protocol`, with the image "image.bvu", and the image; returns its path.
    std::string writeSingleModelBundle(emu::Protocol protocol, const std::vector<uint8_t>& image);
    // Writes a resource file of the bundle; returns its path.
    std::string writeResource(const std::string& name, const std::vector<uint8_t>& bytes);
    std::string resourcePath(const std::string& name) const { return folder.file(name); }

    // --- Time ---
    uint64_t nowMs() { return clock.nowUs() / 1000; }
    // Lets simulated time run until nothing is pending, at most `ms` further.
    void runFor(uint64_t ms);

    // Owned services, in the order they are built (and the reverse of teardown).
    platform::SimClock clock;
    platform::TimelineQueue mainQueue;
    platform::TimelineQueue globalQueue;
    platform::foundation::NotificationCenter notifications;
    platform::foundation::CapturingLogSink log;
    TempFolder folder;
    platform::foundation::Bundle bundle;
    platform::drivers::InMemoryDriverRegistry drivers;
    platform::midi::VirtualMidiServices midi;

private:
    update::ServicesScope scope_;
    std::vector<std::unique_ptr<emu::EmulatedDevice>> devices_;
    std::vector<std::unique_ptr<emu::EmulatedMidiDevice>> attachments_;
};

// Fixture: a fresh SimWorld for every test.
class SimWorldTest : public ::testing::Test {
protected:
    void SetUp() override { world = std::make_unique<SimWorld>(); }
    void TearDown() override { world.reset(); }
    std::unique_ptr<SimWorld> world;
};

}  // namespace orva::test
