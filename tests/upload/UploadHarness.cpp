/*
 * Computes, apart from the updater, what an emulated device should hold after an upload, and gives
 * the upload fixture its setup, decoding and fault helpers. The reference functions pad the image
 * with 0xFF up to the blocks sent, descramble standard blocks with a shift register run from a
 * fixed seed, and fold the result into a checksum. The Expected*Flash functions lay those bytes
 * into an erased flash image. ReceivedCommands decodes what the device received back into codes,
 * addresses and payloads for assertions. UploadTest captures standard output from SetUp until
 * TearDown, and connectTo must run before upgrade, because upgrade uses the updater that connectTo
 * creates.
 */
#include "tests/upload/UploadHarness.h"

#include "Common/Update/protocol/Protocol.h"
#include "emulator/PatternImages.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace orva::test {

// ---- Reference computations ------------------------------------------------------

std::vector<uint8_t> MakeImage(size_t size, uint32_t seed) { return emu::CongruentialImage(size, seed); }

std::vector<uint8_t> ReferenceDescramble(const std::vector<uint8_t>& stored) {
    std::vector<uint8_t> out(stored.size());
    // One register step per byte: the output byte is the stored byte XOR bits 10..17 of the
    // register, then the register shifts right and takes the constant in when the bit shifted out
    // was 1. The keystream depends only on position, so a run must be descrambled from offset 0.
    uint32_t reg = 0x6C3A91E5u;
    for (size_t i = 0; i < stored.size(); ++i) {
        out[i] = static_cast<uint8_t>(stored[i] ^ static_cast<uint8_t>(reg >> 10));
        const bool low = (reg & 1u) != 0;
        reg >>= 1;
        if (low) reg ^= 0xB6257719u;
    }
    return out;
}

// One block more than the whole blocks, even for an exact multiple: 512 bytes gives 3 blocks and 0
// bytes gives 1. The result is capped at the area's 480 blocks.
size_t StandardBlocks(size_t size) { return std::min<size_t>(size / 256 + 1, kStandardAreaBlocks); }
// Same rule at 64 bytes: 3000 bytes gives 46 + 1 = 47 blocks. The cap is 0x70000 / 64 + 1 = 7169
// blocks.
size_t Tl8Blocks(size_t size) { return std::min<size_t>(size / 64 + 1, 0x70000 / 64 + 1); }

std::vector<uint8_t> ReferenceStandardBlocks(const std::vector<uint8_t>& image) {
    // Padding is 0xFF before descrambling, so after descrambling the padding holds keystream bytes
    // XOR 0xFF, not 0xFF.
    std::vector<uint8_t> stored(StandardBlocks(image.size()) * 256, 0xFF);
    // The min cuts an image larger than the capped blocks instead of writing past stored.
    std::copy_n(image.begin(), std::min(image.size(), stored.size()), stored.begin());
    return ReferenceDescramble(stored);
}

namespace {
void feedBit(uint32_t& reg, bool bit) {
    // Shifts one bit into the low end and XORs in the constant when the bit leaving position 15
    // was set.
    const bool top = (reg & 0x8000u) != 0;
    reg = (reg << 1) | (bit ? 1u : 0u);
    if (top) reg ^= 0x1021u;
}
void feedByte(uint32_t& reg, uint8_t byte) {
    // Bits go in most significant first.
    for (int b = 7; b >= 0; --b) feedBit(reg, ((byte >> b) & 1) != 0);
}
}  // namespace

uint32_t ReferenceStandardChecksum(const std::vector<uint8_t>& writtenBlocks) {
    uint32_t reg = 0;
    // The condition stops before a trailing group of fewer than 4 bytes, so such bytes are never
    // folded in.
    for (size_t word = 0; word + 4 <= writtenBlocks.size(); word += 4) {
        for (int k = 3; k >= 0; --k) feedByte(reg, writtenBlocks[word + static_cast<size_t>(k)]);
    }
    // One 256-byte 0xFF fold per 128 address steps, from the written length up to 0x1DFFF. With
    // 122880 bytes written the loop never runs. With 256 bytes it runs 958 times.
    for (uint32_t rom = static_cast<uint32_t>(writtenBlocks.size()); rom < 0x1DFFF; rom += 128) {
        for (int i = 0; i < 256; ++i) feedByte(reg, 0xFF);
    }
    // The zero bits move the last data bits through bit 15, so they reach the result.
    for (int i = 0; i < 16; ++i) feedBit(reg, false);
    return reg;
}

