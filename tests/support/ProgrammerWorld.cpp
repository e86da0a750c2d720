/*
 * Builds and drives the programmer's test world. The constructor names the program and sets one of
 * its strings, and attachDevice puts the emulated Q5 behind the virtual ports. runUpdate replays
 * one update against the programmer's global state, timed on the simulated clock. The other
 * helpers write the image and predict or read back what the device should receive.
 */
#include "tests/support/ProgrammerWorld.h"

#include "emulator/PatternImages.h"

#include <cstdio>

namespace orva::programmer::test {

ProgrammerWorld::ProgrammerWorld() {
    ui.setModuleFileName(dir + "/Q5 Programmer.exe");
    ui.setString(103, "Q5 Programmer");
}

ProgrammerWorld::~ProgrammerWorld() = default;

void ProgrammerWorld::attachDevice() {
    // The old device is destroyed before the new one is made, so the two never exist at once.
    attached.reset();
    attached = std::make_unique<emu::EmulatedWinMMDevice>(midi, device);
}

void ProgrammerWorld::writeImage(const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(imagePath().c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!bytes.empty()) {
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    std::fclose(f);
}

std::vector<uint8_t> ProgrammerWorld::patternImage(size_t size, uint32_t seed) {
    return emu::CongruentialImage(size, seed);
}

namespace {

// Blocks written for an image of `size` bytes: every 256 bytes, one more when
// the end falls on a block boundary, at most 480.
size_t BlocksFor(size_t size) {
    // Example: 255 bytes give 1 block, 256 give 2, and 122624 bytes or more give 480.
    const size_t blocks = size / 256 + 1;
    return blocks < 480 ? blocks : 480;
}

}  // namespace

std::vector<uint8_t> ProgrammerWorld::expectedFlash(const std::vector<uint8_t>& image) {
    // The flash starts erased at 0xFF. Only the written blocks are copied, so a short last block
    // keeps 0xFF past the image's end, and just those blocks are descrambled in place.
    std::vector<uint8_t> flash(protocol::kStandardImageSize, 0xFF);
    const size_t written = BlocksFor(image.size()) * 256;
    for (size_t i = 0; i < written && i < image.size(); ++i) flash[i] = image[i];
    protocol::Descrambler descrambler;
    descrambler.DescrambleBlock(flash.data(), written);
    return flash;
}

protocol::StandardUploadPlan ProgrammerWorld::planOfImage() const {
    protocol::StandardUploadPlan plan;
    std::FILE* f = std::fopen(imagePath().c_str(), "rb");
    EXPECT_NE(f, nullptr);
    // A missing image fails the test through EXPECT and returns an empty plan rather than stopping
    // the caller.
    if (f == nullptr) return plan;
    EXPECT_EQ(protocol::PlanStandardUpload(f, &plan), protocol::BlockStatus::Ok);
    std::fclose(f);
    return plan;
}

void ProgrammerWorld::openPortsAsFound() {
    CopyText(g_State.szTitle, sizeof g_State.szTitle, "Orva:Q5 Firmware Update");
    CopyText(g_State.szPortName, sizeof g_State.szPortName, "ORVA:Q5");
    CopyText(g_State.szImagePath, sizeof g_State.szImagePath, imagePath().c_str());
    ASSERT_TRUE(OpenMidiOutput());
    ASSERT_TRUE(OpenMidiInput());
}

ProgrammerWorld::Outcome ProgrammerWorld::runUpdate() {
    Outcome out;
    // Each run starts from a fresh interface answering Yes and reset state, then points the
    // services back at this world's MIDI and interface.
    ui = ScriptedUserInterface({Answer::Yes});
    ResetProgrammerState();
    Services().midi = &midi;
    Services().ui = &ui;
    const uint64_t start = clock.nowUs();
    CopyText(g_State.szTitle, sizeof g_State.szTitle, "Orva:Q5 Firmware Update");
    CopyText(g_State.szPortName, sizeof g_State.szPortName, "ORVA:Q5");
    CopyText(g_State.szImagePath, sizeof g_State.szImagePath, imagePath().c_str());
    // A port is closed only if it opened; result stays -1 when either fails to open.
    if (OpenMidiOutput()) {
        if (OpenMidiInput()) {
            out.result = ProgramFirmware();
            CloseMidiInput();
        }
        CloseMidiOutput();
    }
    // Measured on the simulated clock, so this is the time the update takes there, not the test's
    // running time.
    out.durationMs = (clock.nowUs() - start) / 1000;
    out.boxes = ui.boxes().size();
    return out;
}

std::vector<emu::EmulatedDevice::Received> ProgrammerWorld::received(uint8_t command) const {
    std::vector<emu::EmulatedDevice::Received> out;
    for (const auto& r : device.received()) {
        // The command code is the third byte; shorter messages are skipped.
        if (r.bytes.size() > 2 && r.bytes[2] == command) out.push_back(r);
    }
    return out;
}

std::vector<std::string> ProgrammerWorld::boxTexts() const {
    std::vector<std::string> out;
    for (const auto& box : ui.boxes()) out.push_back(box.text);
    return out;
}

}  // namespace orva::programmer::test
