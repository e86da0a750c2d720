#pragma once
// What the upload tests share: a simulated world with one emulated device that
// the Updater has found, opened and put into its bootloader, the delegate that
// records every report with its simulated time, the two standard-output lines,
// and reference computations of what the device must end up holding, written
// here independently of the engine and the protocol library.
#include "Common/Update/StandardOutput.h"
#include "Common/Update/Updater.h"
#include "tests/support/SimWorld.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orva::test {

using Method = update::iUpdate::Method;

// Deterministic bytes that differ from block to block.
std::vector<uint8_t> MakeImage(size_t size, uint32_t seed = 1);

// Reference descrambler: the 32-bit Galois register from its seed.
std::vector<uint8_t> ReferenceDescramble(const std::vector<uint8_t>& stored);
// The bytes a standard update writes: the image cut or filled with 0xFF to the
// blocks it sends, descrambled as one run from the seed.
std::vector<uint8_t> ReferenceStandardBlocks(const std::vector<uint8_t>& image);
// The image checksum CMD_CHECKSUM carries for those blocks: a bit-by-bit CRC
// over each word's bytes in reverse order, then one fold of 256 bytes of 0xFF per
// 128 address steps up to the end of the image area, then sixteen zero bits.
uint32_t ReferenceStandardChecksum(const std::vector<uint8_t>& writtenBlocks);
// Blocks of 256 bytes in a standard device's image area (0x1E000 bytes).
constexpr size_t kStandardAreaBlocks = 0x1E000 / 256;
// Blocks a standard (256) or TL8 (64) upload sends for an image of this size.
size_t StandardBlocks(size_t size);
size_t Tl8Blocks(size_t size);

// Flash after a whole update. Standard: the descrambled blocks from 0, the
// rest erased. TL8: the plain image over the blocks sent, the rest erased.
std::vector<uint8_t> ExpectedStandardFlash(const std::vector<uint8_t>& image);
std::vector<uint8_t> ExpectedTl8Flash(const std::vector<uint8_t>& image);

// The retry messages of an upload, the first `n` in order.
std::vector<std::string> Retries(int n);

// Faults of the emulated device. The occurrences that `rules` name go
// unanswered, are acknowledged with the wrong code, or are read back with the
// byte at `byteIndex` changed; the device refuses the image checksum; it never
// comes back online after its reset.
emu::FaultPlan NoReply(std::vector<emu::OccurrenceRule> rules);
emu::FaultPlan WrongAck(std::vector<emu::OccurrenceRule> rules);
emu::FaultPlan Corrupt(std::vector<emu::OccurrenceRule> rules, uint32_t byteIndex);
emu::FaultPlan RefuseChecksum();
emu::FaultPlan NeverBack();

// A received standard frame or TL8 message, decoded.
struct Command {
    uint8_t code = 0;
    uint32_t address = 0;          // standard: the address field
    std::vector<uint8_t> payload;  // TL8: the whole payload; standard: the data bytes
};
std::vector<Command> ReceivedCommands(const emu::EmulatedDevice& device);
std::vector<uint8_t> Codes(const std::vector<Command>& commands);
size_t CountCode(const std::vector<Command>& commands, uint8_t code);

// Makes every later read of the open image stream fail: the stream's descriptor
// is replaced by one that cannot be read. Returns false when the image is not open.
bool BreakImageStream(const std::string& imagePath);

class UploadTest : public SimWorldTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Adds the device, writes orva.plist and the image, then runs search,
    // startMidiIOWithUniqueID and connect (each must succeed). Faults set on the
    // device afterwards count from the upgrade on.
    emu::EmulatedDevice& connectTo(emu::Protocol protocol, const std::vector<uint8_t>& image, emu::Timing timing = {});
    // Runs upgrade and checks that it ended with exactly one final report.
    bool upgrade();
    RecordingDelegate::Event finalReport() const;
    size_t logCount(const std::string& text) const { return world->log.count(text); }

    std::unique_ptr<update::Updater> updater;
    std::shared_ptr<RecordingDelegate> delegate;
    std::vector<std::string> stdoutLines;
    std::string imagePath;

private:
    update::StandardOutputTarget previousOutput_;
};

}  // namespace orva::test
