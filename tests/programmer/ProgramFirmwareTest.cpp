// The update sequence against the emulated Q5: images of every shape written
// exactly, the checksum with all its bits, the progress it shows, the version
// question, and the pacing of retries.
#include "tests/support/ProgrammerWorld.h"

#include <sstream>

namespace orva::programmer::test {
namespace {

using Kind = ScriptedUserInterface::Kind;
using protocol::CMD_CHECKSUM;
using protocol::CMD_ERASE;
using protocol::CMD_READ;
using protocol::CMD_RESET;
using protocol::CMD_WRITE;

class UpdateSequence : public ProgrammerTest {
protected:
    void SetUp() override {
        attachDevice();
        openPortsAsFound();
    }

    // The address field of a received standard frame.
    static uint32_t AddressOf(const emu::EmulatedDevice::Received& r) {
        uint32_t address = 0;
        for (int i = 3; i < 11; ++i) address = (address << 4) | r.bytes[static_cast<size_t>(i)];
        return address;
    }

    // Paints with the update's own status text: one per block, one per fill
    // pass and one per step of the closing wait.
    size_t inProgressPaints() const {
        size_t n = 0;
        for (const auto& e : ui.events()) n += (e.kind == Kind::Paint && e.text == kInProgress) ? 1u : 0u;
        return n;
    }
};

TEST_F(UpdateSequence, WritesImagesOfEveryShapeExactly) {
    const struct {
        size_t size;
        size_t blocks;
        size_t fillPasses;
    } cases[] = {
        {1, 1, 958},       // one byte of file, the rest descrambled fill
        {512, 3, 954},     // a whole block of fill after the end
        {1000, 4, 952},    // 232 bytes of file, 24 of fill in the last block
        {122880, 480, 0},  // the whole image area, no fill
        {130000, 480, 0},  // nothing beyond the image area
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        CloseMidiInput();
        CloseMidiOutput();
        ResetProgrammerState();
        device.powerCycle();
        device.fillFlash(0x00);
        device.clearReceived();
        ui = ScriptedUserInterface({Answer::Yes});
        openPortsAsFound();
        const std::vector<uint8_t> image = patternImage(c.size, static_cast<uint32_t>(c.size) + 7);
        writeImage(image);
        const protocol::StandardUploadPlan plan = planOfImage();

        ASSERT_EQ(ProgramFirmware(), PROGRAM_SUCCEEDED);

        EXPECT_TRUE(device.flash() == expectedFlash(image)) << "flash differs from the descrambled image";
        EXPECT_TRUE(device.checksumAccepted());
        const auto writes = received(CMD_WRITE);
        ASSERT_EQ(writes.size(), c.blocks);
        EXPECT_EQ(plan.blocks, c.blocks);
        for (size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(AddressOf(writes[i]), 256 * i);
        }
        EXPECT_EQ(inProgressPaints() - c.blocks - 3000, c.fillPasses);
        EXPECT_EQ(plan.checksumSteps, c.fillPasses);

        const auto checksums = received(CMD_CHECKSUM);
        ASSERT_EQ(checksums.size(), 1u);
        EXPECT_EQ(AddressOf(checksums[0]), plan.checksum) << "the whole 32-bit register is sent";
        EXPECT_EQ(received(CMD_RESET).size(), 1u);
        EXPECT_EQ(device.received().back().bytes[2], CMD_RESET);
    }
}

TEST_F(UpdateSequence, TheChecksumParameterKeepsTheRegistersUpperHalf) {
    // One block, 958 fill passes; the register runs well past 16 bits, and a
    // device checking all 32 would refuse a masked value.
    ui.addAnswers({Answer::Yes});
    writeImage({0x5A});
    ASSERT_EQ(ProgramFirmware(), PROGRAM_SUCCEEDED);
    const auto checksum = received(CMD_CHECKSUM);
    ASSERT_EQ(checksum.size(), 1u);
    EXPECT_NE(AddressOf(checksum[0]) >> 16, 0u);
    EXPECT_EQ(AddressOf(checksum[0]), planOfImage().checksum);
}

TEST_F(UpdateSequence, ShowsItsProgressPositionsAndStatusTextsInOrder) {
    ui.addAnswers({Answer::Yes});
    writeImage(patternImage(122880));
    ASSERT_EQ(ProgramFirmware(), PROGRAM_SUCCEEDED);

    std::vector<std::string> shown;
    for (const auto& e : ui.events()) {
        std::ostringstream s;
        switch (e.kind) {
        case Kind::Created: s << "created"; break;
        case Kind::Destroyed: s << "destroyed"; break;
        case Kind::Box: s << "box"; break;
        case Kind::Paint: s << e.value << " " << e.text; break;
        case Kind::Pump: s << "pump"; break;
        default: continue;
        }
        shown.push_back(s.str());
    }
    std::vector<std::string> expected = {
        "created", "5 Initialising Bootloader...", "10 Getting Version...", "destroyed", "box",
        "created", "10 Erasing Firmware..."};
    // Messages are pumped after every verified block but the one that ends the
    // image area, and in every step of the closing wait.
    for (int block = 0; block < 480; ++block) {
        expected.push_back(std::to_string(block * 23040 / 122879) + " " + kInProgress);
        if (block < 479) expected.push_back("pump");
    }
    for (int i = 10; i <= 30000; i += 10) {
        expected.push_back(std::to_string(90 + i / 3000) + " " + kInProgress);
        expected.push_back("pump");
    }
    expected.push_back("destroyed");
    EXPECT_EQ(shown, expected);
    EXPECT_EQ(shown[7 + 2 * 479], std::string("89 ") + kInProgress) << "the last block starts at 89";

    std::vector<std::string> statusTexts;
    for (const auto& e : ui.events()) {
        if (e.kind == Kind::Status) statusTexts.push_back(e.text);
    }
    EXPECT_EQ(statusTexts, (std::vector<std::string>{"Initialising Bootloader...", "Getting Version...",
                                                     "Erasing Firmware...", kInProgress}));
}

TEST_F(UpdateSequence, TheChecksumFillRunsTheBarUpToNinety) {
    ui.addAnswers({Answer::Yes});
    writeImage(patternImage(1000));
    ASSERT_EQ(ProgramFirmware(), PROGRAM_SUCCEEDED);
    std::vector<int> positions;
    for (const auto& e : ui.events()) {
        if (e.kind == Kind::Paint && e.text == kInProgress) positions.push_back(e.value);
    }
    ASSERT_EQ(positions.size(), 4u + 952u + 3000u);
    for (size_t i = 1; i < positions.size(); ++i) {
        ASSERT_GE(positions[i], positions[i - 1]) << i;
    }
    EXPECT_EQ(positions[4 + 951], 90) << "the last fill pass";
    EXPECT_LT(positions[4 + 950], 90);
    // Each fill pass sleeps 50 ms before the checksum goes out; the closing wait
    // after the reset lasts its 3000 steps of 1 ms.
    const auto reads = received(CMD_READ);
    const auto checksum = received(CMD_CHECKSUM);
    const auto reset = received(CMD_RESET);
    ASSERT_EQ(checksum.size(), 1u);
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_GE(checksum[0].atUs - reads.back().atUs, 952u * 50'000u);
    EXPECT_LT(checksum[0].atUs - reads.back().atUs, 952u * 50'000u + 100'000u);
    EXPECT_GE(clock.nowUs() - reset[0].atUs, 3'000'000u);
    EXPECT_LT(clock.nowUs() - reset[0].atUs, 3'000'000u + 100'000u);
}

TEST_F(UpdateSequence, AsksAboutTheDevicesVersionWithoutTheDialog) {
    emu::Identity identity;
    identity.versionMajor = 2;
    identity.versionMinor = 14;
    identity.versionBuild = 255;
    emu::EmulatedDevice other(emu::Protocol::Standard, identity, clock);
    VirtualWinMM ports(clock, clock);
    emu::EmulatedWinMMDevice otherAttached(ports, other);
    Services().midi = &ports;
    ResetProgrammerState();
    openPortsAsFound();
    writeImage(patternImage(300));
    ui.addAnswers({Answer::No});

    EXPECT_EQ(ProgramFirmware(), PROGRAM_DECLINED);
    ASSERT_EQ(ui.boxes().size(), 1u);
    const auto& box = ui.boxes()[0];
    EXPECT_EQ(box.text, "Connected Device Firmware Version V2.14.255\r\n\r\nDo you wish to continue with update?");
    EXPECT_EQ(box.caption, "Orva:Q5 Firmware Update");
    EXPECT_EQ(box.buttons, Buttons::YesNo);
    EXPECT_EQ(box.icon, Icon::Information);
    EXPECT_FALSE(box.dialogPresent);
    EXPECT_EQ(ui.dialog(), nullptr);
    EXPECT_EQ(ui.dialogsCreated(), 1);
    for (const auto& r : other.received()) {
        EXPECT_NE(r.bytes[2], CMD_ERASE) << "nothing erased";
    }
    CloseMidiInput();
    CloseMidiOutput();
    Services().midi = &midi;
}

TEST_F(UpdateSequence, RetriesABlockAtOnceFirstThenWithAPumpedPause) {
    emu::FaultPlan faults;
    faults.corruptReadBack.push_back({CMD_READ, 1, 3});
    device.setFaults(faults);
    ui.addAnswers({Answer::Yes});
    writeImage(patternImage(122880));
    ASSERT_EQ(ProgramFirmware(), PROGRAM_SUCCEEDED);

    const auto writes = received(CMD_WRITE);
    const auto reads = received(CMD_READ);
    ASSERT_GE(writes.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(AddressOf(writes[static_cast<size_t>(i)]), 0u) << "attempt " << i + 1;
    }
    EXPECT_EQ(AddressOf(writes[4]), 256u);
    EXPECT_LT(writes[1].atUs - reads[0].atUs, 100'000u) << "after the first failure: at once";
    EXPECT_GE(writes[2].atUs - reads[1].atUs, 100'000u) << "after the second: a pause";
    EXPECT_GE(writes[3].atUs - reads[2].atUs, 100'000u);
    // The first block's pumps: before each of the two pauses, then after it is verified.
    size_t pumps = 0;
    bool inFirstBlock = false;
    for (const auto& e : ui.events()) {
        if (e.kind == Kind::Paint && e.text == kInProgress) {
            if (inFirstBlock) break;
            inFirstBlock = true;
        }
        if (inFirstBlock && e.kind == Kind::Pump) ++pumps;
    }
    EXPECT_EQ(pumps, 3u);
    EXPECT_TRUE(device.flash() == expectedFlash(patternImage(122880)));
    EXPECT_TRUE(device.checksumAccepted());
}

TEST_F(UpdateSequence, AWriteNeverAcknowledgedCostsItsTimeOutButTheReadBackDecides) {
    emu::FaultPlan faults;
    faults.noReply.push_back({CMD_WRITE, 1, 1000});
    device.setFaults(faults);
    ui.addAnswers({Answer::Yes});
    writeImage(patternImage(600));
    ASSERT_EQ(ProgramFirmware(), PROGRAM_SUCCEEDED);
    const auto writes = received(CMD_WRITE);
    const auto reads = received(CMD_READ);
    ASSERT_EQ(writes.size(), 3u);
    ASSERT_EQ(reads.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_GE(reads[i].atUs - writes[i].atUs, 2000'000u);
    }
    EXPECT_TRUE(device.flash() == expectedFlash(patternImage(600)));
}

}  // namespace
}  // namespace orva::programmer::test
