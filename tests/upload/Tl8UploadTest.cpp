// Whole TL8 updates against the emulated device, their progress, and the
// details of their exchanges (the failures end to end, with the standard ones,
// are in UploadFailureTest.cpp).
#include "tests/upload/UploadHarness.h"

#include "Common/Update/protocol/Protocol.h"

#include <algorithm>

namespace orva::test {
namespace {

using update::OrvaResult;

// Reads the big-endian 32-bit address from payload bytes 1 to 4 of a set-pointer command, so {x,
// 0x00, 0x00, 0x00, 0x40} gives 0x40. A payload of any other size fails the expectation, and one
// shorter than five bytes returns 0 so that the caller's comparison still runs.
uint32_t SetPtrAddress(const Command& c) {
    EXPECT_EQ(c.payload.size(), 5u);
    if (c.payload.size() < 5) return 0;
    return uint32_t{c.payload[1]} << 24 | uint32_t{c.payload[2]} << 16 | uint32_t{c.payload[3]} << 8 |
           uint32_t{c.payload[4]};
}

// Keeps send order and keeps repeats, so a retried block shows its pointer twice: {0x0, 0x40,
// 0x40, 0x80} when block 1 is sent again.
std::vector<uint32_t> SetPtrAddresses(const std::vector<Command>& commands) {
    std::vector<uint32_t> out;
    for (const Command& c : commands) {
        if (c.code == protocol::CMDSETPTR) out.push_back(SetPtrAddress(c));
    }
    return out;
}

// The name gives the test name and what PrintTo shows. Blocks is what Tl8Blocks must return for
// size; the test asserts this first because the pointer list, the code sequence and both address
// counters are built from it.
struct WholeCase {
    const char* name;
    size_t size;
    size_t blocks;
};
void PrintTo(const WholeCase& c, std::ostream* os) { *os << c.name; }

class Tl8WholeUpdate : public UploadTest, public ::testing::WithParamInterface<WholeCase> {};

// The seed (size + 7) gives each case its own bytes. The record reserve is sized at three commands
// a block plus 16 for the erase, finish, reset and margin.
TEST_P(Tl8WholeUpdate, FlashHoldsThePlainImageAndTheDeviceReboots) {
    const WholeCase c = GetParam();
    ASSERT_EQ(Tl8Blocks(c.size), c.blocks);
    const std::vector<uint8_t> image = MakeImage(c.size, static_cast<uint32_t>(c.size) + 7);
    emu::EmulatedDevice& device = connectTo(emu::Protocol::TL8, image);
    device.reserveRecord(c.blocks * 3 + 16);

    EXPECT_TRUE(upgrade());
    const auto done = finalReport();
    EXPECT_EQ(done.result, update::ORVA_SUCCESS);
    EXPECT_EQ(done.text, "Upload complete");
    EXPECT_TRUE(device.flash() == ExpectedTl8Flash(image)) << "flash differs from the image";
    EXPECT_FALSE(device.offline());

    const auto commands = ReceivedCommands(device);
    std::vector<uint32_t> expectedPointers;
    // TL8 blocks are 64 bytes apart, so a 130-byte image expects pointers 0, 64 and 128.
    for (size_t b = 0; b < c.blocks; ++b) expectedPointers.push_back(static_cast<uint32_t>(b * 64));
    EXPECT_EQ(SetPtrAddresses(commands), expectedPointers);
    // Erase, then set-pointer, write and read per block, then finish and reset.
    std::vector<uint8_t> codes{protocol::CMDERASE};
    // No retries happen here, so the exact sequence is fixed: for 3 blocks it is 1 + 3 x 3 + 2 =
    // 12 codes.
    for (size_t b = 0; b < c.blocks; ++b) {
        codes.insert(codes.end(), {protocol::CMDSETPTR, protocol::CMDWRITE, protocol::CMDREAD});
    }
    codes.insert(codes.end(), {protocol::CMDFINISH, protocol::CMDRESET});
    EXPECT_EQ(Codes(commands), codes);

    EXPECT_EQ(stdoutLines, (std::vector<std::string>{"Finished", "Reset sent"}));
    EXPECT_EQ(delegate->messages(), (std::vector<std::string>{"Erasing Firmware...", "Firmware update in progress...",
                                                              "Finishing...", "Waiting for reboot"}));
    EXPECT_EQ(logCount("-[Updater uploadTL8] Upload Complete"), 1u);
    // Both counters end one padded block past the last pointer. For 130 bytes that is 3 x 64 =
    // 192, not the file length.
    EXPECT_EQ(updater->romAddressCount(), static_cast<int32_t>(c.blocks * 64));
    EXPECT_EQ(updater->fileAddressCount(), static_cast<int32_t>(c.blocks * 64));
}

// Bytes128 needs three blocks, so a third block at address 128 goes out with no file bytes left.
// Both large cases expect 0x70000 / 64 + 1 blocks, so the last block sent starts at 0x70000 and
// bytes past it are never sent.
INSTANTIATE_TEST_SUITE_P(Images, Tl8WholeUpdate,
                         ::testing::Values(WholeCase{"OneByte", 1, 1}, WholeCase{"Bytes130", 130, 3},
                                           WholeCase{"Bytes128", 128, 3},
                                           // The block at 0x70000 is still written; the file goes on.
                                           WholeCase{"PastTheLastBlock", 0x70000 + 100, 0x70000 / 64 + 1},
                                           WholeCase{"EndingInTheLastBlock", 0x70000 + 10, 0x70000 / 64 + 1}),
                         [](const auto& p) { return std::string(p.param.name); });

class Tl8Upload : public UploadTest {};

// 1000 values from 99.001 up to exactly 100.0, one for each finishing step that follows the
// blocks.
std::vector<double> FinishingSteps() {
    std::vector<double> out;
    for (int i = 1; i <= 1000; ++i) out.push_back(99.0 + i / 1000.0);
    return out;
}

// Each block reports its start address x 99 / length, computed in float and then widened. For 130
// bytes this gives 0, 48.74 and 97.48; for 128 the third block lands on exactly 99.0; a 1-byte
// image has one report at 0.
TEST_F(Tl8Upload, ProgressIsTheBlockAddressOverTheLengthThenFinishingClimbsToOneHundred) {
    struct Case {
        size_t size;
        std::vector<double> blocks;
    };
    const Case cases[] = {
        {130, {0.0, static_cast<double>(64.0f * 99.0f / 130.0f), static_cast<double>(128.0f * 99.0f / 130.0f)}},
        {128, {0.0, static_cast<double>(64.0f * 99.0f / 128.0f), 99.0}},
        {1, {0.0}},
    };
    // TearDown and SetUp give each case a fresh fixture, device and delegate.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TearDown();
        SetUp();
        connectTo(emu::Protocol::TL8, MakeImage(c.size));
        ASSERT_TRUE(upgrade());
        std::vector<double> expected = c.blocks;
        const std::vector<double> finishing = FinishingSteps();
        expected.insert(expected.end(), finishing.begin(), finishing.end());
        EXPECT_EQ(delegate->progress(), expected);
        EXPECT_EQ(delegate->progress()[c.blocks.size()], 99.001);
    }
}

// The 1000 finishing steps last one second even when every real sleep ends late.
TEST_F(Tl8Upload, FinishingStepsKeepTheirLengthWhenEverySleepOverruns) {
    // Each sleep is made to end 200 µs late. If the 1000 one-millisecond steps were each counted
    // from the wake-up, they would drift by 200 ms; the bound allows only one overrun's worth.
    connectTo(emu::Protocol::TL8, MakeImage(130));
    world->clock.setSleepOverrunUs(200);
    ASSERT_TRUE(upgrade());
    const uint64_t finishing = delegate->timeOfMessage("Finishing...");
    const uint64_t waiting = delegate->timeOfMessage("Waiting for reboot");
    EXPECT_GE(waiting - finishing, 1'000'000u);
    EXPECT_LE(waiting - finishing, 1'000'000u + 200u);
}

// The size check also proves that no block reports more than once. Every block starts below the
// length, so address x 99 / length stays at or under 99 before the finishing steps begin.
TEST_F(Tl8Upload, ProgressStaysAtOrBelowNinetyNineThroughALongImage) {
    const std::vector<uint8_t> image = MakeImage(100'000);
    connectTo(emu::Protocol::TL8, image);
    ASSERT_TRUE(upgrade());
    const std::vector<double> progress = delegate->progress();
    ASSERT_EQ(progress.size(), Tl8Blocks(image.size()) + 1000);
    for (size_t i = 0; i < Tl8Blocks(image.size()); ++i) {
        ASSERT_EQ(progress[i], static_cast<double>(static_cast<float>(i * 64) * 99.0f / 100000.0f));
        ASSERT_LE(progress[i], 99.0);
    }
}

// The second write gets a wrong acknowledgement once. Block 1 then runs set-pointer and write with
// no read, and the whole set-pointer, write, read exchange is repeated. Codes 2, 4 and 5 are the
// set-pointer, write and read of the sequence in the whole-update test.
TEST_F(Tl8Upload, AWrongWriteAcknowledgementRepeatsTheWholeExchange) {
    emu::EmulatedDevice& device = connectTo(emu::Protocol::TL8, MakeImage(130));
    emu::FaultPlan faults;
    faults.wrongAckCode = {{protocol::CMDWRITE, 2, 1}};
    device.setFaults(faults);
    ASSERT_TRUE(upgrade());
    const auto commands = ReceivedCommands(device);
    EXPECT_EQ(Codes(commands), (std::vector<uint8_t>{protocol::CMDERASE, 2, 4, 5, 2, 4, 2, 4, 5, 2, 4, 5,
                                                     protocol::CMDFINISH, protocol::CMDRESET}));
    EXPECT_EQ(SetPtrAddresses(commands), (std::vector<uint32_t>{0x0, 0x40, 0x40, 0x80}));
    // The write is sent again with the same block: the fill of the last one is 0xFF.
    EXPECT_EQ(commands[5].payload, commands[7].payload);
    // Index 10 is block 2's write. With a 130-byte image it carries only file bytes 128 and 129,
    // so from payload offset 4 onward everything is fill.
    ASSERT_EQ(commands[10].payload.size(), 66u);
    EXPECT_TRUE(
        std::all_of(commands[10].payload.begin() + 4, commands[10].payload.end(), [](uint8_t b) { return b == 0xFF; }));
}

// Every finish goes unanswered, so the upgrade still succeeds but only after five tries.
TEST_F(Tl8Upload, AnUnacknowledgedFinishIsTriedFiveTimesBeforeTheReset) {
    emu::EmulatedDevice& device = connectTo(emu::Protocol::TL8, MakeImage(130));
    device.setFaults(NoReply({{protocol::CMDFINISH, 1, 5}}));
    ASSERT_TRUE(upgrade());
    std::vector<uint64_t> finishes;
    uint64_t reset = 0;
    for (const auto& r : device.received()) {
        uint8_t payload[protocol::kTl8MaxDecoded];
        size_t n = 0;
        // Each received frame is decoded here; the first decoded byte is the command code used to
        // pick out finishes and the reset.
        ASSERT_TRUE(protocol::ParseTl8Message(r.bytes.data(), r.bytes.size(), payload, &n));
        if (payload[0] == protocol::CMDFINISH) finishes.push_back(r.atUs);
        if (payload[0] == protocol::CMDRESET) reset = r.atUs;
    }
    ASSERT_EQ(finishes.size(), 5u);
    // Each try waits out its 3000 ms before the next one, the last one before the reset.
    for (size_t i = 1; i < finishes.size(); ++i) EXPECT_GT(finishes[i] - finishes[i - 1], 3'000'000u);
    EXPECT_GT(reset - finishes.back(), 3'000'000u);
}

}  // namespace
}  // namespace orva::test
