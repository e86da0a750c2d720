// Whole standard updates against the emulated device, their progress, and the
// details of their retries and failures (the failures end to end, with the
// TL8 ones, are in UploadFailureTest.cpp).
#include "tests/upload/UploadHarness.h"

#include "Common/Update/protocol/Protocol.h"
#include "Common/Update/stop/StopPoint.h"

#include <algorithm>

namespace orva::test {
namespace {

using update::OrvaResult;

struct WholeCase {
    size_t size;
    size_t blocks;
    size_t checksumSteps;
};
void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.size << " bytes"; }

class StandardWholeUpdate : public UploadTest, public ::testing::WithParamInterface<WholeCase> {};

TEST_P(StandardWholeUpdate, FlashHoldsTheDescrambledImageAndTheDeviceAcceptsTheChecksum) {
    const WholeCase c = GetParam();
    ASSERT_EQ(StandardBlocks(c.size), c.blocks);
    const std::vector<uint8_t> image = MakeImage(c.size, static_cast<uint32_t>(c.size));
    emu::EmulatedDevice& device = connectTo(emu::Protocol::Standard, image);

    EXPECT_TRUE(upgrade());
    const auto done = finalReport();
    EXPECT_EQ(done.result, update::ORVA_SUCCESS);
    EXPECT_EQ(done.text, "Upload complete");

    EXPECT_TRUE(device.flash() == ExpectedStandardFlash(image)) << "flash differs from the image";
    EXPECT_TRUE(device.checksumAccepted());

    const auto commands = ReceivedCommands(device);
    EXPECT_EQ(CountCode(commands, protocol::CMD_ERASE), 1u);
    EXPECT_EQ(CountCode(commands, protocol::CMD_WRITE), c.blocks);
    EXPECT_EQ(CountCode(commands, protocol::CMD_READ), c.blocks);
    // The checksum carries all 32 bits of the register, then the reset ends the exchange.
    ASSERT_GE(commands.size(), 2u);
    const Command& checksum = commands[commands.size() - 2];
    EXPECT_EQ(checksum.code, protocol::CMD_CHECKSUM);
    EXPECT_EQ(checksum.address, ReferenceStandardChecksum(ReferenceStandardBlocks(image)));
    EXPECT_EQ(commands.back().code, protocol::CMD_RESET);
    EXPECT_EQ(device.resetsReceived(), 1u);

    // Blocks go to consecutive addresses, each read back from the address just written.
    for (size_t i = 0, block = 0; i < commands.size(); ++i) {
        if (commands[i].code != protocol::CMD_WRITE) continue;
        EXPECT_EQ(commands[i].address, block * 256);
        ASSERT_LT(i + 1, commands.size());
        EXPECT_EQ(commands[i + 1].code, protocol::CMD_READ);
        EXPECT_EQ(commands[i + 1].address, block * 256);
        ++block;
    }

    EXPECT_EQ(logCount("-[Updater upload] Calculating checksum: "), c.checksumSteps);
    EXPECT_EQ(logCount("-[Updater upload] CMD_READ bSuccess: 1"), c.blocks);
    EXPECT_EQ(stdoutLines, (std::vector<std::string>{"Finished", "Reset sent"}));
    EXPECT_EQ(delegate->messages(), (std::vector<std::string>{"Erasing Firmware...", "Firmware update in progress...",
                                                              "Calculating checksum...", "Waiting for reset..."}));
    EXPECT_EQ(updater->romAddressCount(), 0x1E000);
    EXPECT_EQ(updater->fileAddressCount(), static_cast<int32_t>(c.blocks * 256));
}

INSTANTIATE_TEST_SUITE_P(Images, StandardWholeUpdate,
                         ::testing::Values(WholeCase{1, 1, 958}, WholeCase{300, 2, 956}, WholeCase{512, 3, 954},
                                           WholeCase{1000, 4, 952}, WholeCase{65500, 256, 448},
                                           WholeCase{122880, 480, 0}, WholeCase{130000, 480, 0}),
                         [](const auto& p) { return "Bytes" + std::to_string(p.param.size); });

class StandardUpload : public UploadTest {};

float BlockProgress(int32_t address) { return static_cast<float>(address) * 90.0f / 122879.0f; }

TEST_F(StandardUpload, ProgressRunsThroughTheBlocksThenTheResetWait) {
    connectTo(emu::Protocol::Standard, MakeImage(122880));
    ASSERT_TRUE(upgrade());

    const std::vector<double> progress = delegate->progress();
    ASSERT_EQ(progress.size(), 480u + 3000u);
    EXPECT_EQ(progress.front(), 0.0);
    for (int32_t block = 0; block < 480; ++block) {
        ASSERT_EQ(progress[static_cast<size_t>(block)], static_cast<double>(BlockProgress(block * 256)))
            << "block " << block;
    }
    EXPECT_EQ(progress[479], static_cast<double>(90.0f * 0x1DF00 / 122879.0f));
    for (int i = 1; i <= 3000; ++i) {
        ASSERT_EQ(progress[479 + static_cast<size_t>(i)], 90.0 + i / 300) << "reset step " << i;
    }
    EXPECT_EQ(progress.back(), 100.0);
    EXPECT_EQ(logCount("-[Updater upload] Firmware update in progress: 0.00%"), 1u);
    EXPECT_EQ(logCount("-[Updater upload] Waiting for reset: 100.000000%"), 1u);
}

TEST_F(StandardUpload, ChecksumStepsAdvanceByHalfABlockWithTheirSleeps) {
    connectTo(emu::Protocol::Standard, MakeImage(65500));
    ASSERT_TRUE(upgrade());

    const auto events = delegate->eventsOf(Method::uploadProgress);
    const uint64_t checksumStart = delegate->timeOfMessage("Calculating checksum...");
    const uint64_t resetStart = delegate->timeOfMessage("Waiting for reset...");
    std::vector<RecordingDelegate::Event> steps;
    for (const auto& e : events) {
        if (e.atUs >= checksumStart && e.atUs < resetStart) steps.push_back(e);
    }
    ASSERT_EQ(steps.size(), 448u);
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].value, static_cast<double>(BlockProgress(0x10000 + static_cast<int32_t>(i + 1) * 128)));
    }
    // One 50 ms sleep per step: the checksum goes out 448 x 50 ms after the phase began.
    EXPECT_GE(resetStart - checksumStart, 448u * 50'000u);
    EXPECT_LT(resetStart - checksumStart, 448u * 50'000u + 100'000u);
    // The reset wait gives the device three seconds.
    EXPECT_GE(finalReport().atUs - resetStart, 3'000'000u);
}