// ---- Received commands ---------------------------------------------------------------

std::vector<uint8_t> ExpectedStandardFlash(const std::vector<uint8_t>& image) {
    // Flash starts fully erased. The descrambled blocks go at offset 0 and the rest stays 0xFF.
    std::vector<uint8_t> flash(protocol::kStandardImageSize, 0xFF);
    const std::vector<uint8_t> blocks = ReferenceStandardBlocks(image);
    std::copy(blocks.begin(), blocks.end(), flash.begin());
    return flash;
}

std::vector<uint8_t> ExpectedTl8Flash(const std::vector<uint8_t>& image) {
    // 0x70040 is 7169 blocks of 64 bytes, the Tl8Blocks cap.
    constexpr size_t kTl8FlashSize = 0x70040;
    std::vector<uint8_t> flash(kTl8FlashSize, 0xFF);
    // Only real image bytes are copied, with no padding, so flash past the image stays 0xFF.
    const size_t sent = std::min(image.size(), Tl8Blocks(image.size()) * 64);
    std::copy_n(image.begin(), sent, flash.begin());
    return flash;
}

std::vector<std::string> Retries(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) {
        // The text must match the updater's output exactly, numbered from 1.
        out.push_back("Firmware update in progress...\nUnexpected response. Retrying: " + std::to_string(i));
    }
    return out;
}

// ---- Faults ----------------------------------------------------------------------

emu::FaultPlan NoReply(std::vector<emu::OccurrenceRule> rules) {
    // Each builder starts from a default FaultPlan and sets a single fault, so combined faults
    // need their fields set on one plan.
    emu::FaultPlan f;
    f.noReply = std::move(rules);
    return f;
}

emu::FaultPlan WrongAck(std::vector<emu::OccurrenceRule> rules) {
    emu::FaultPlan f;
    f.wrongAckCode = std::move(rules);
    return f;
}

emu::FaultPlan Corrupt(std::vector<emu::OccurrenceRule> rules, uint32_t byteIndex) {
    emu::FaultPlan f;
    f.corruptReadBack = std::move(rules);
    f.corruptByteIndex = byteIndex;
    return f;
}

emu::FaultPlan RefuseChecksum() {
    emu::FaultPlan f;
    f.refuseChecksum = true;
    return f;
}

emu::FaultPlan NeverBack() {
    emu::FaultPlan f;
    f.neverComeBackOnline = true;
    return f;
}

