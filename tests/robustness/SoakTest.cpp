// A soak: 200 whole updates in one process, standard and TL8 by turns, with
// 2 % of the device's replies lost at random (seeded, so every run is the same).
// Lost replies cost retries, never the update. Memory, threads and file
// descriptors stay where they were after the first updates.
//
// One reply is never retried: the acknowledgement of the image checksum (the
// standard update asks once and reports "Checksum Failed..." without it). The
// device has then accepted the image; the soak counts these runs, checks that
// they end with result 4 and nothing else, and that the next run completes.
#include "tests/robustness/RobustnessSupport.h"

#include "Common/Update/protocol/Protocol.h"
#include "platform/Platform.h"
#include "windows-programmer/ProgramFirmware.h"

#include <gtest/gtest.h>

#include <string>

namespace orva::test {
namespace {

constexpr int kUpdates = 200;
constexpr double kLossRate = 0.02;

// The standard checksum exchange lost its reply, and only that exchange failed.
bool OnlyTheChecksumAcknowledgementWasLost(const UpdaterRunOutcome& run, const emu::EmulatedDevice& device) {
    return run.connected && run.finalResults.size() == 1 && run.finalResults[0] == update::ORVA_CHECKSUM_FAIL &&
           device.checksumAccepted();
}

TEST(Soak, TwoHundredUpdatesWithLostRepliesSucceedThroughTheirRetries) {
    QuietStandardOutput quiet;
    SimWorld world;
    QuietLog quietLog;
    platform::current().log = &quietLog;

    emu::EmulatedDevice& standard = world.addDevice(emu::Protocol::Standard);
    emu::Identity tl8Identity;
    tl8Identity.productID = 0x0002;
    tl8Identity.uniqueID = 0x51A0C0E0;
    emu::EmulatedDevice& tl8 = world.addDevice(emu::Protocol::TL8, tl8Identity);
    for (emu::EmulatedDevice* d : {&standard, &tl8}) {
        d->setRecording(false);  // a long run keeps no record of every message
    }

    // Both models in one configuration: the search finds the one device online.
    ConfigEntry s;
    s.pid = "0x0001";
    s.binfile = "standard.bvu";
    s.version = "1.0.4";
    s.tl8 = false;
    ConfigEntry t;
    t.pid = "0x0002";
    t.binfile = "tl8.bin";
    t.version = "2.0.0";
    t.tl8 = true;
    Config config;
    config.entries = {s, t};
    world.writeConfig(config);
    world.writeResource("standard.bvu", PatternImage(16 * 1024, 5));
    world.writeResource("tl8.bin", PatternImage(4 * 1024 + 17, 6));

    size_t fds = 0;
    size_t threads = 0;
    size_t residentKiB = 0;
    int checksumOnlyLosses = 0;
    int succeeded = 0;
    std::vector<uint8_t> goldenStandard;
    std::vector<uint8_t> goldenTl8;
    for (int i = 0; i < kUpdates; ++i) {
        SCOPED_TRACE("update " + std::to_string(i + 1));
        const bool useTl8 = (i % 2) == 1;
        emu::EmulatedDevice& device = useTl8 ? tl8 : standard;
        emu::EmulatedDevice& other = useTl8 ? standard : tl8;
        // Only the device being updated is online.
        world.setOffline(other, true);
        world.setOffline(device, false);
        device.powerCycle();
        device.fillFlash(0x00);
        world.runFor(3000);
        emu::FaultPlan plan;
        plan.replyLossRate = kLossRate;
        plan.lossSeed = 1000u + static_cast<uint32_t>(i);
        device.setFaults(plan);

        UpdaterRunOutcome run = RunWholeUpdate(world);
        if (!run.succeeded() && OnlyTheChecksumAcknowledgementWasLost(run, device)) {
            ++checksumOnlyLosses;
            device.setFaults({});
            device.powerCycle();
            world.runFor(3000);
            run = RunWholeUpdate(world);
        }
        ASSERT_TRUE(run.succeeded()) << run.describe();
        ++succeeded;
        std::vector<uint8_t>& golden = useTl8 ? goldenTl8 : goldenStandard;
        if (golden.empty()) golden = device.flash();
        ASSERT_TRUE(device.flash() == golden) << "flash differs from the first update's";

        // The first updates warm every cache and pool; from then on nothing grows.
        if (i == 19) {
            fds = OpenFileDescriptors();
            threads = ThreadsOfProcess();
            residentKiB = ResidentKiB();
        }
    }
    EXPECT_EQ(succeeded, kUpdates);
    EXPECT_EQ(OpenFileDescriptors(), fds);
    EXPECT_EQ(ThreadsOfProcess(), threads);
    // Resident memory moves a little with the allocator's own bookkeeping; a
    // leak of one block buffer per update would add 45 KiB over 180 updates.
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(ResidentKiB(), residentKiB + 512) << "resident memory grew from " << residentKiB << " KiB";
    }
    RecordProperty("checksum_acknowledgements_lost", checksumOnlyLosses);
    RecordProperty("resident_kib_after_20", static_cast<int>(residentKiB));
    RecordProperty("resident_kib_at_end", static_cast<int>(ResidentKiB()));
}

TEST(Soak, TwoHundredProgrammerRunsWithLostRepliesSucceedThroughTheirRetries) {
    ProgrammerWorld rig;
    rig.attachDevice();
    rig.device.setRecording(false);
    rig.writeImage(PatternImage(16 * 1024, 9));

    size_t fds = 0;
    size_t residentKiB = 0;
    int checksumOnlyLosses = 0;
    std::vector<uint8_t> golden;
    for (int i = 0; i < kUpdates; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        rig.device.powerCycle();
        rig.device.fillFlash(0x00);
        rig.clock.advanceTo(rig.clock.nowUs() + 3'000'000);
        emu::FaultPlan plan;
        plan.replyLossRate = kLossRate;
        plan.lossSeed = 5000u + static_cast<uint32_t>(i);
        rig.device.setFaults(plan);

        ProgrammerWorld::Outcome run = rig.runUpdate();
        // Without the checksum's acknowledgement the programmer reports a
        // failure (after sending the reset); the device has the image.
        if (run.result != programmer::PROGRAM_SUCCEEDED && rig.device.checksumAccepted() &&
            rig.device.resetsReceived() > 0) {
            ++checksumOnlyLosses;
            rig.device.setFaults({});
            rig.device.powerCycle();
            rig.clock.advanceTo(rig.clock.nowUs() + 3'000'000);
            run = rig.runUpdate();
        }
        ASSERT_EQ(run.result, programmer::PROGRAM_SUCCEEDED);
        if (golden.empty()) golden = rig.device.flash();
        ASSERT_TRUE(rig.device.flash() == golden) << "flash differs from the first run's";
        if (i == 19) {
            fds = OpenFileDescriptors();
            residentKiB = ResidentKiB();
        }
    }
    EXPECT_EQ(OpenFileDescriptors(), fds);
    if (kResidentMemoryMeaningful) {
        EXPECT_LT(ResidentKiB(), residentKiB + 512) << "resident memory grew from " << residentKiB << " KiB";
    }
    RecordProperty("checksum_acknowledgements_lost", checksumOnlyLosses);
}

}  // namespace
}  // namespace orva::test