// Real sleeps end late; the checksum steps and the reset wait keep their length
// all the same (each sleep counted from the wake-up would add 448 x 50 x 0.2 ms
// to the first and 3000 x 0.2 ms to the second).
TEST_F(StandardUpload, FixedDelaysKeepTheirLengthWhenEverySleepOverruns) {
    connectTo(emu::Protocol::Standard, MakeImage(65500));
    world->clock.setSleepOverrunUs(200);
    ASSERT_TRUE(upgrade());

    const uint64_t checksumStart = delegate->timeOfMessage("Calculating checksum...");
    const uint64_t resetStart = delegate->timeOfMessage("Waiting for reset...");
    // The steps, then the checksum's own exchange (a few polls).
    EXPECT_GE(resetStart - checksumStart, 448u * 50'000u);
    EXPECT_LT(resetStart - checksumStart, 448u * 50'000u + 5'000u);
    EXPECT_GE(finalReport().atUs - resetStart, 3'000'000u);
    EXPECT_LE(finalReport().atUs - resetStart, 3'000'000u + 200u);
}

TEST_F(StandardUpload, RetriesResendTheSameBlockAfterTheirSleep) {
    emu::EmulatedDevice& device = connectTo(emu::Protocol::Standard, MakeImage(300));
    device.setFaults(Corrupt({{protocol::CMD_READ, 1, 2}}, 77));
    ASSERT_TRUE(upgrade());

    const auto commands = ReceivedCommands(device);
    std::vector<const Command*> writes;
    for (const Command& c : commands) {
        if (c.code == protocol::CMD_WRITE) writes.push_back(&c);
    }
    ASSERT_EQ(writes.size(), 4u);  // block 0 three times, block 1 once
    EXPECT_EQ(writes[0]->payload, writes[1]->payload);
    EXPECT_EQ(writes[0]->payload, writes[2]->payload);
    EXPECT_EQ(writes[2]->address, 0u);
    EXPECT_EQ(writes[3]->address, 256u);
    // Each retry sleeps 100 ms before the exchange is sent again.
    const auto& received = device.received();
    std::vector<uint64_t> writeTimes;
    for (const auto& r : received) {
        if (r.bytes.size() == protocol::kStandardFrameMax) writeTimes.push_back(r.atUs);
    }
    ASSERT_EQ(writeTimes.size(), 4u);
    EXPECT_GE(writeTimes[1] - writeTimes[0], 100'000u);
    EXPECT_GE(writeTimes[2] - writeTimes[1], 100'000u);
    // After a retry the progress message is reported again before the next block.
    EXPECT_EQ(delegate->messages()[1], "Firmware update in progress...");
    EXPECT_EQ(delegate->messages()[4], "Firmware update in progress...");
}

TEST_F(StandardUpload, ChecksumRefusedSendsNoReset) {
    emu::EmulatedDevice& device = connectTo(emu::Protocol::Standard, MakeImage(122880));
    device.setFaults(RefuseChecksum());
    EXPECT_FALSE(upgrade());
    EXPECT_EQ(Codes(ReceivedCommands(device)).back(), protocol::CMD_CHECKSUM);
    EXPECT_EQ(CountCode(ReceivedCommands(device), protocol::CMD_CHECKSUM), 1u) << "sent once, never retried";
    EXPECT_TRUE(device.checksumAccepted()) << "the checksum was right; only its acknowledgement was withheld";
    EXPECT_EQ(stdoutLines, std::vector<std::string>{"Finished"});
    EXPECT_EQ(delegate->messages().back(), "Calculating checksum...");
}

// A stop before the reset leaves the device in its bootloader; once the reset
// is sent (a standard device's reset wait, a TL8 device's finishing and reboot
// wait) it leaves it restarting.
TEST_F(StandardUpload, OnceTheResetIsSentTheDeviceCountsAsRestarting) {
    const struct {
        emu::Protocol protocol;
        const char* resetMessage;
    } cases[] = {{emu::Protocol::Standard, "Waiting for reset..."}, {emu::Protocol::TL8, "Finishing..."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resetMessage);
        TearDown();
        SetUp();
        connectTo(c.protocol, MakeImage(300));
        std::vector<std::pair<std::string, std::pair<bool, bool>>> seen;
        delegate->onReport = [&](const RecordingDelegate::Report& e) {
            if (e.method != Method::uploadMessage) return;
            seen.push_back({e.text, {stop::DeviceBeingWritten::now(), stop::DeviceBeingWritten::restarting()}});
        };
        {
            const stop::DeviceBeingWritten writing;
            ASSERT_TRUE(upgrade());
        }
        EXPECT_FALSE(stop::DeviceBeingWritten::now());
        EXPECT_FALSE(stop::DeviceBeingWritten::restarting());
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.front().first, "Erasing Firmware...");
        EXPECT_EQ(seen.front().second, std::make_pair(true, false)) << "in its bootloader";
        bool reached = false;
        for (const auto& [message, state] : seen) {
            reached |= message == c.resetMessage;
            EXPECT_EQ(state, std::make_pair(!reached, reached)) << message;
        }
        EXPECT_TRUE(reached);
    }
}

// Each upload descrambles from the seed: a second update on the same Updater
// writes the same bytes as the first.
TEST_F(StandardUpload, EveryUploadDescramblesFromTheSeed) {
    const std::vector<uint8_t> image = MakeImage(300);
    emu::EmulatedDevice& device = connectTo(emu::Protocol::Standard, image);
    ASSERT_TRUE(upgrade());
    ASSERT_TRUE(updater->connect());
    delegate->clear();
    device.fillFlash(0x00);
    ASSERT_TRUE(upgrade());
    EXPECT_TRUE(device.flash() == ExpectedStandardFlash(image)) << "flash differs from the image";
    EXPECT_TRUE(device.checksumAccepted());
}

// The device stays in its bootloader after a failure, but the image was closed:
// an upgrade started again ends with the file failure instead of reading it.
TEST_F(StandardUpload, AnotherUpgradeAfterAFailureReportsTheClosedImage) {
    for (emu::Protocol protocol : {emu::Protocol::Standard, emu::Protocol::TL8}) {
        SCOPED_TRACE(protocol == emu::Protocol::TL8 ? "TL8" : "standard");
        TearDown();
        SetUp();
        emu::EmulatedDevice& device = connectTo(protocol, MakeImage(300));
        emu::FaultPlan faults;
        faults.corruptReadBack = {{-1, 1, 1000}};
        device.setFaults(faults);
        EXPECT_FALSE(upgrade());
        EXPECT_EQ(finalReport().result, update::ORVA_WRITE_VERIFY_FAIL);

        delegate->clear();
        device.clearReceived();
        EXPECT_FALSE(upgrade());
        EXPECT_EQ(finalReport().result, update::ORVA_FILE_FAIL);
        EXPECT_EQ(finalReport().text, "Upload failed - Cannot read update file");
        const auto codes = Codes(ReceivedCommands(device));
        EXPECT_EQ(codes.size(), 1u) << "only the erase goes out";
    }
}

TEST_F(StandardUpload, ImageUnreadableAfterTheFirstBlocksKeepsWhatWasWritten) {
    const std::vector<uint8_t> image = MakeImage(20000);
    emu::EmulatedDevice& device = connectTo(emu::Protocol::Standard, image);
    size_t reports = 0;
    delegate->onReport = [&](const RecordingDelegate::Report& e) {
        if (e.method == Method::uploadProgress && ++reports == 2) {
            ASSERT_TRUE(BreakImageStream(imagePath));
        }
    };
    EXPECT_FALSE(upgrade());
    EXPECT_EQ(finalReport().result, update::ORVA_FILE_FAIL);
    // The stream had buffered a part of the file; what was sent before the failing read is intact.
    const auto commands = ReceivedCommands(device);
    const size_t written = static_cast<size_t>(std::count_if(
        commands.begin(), commands.end(), [](const Command& c) { return c.code == protocol::CMD_WRITE; }));
    ASSERT_GE(written, 1u);
    ASSERT_LT(written, StandardBlocks(image.size()));
    const std::vector<uint8_t> expected = ReferenceStandardBlocks(image);
    EXPECT_TRUE(
        std::equal(expected.begin(), expected.begin() + static_cast<long>(written * 256), device.flash().begin()));
    EXPECT_EQ(CountCode(commands, protocol::CMD_CHECKSUM), 0u);
}

}  // namespace
}  // namespace orva::test