// Decodes each received message by the device's protocol. A malformed one records a non-fatal
// failure and is skipped, so the result can be shorter than received().
std::vector<Command> ReceivedCommands(const emu::EmulatedDevice& device) {
    std::vector<Command> out;
    for (const auto& r : device.received()) {
        Command c;
        if (device.protocol() == emu::Protocol::Standard) {
            protocol::StandardFrame frame;
            uint8_t data[protocol::kStandardBlockSize];
            if (!protocol::ParseStandardFrame(r.bytes.data(), r.bytes.size(), &frame, data, sizeof data)) {
                ADD_FAILURE() << "the device received a malformed standard frame";
                continue;
            }
            c.code = frame.command;
            c.address = frame.address;
            // The clamp keeps a frame that claims more data than the buffer holds from reading
            // past it.
            c.payload.assign(data, data + std::min(frame.dataLength, sizeof data));
        } else {
            uint8_t payload[protocol::kTl8MaxDecoded];
            size_t length = 0;
            if (!protocol::ParseTl8Message(r.bytes.data(), r.bytes.size(), payload, &length) || length == 0) {
                ADD_FAILURE() << "the device received a malformed TL8 message";
                continue;
            }
            // For TL8 the code is the first payload byte, which the payload also keeps, and the
            // address stays 0.
            c.code = payload[0];
            c.payload.assign(payload, payload + length);
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<uint8_t> Codes(const std::vector<Command>& commands) {
    std::vector<uint8_t> out;
    for (const Command& c : commands) out.push_back(c.code);
    return out;
}

// ---- Read errors -----------------------------------------------------------------------

size_t CountCode(const std::vector<Command>& commands, uint8_t code) {
    return static_cast<size_t>(
        std::count_if(commands.begin(), commands.end(), [code](const Command& c) { return c.code == code; }));
}

// Scans /proc/self/fd for a descriptor whose link matches the image's canonical path. The '.'
// entries and the scan's own descriptor are skipped, and if several match, the last one read is
// used.
bool BreakImageStream(const std::string& imagePath) {
    char wanted[PATH_MAX];
    if (realpath(imagePath.c_str(), wanted) == nullptr) return false;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
        char link[PATH_MAX];
        const std::string at = std::string("/proc/self/fd/") + entry->d_name;
        // readlink writes no terminator, so one byte is kept free for it.
        const ssize_t n = readlink(at.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        if (std::string(link) == wanted) found = fd;
    }
    closedir(dir);
    if (found < 0) return false;
    // A directory opened for reading refuses read(): the stream's next refill fails.
    const int unreadable = open("/", O_RDONLY | O_DIRECTORY);
    if (unreadable < 0) return false;
    // dup2 puts the directory under the same descriptor number the stream uses. The temporary
    // descriptor is closed whether or not dup2 worked.
    const bool ok = dup2(unreadable, found) == found;
    close(unreadable);
    return ok;
}

// ---- Fixture ---------------------------------------------------------------------------

void UploadTest::SetUp() {
    SimWorldTest::SetUp();
    // The previous writer is kept so TearDown can restore it.
    previousOutput_ = update::SetStandardOutputWriter(
        [](void* context, const char* line) { static_cast<std::vector<std::string>*>(context)->push_back(line); },
        &stdoutLines);
    delegate = std::make_shared<RecordingDelegate>(&world->clock);
}

void UploadTest::TearDown() {
    // The updater goes first, while the world and the output capture it may still use exist.
    updater.reset();
    update::SetStandardOutputWriter(previousOutput_.writer, previousOutput_.context);
    SimWorldTest::TearDown();
}

emu::EmulatedDevice& UploadTest::connectTo(emu::Protocol protocol, const std::vector<uint8_t>& image,
                                           emu::Timing timing) {
    emu::EmulatedDevice& device = world->addDevice(protocol);
    device.setTiming(timing);
    // imagePath is kept for BreakImageStream.
    imagePath = world->writeSingleModelBundle(protocol, image);

    updater = std::make_unique<update::Updater>();
    updater->setDelegate(delegate);
    updater->start();
    EXPECT_TRUE(updater->findOrva());
    EXPECT_TRUE(updater->startMidiIOWithUniqueID());
    EXPECT_TRUE(updater->connect());
    EXPECT_TRUE(updater->binFileIsOpen());
    EXPECT_EQ(updater->usesTL8Protocol(), protocol == emu::Protocol::TL8);
    // Clears what the connect phase recorded, so a test sees only the upgrade's commands, reports
    // and log.
    delegate->clear();
    device.clearReceived();
    world->log.clear();
    return device;
}

bool UploadTest::upgrade() {
    const bool ok = updater->upgrade();
    // These are EXPECT checks, so the result is returned even when they fail.
    EXPECT_EQ(delegate->finals().size(), 1u) << "a sequence ends with exactly one final report";
    EXPECT_FALSE(updater->binFileIsOpen()) << "every ending closes the image";
    return ok;
}

RecordingDelegate::Event UploadTest::finalReport() const {
    const auto finals = delegate->finals();
    if (finals.empty()) {
        ADD_FAILURE() << "no final report";
        // After recording the failure it returns a placeholder event, so the caller can go on.
        return RecordingDelegate::Event{Method::uploadFinished, std::nullopt, std::nullopt, -1, 0, false, 0};
    }
    return finals.back();
}

}  // namespace orva::test
