// The emulated device driven directly: bytes in through fromHost, replies and
// presence changes caught by recording sinks, time on the simulated clock.
#include "emulator/EmulatedDevice.h"

#include "Common/Update/protocol/Protocol.h"
#include "platform/clock/SimClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

using namespace orva::emu;
namespace pr = orva::protocol;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- host side ------------------------------------------------------------

struct Delivery {
    // Its own copy of the bytes of one reply-sink call, so the test can still read them after the
    // call has returned.
    Bytes bytes;
    // The arrival time the device attaches, in simulated microseconds. The timing test shows that
    // a reply is handed over at once, with a time that can lie ahead of the clock.
    uint64_t atUs;
};
struct Change {
    bool offline;
    uint64_t atUs;
    // The defaulted comparison lets a whole vector of changes be checked with one EXPECT_EQ.
    bool operator==(const Change&) const = default;
};

// Records everything the device sends to the host side. The device keeps this object's address as
// the sink context, so a Host must stay where it was built for as long as the device can call it.
class Host {
public:
    explicit Host(EmulatedDevice& device) {
        device.setHostSink(&Host::onReply, this);
        device.setPresenceSink(&Host::onPresence, this);
    }
    // Every byte delivered since the last call, joined.
    Bytes take() {
        // take empties deliveries so that each exchange sees only its own reply. Changes are never
        // cleared and build up over the whole test.
        Bytes all;
        for (const Delivery& d : deliveries) all.insert(all.end(), d.bytes.begin(), d.bytes.end());
        deliveries.clear();
        return all;
    }
    std::vector<Delivery> deliveries;
    std::vector<Change> changes;

private:
    // These are static trampolines: the device calls plain function pointers with a context, and
    // the context is cast back to the Host registered in the constructor.
    static void onReply(void* c, const uint8_t* b, size_t n, uint64_t atUs) {
        static_cast<Host*>(c)->deliveries.push_back({Bytes(b, b + n), atUs});
    }
    static void onPresence(void* c, bool offline, uint64_t atUs) {
        static_cast<Host*>(c)->changes.push_back({offline, atUs});
    }
};

// Builds into a buffer of the largest frame size, then shrinks it to the length BuildStandardFrame
// returns. An empty data block is passed as a null pointer with length zero.
Bytes Frame(uint8_t command, uint32_t address, const Bytes& data = {}) {
    Bytes out(pr::kStandardFrameMax);
    out.resize(pr::BuildStandardFrame(command, address, data.empty() ? nullptr : data.data(), data.size(), out.data(),
                                      out.size()));
    return out;
}

Bytes Tl8(const Bytes& payload) {
    Bytes out(pr::kTl8MaxMessage);
    out.resize(pr::BuildTl8Message(payload.data(), payload.size(), out.data(), out.size()));
    return out;
}

// The pointer travels as four bytes, most significant first: 0x1240 becomes 00 00 12 40 after
// CMDSETPTR.
Bytes SetPtr(uint32_t address) {
    return Tl8({pr::CMDSETPTR, static_cast<uint8_t>(address >> 24), static_cast<uint8_t>(address >> 16),
                static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)});
}

// The second byte must be 0x40: RefusesBadMessagesAndBlocksOutsideTheFlash shows that a write with
// 0x41 there goes unanswered.
Bytes Tl8Write(const Bytes& block) {
    Bytes payload{pr::CMDWRITE, 0x40};
    payload.insert(payload.end(), block.begin(), block.end());
    return Tl8(payload);
}

// The payload of a TL8 reply; empty when it is not a well-formed TL8 message.
Bytes Tl8Payload(const Bytes& message) {
    // This stack buffer is sized to the largest decoded payload. A failed parse returns an empty
    // payload, which tests compare with Bytes{} where no answer is expected.
    uint8_t out[pr::kTl8MaxDecoded];
    size_t n = 0;
    if (!pr::ParseTl8Message(message.data(), message.size(), out, &n)) return {};
    return Bytes(out, out + n);
}

// The bytes are deterministic: the same seed always gives the same sequence, so tests rebuild a
// block instead of storing it. Each byte is bits 16 to 23 of the state after one multiply-and-add
// step.
Bytes Pattern(size_t n, uint32_t seed) {
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

void Send(EmulatedDevice& device, const Bytes& bytes) { device.fromHost(bytes.data(), bytes.size()); }

// ---- an independent model of the device's arithmetic ----------------------

// One byte into the 32-bit register, most significant bit first.
uint32_t FeedByte(uint32_t reg, uint8_t byte) {
    // The register is 32 bits wide, yet only bit 15 decides the XOR, and bits shifted beyond 15
    // are kept. StandardCrcOk masks them off, while ReferenceChecksum keeps all 32, which is why
    // the device's checksum has an upper half.
    for (int bit = 7; bit >= 0; --bit) {
        const bool top = (reg & 0x8000u) != 0;
        reg = (reg << 1) | ((byte >> bit) & 1u);
        if (top) reg ^= 0x1021u;
    }
    return reg;
}

// Sixteen zero bits, fed as two zero bytes, flush the register after the data.
uint32_t FeedZeros(uint32_t reg) { return FeedByte(FeedByte(reg, 0), 0); }

// The checksum the updater sends: the image words (bytes 3, 2, 1, 0 of each
// group) up to the end of the blocks written, then 256 bytes of 0xFF per
// 128-byte step up to the end of the image area, then sixteen zero bits.
uint32_t ReferenceChecksum(const Bytes& image, uint32_t end) {
    uint32_t reg = 0;
    // Each group of four is fed highest index first, so bytes 0 to 3 enter as 3, 2, 1, 0. The
    // image must hold end rounded up to a multiple of four.
    for (uint32_t i = 0; i < end; i += 4) {
        for (int k = 3; k >= 0; --k) reg = FeedByte(reg, image[i + static_cast<uint32_t>(k)]);
    }
    // Fill steps start at end and stop below 0x1DFFF. For end 512 the steps run 512, 640 … 122752,
    // which is 956 steps of 256 bytes. End 0 gives 960 steps, and end 0x1E000 gives none.
    for (uint32_t at = end; at < 0x1DFFF; at += 128) {
        for (int k = 0; k < 256; ++k) reg = FeedByte(reg, 0xFF);
    }
    return FeedZeros(reg);
}

// True when a standard reply ends with the CRC of its bytes 1 .. length-6 and 0xF7.
bool StandardCrcOk(const Bytes& r) {
    // With the minimum size of 8, only bytes 1 and 2 are fed; bytes 3 to 6 are the CRC nibbles and
    // byte 7 is 0xF7.
    if (r.size() < 8 || r.back() != 0xF7) return false;
    uint32_t reg = 0;
    // For an 18-byte reply this feeds bytes 1 to 12 and compares the CRC with the nibbles at 13 to
    // 16, high nibble first.
    for (size_t i = 1; i + 5 < r.size(); ++i) reg = FeedByte(reg, r[i]);
    const uint32_t crc = FeedZeros(reg) & 0xFFFF;
    const size_t at = r.size() - 5;
    return r[at] == (crc >> 12 & 0xF) && r[at + 1] == (crc >> 8 & 0xF) && r[at + 2] == (crc >> 4 & 0xF) &&
           r[at + 3] == (crc & 0xF);
}

// Joins pairs high nibble first, so 0x0A then 0x05 give 0xA5. It stops early when the reply runs
// out, so the result can be shorter than count; that is why callers assert its size.
Bytes Nibbles(const Bytes& r, size_t from, size_t count) {
    Bytes out;
    for (size_t i = 0; i < count && from + 2 * i + 1 < r.size(); ++i) {
        out.push_back(static_cast<uint8_t>(r[from + 2 * i] << 4 | r[from + 2 * i + 1]));
    }
    return out;
}

// enterBootloader compares this whole, and so do the tests after a device comes back, so any
// change to the bootloader reply shows in every standard test.
const Bytes kBootloaderAck{0xF0, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x0A, 0x08, 0x08, 0xF7};
// Product 0x0001, version '1' '0' '3' (the default identity), CRC 0x80B2.
const Bytes kVersionReply{0xF0, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x03, 0x01,
                          0x03, 0x00, 0x03, 0x03, 0x08, 0x00, 0x0B, 0x02, 0xF7};

// Member order matters here: the clock must exist before the device that takes it, and the device
// before the Host that registers on it.
class StandardDevice : public ::testing::Test {
protected:
    orva::platform::SimClock clock;
    EmulatedDevice device{Protocol::Standard, Identity{}, clock};
    Host host{device};

    // An ASSERT inside a helper returns only from the helper. After a wrong bootloader reply the
    // calling test is marked failed but goes on.
    void enterBootloader() {
        Send(device, Frame(pr::CMD_BOOTLOADER, 0));
        ASSERT_EQ(host.take(), kBootloaderAck);
    }
    // Every reply reaches the sink during fromHost itself, whatever its arrival time, so take
    // right after Send holds the whole answer.
    Bytes exchange(const Bytes& message) {
        Send(device, message);
        return host.take();
    }
};

class Tl8Device : public ::testing::Test {
protected:
    orva::platform::SimClock clock;
    EmulatedDevice device{Protocol::TL8, Identity{}, clock};
    Host host{device};

    // The TL8 reply to the bootloader command carries the single payload byte 1.
    void enterBootloader() { ASSERT_EQ(Tl8Payload(exchange(Tl8({pr::CMDBOOTLOADER}))), Bytes{1}); }
    Bytes exchange(const Bytes& message) {
        Send(device, message);
        return host.take();
    }
};

}  // namespace

// ---- standard protocol ------------------------------------------------------

TEST_F(StandardDevice, WholeUpdateByHand) {
    // In its application the device answers nothing but the bootloader command.
    EXPECT_TRUE(exchange(Frame(pr::CMD_VERSION, 0)).empty());
    EXPECT_FALSE(device.inBootloader());
    enterBootloader();
    EXPECT_TRUE(device.inBootloader());

    EXPECT_EQ(exchange(Frame(pr::CMD_VERSION, 0)), kVersionReply);
    // Erase is acknowledged with a frame identical to the erase command at address 0.
    EXPECT_EQ(exchange(Frame(pr::CMD_ERASE, 0)), Frame(pr::CMD_ERASE, 0));

    const Bytes a = Pattern(256, 1);
    const Bytes b = Pattern(256, 2);
    // Writes are acknowledged with an address-0 write frame without data, whatever address was
    // written, so the acknowledgement cannot confirm where the block went.
    EXPECT_EQ(exchange(Frame(pr::CMD_WRITE, 0x000, a)), Frame(pr::CMD_WRITE, 0));
    EXPECT_EQ(exchange(Frame(pr::CMD_WRITE, 0x100, b)), Frame(pr::CMD_WRITE, 0));

    const Bytes read = exchange(Frame(pr::CMD_READ, 0x100));
    // The 520 bytes are the 3 bytes checked below, 512 nibbles for the 256 data bytes, four CRC
    // nibbles and 0xF7.
    ASSERT_EQ(read.size(), 520u);
    EXPECT_EQ(Bytes(read.begin(), read.begin() + 3), (Bytes{0xF0, 0x00, 0x03}));
    EXPECT_EQ(Nibbles(read, 3, 256), b);
    EXPECT_TRUE(StandardCrcOk(read));

    Bytes image = a;
    image.insert(image.end(), b.begin(), b.end());
    const uint32_t sum = ReferenceChecksum(image, 512);
    // The first wrong sum differs only in bit 16, so it checks that the device compares all 32
    // bits. That check only means something if the upper half is in play.
    ASSERT_GT(sum >> 16, 0u);  // the upper half takes part
    EXPECT_TRUE(exchange(Frame(pr::CMD_CHECKSUM, sum ^ 0x00010000u)).empty());
    EXPECT_FALSE(device.checksumAccepted());
    // A wrong checksum gets no reply at all. Each of the three sums, right or wrong, adds to
    // checksumsReceived.
    EXPECT_TRUE(exchange(Frame(pr::CMD_CHECKSUM, sum ^ 0x00000001u)).empty());
    EXPECT_EQ(exchange(Frame(pr::CMD_CHECKSUM, sum)), Frame(pr::CMD_CHECKSUM, 0));
    EXPECT_TRUE(device.checksumAccepted());
    EXPECT_EQ(device.checksumsReceived(), 3u);

    clock.advanceTo(1'000'000);
    EXPECT_TRUE(exchange(Frame(pr::CMD_RESET, 0)).empty());
    EXPECT_EQ(device.resetsReceived(), 1u);
    EXPECT_FALSE(device.inBootloader());
    // The reset at 1,000,000 reports both presence changes at once: offline 200 ms later at
    // 1,200,000, and online again 2 s later at 3,000,000. offline() then follows the clock.
    EXPECT_EQ(host.changes, (std::vector<Change>{{true, 1'200'000}, {false, 3'000'000}}));
    EXPECT_FALSE(device.offline());
    clock.advanceTo(1'200'000);
    EXPECT_TRUE(device.offline());
    // A frame sent while offline goes unanswered and, as the count of 12 below shows, is not
    // recorded.
    EXPECT_TRUE(exchange(Frame(pr::CMD_BOOTLOADER, 0)).empty());  // nobody there
    clock.advanceTo(3'000'000);
    EXPECT_FALSE(device.offline());
    // After the reset the device is back in its application, where only the bootloader command is
    // answered.
    EXPECT_EQ(exchange(Frame(pr::CMD_BOOTLOADER, 0)), kBootloaderAck);  // its application again

    const auto& flash = device.flash();
    // 0x1E000 bytes are 480 blocks of 256. After the erase, everything beyond the two written
    // blocks reads 0xFF.
    ASSERT_EQ(flash.size(), 0x1E000u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(std::all_of(flash.begin() + 512, flash.end(), [](uint8_t x) { return x == 0xFF; }));

    // Everything that reached it, in order and with its time; not what came while offline.
    const auto& got = device.received();
    // The twelve messages are: the unanswered version request in the application, the bootloader
    // command, version, erase, two writes, read, three checksums, the reset, and the bootloader
    // command at 3,000,000.
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got[0].bytes, Frame(pr::CMD_VERSION, 0));
    EXPECT_EQ(got[4].bytes, Frame(pr::CMD_WRITE, 0x000, a));
    EXPECT_EQ(got[10].bytes, Frame(pr::CMD_RESET, 0));
    EXPECT_EQ(got[10].atUs, 1'000'000u);
    EXPECT_EQ(got[11].atUs, 3'000'000u);
    device.clearReceived();
    EXPECT_TRUE(device.received().empty());
}

TEST_F(StandardDevice, ChecksumCoversTheBlocksWrittenSinceTheEraseThenFill) {
    enterBootloader();
    struct Case {
        const char* what;
        std::vector<uint32_t> blocks;
        uint32_t end;
    };
    std::vector<uint32_t> all;
    // The range 0 to 0x1DF00 in steps of 256 gives 480 blocks, which fill 0x1E000 exactly.
    for (uint32_t at = 0; at <= 0x1DF00; at += 256) all.push_back(at);
    // In each case, end is the end of the highest block written, not of the last one sent. In the
    // out-of-order case the block at 0x1000 sets it to 0x1100. Unwritten blocks below end are fed
    // as the 0xFF the image starts with.
    const std::vector<Case> cases{
        {"nothing written", {}, 0},
        {"one block", {0}, 0x100},
        {"a gap below the highest block", {0, 0x200}, 0x300},
        {"out of order", {0x1000, 0x0F00, 0}, 0x1100},
        {"the whole area, no fill", all, 0x1E000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case erases first, which restarts what the checksum covers, and the image is
        // rebuilt as all 0xFF to match.
        ASSERT_EQ(exchange(Frame(pr::CMD_ERASE, 0)).size(), 16u);
        Bytes image(0x1E000, 0xFF);
        for (uint32_t at : c.blocks) {
            // at + 3 gives every block its own bytes, so a block landing at the wrong address
            // would change the sum.
            const Bytes block = Pattern(256, at + 3);
            std::copy(block.begin(), block.end(), image.begin() + at);
            ASSERT_EQ(exchange(Frame(pr::CMD_WRITE, at, block)).size(), 16u);
        }
        const uint32_t sum = ReferenceChecksum(image, c.end);
        // In every case, one more than the right sum is refused without a reply, and the right sum
        // is answered.
        EXPECT_TRUE(exchange(Frame(pr::CMD_CHECKSUM, sum + 1)).empty());
        EXPECT_EQ(exchange(Frame(pr::CMD_CHECKSUM, sum)).size(), 16u);
        EXPECT_TRUE(device.checksumAccepted());
    }
}

TEST_F(StandardDevice, BlocksOnlyInsideTheImageArea) {
    enterBootloader();
    const Bytes block = Pattern(256, 9);
    struct Case {
        uint8_t command;
        uint32_t address;
        bool answered;
    };
    // 0x1DF00 is the last block that ends inside the area, and 0x00080 is not on a 256-byte
    // boundary. 0xFFFFFF00 plus 256 would wrap past 32 bits. 0x1DF01 is both off a boundary and
    // past the end.
    const Case cases[] = {
        {pr::CMD_WRITE, 0x1DF00, true},     {pr::CMD_WRITE, 0x1E000, false},   {pr::CMD_WRITE, 0x00080, false},
        {pr::CMD_WRITE, 0xFFFFFF00, false}, {pr::CMD_READ, 0x1DF00, true},     {pr::CMD_READ, 0x1DF01, false},
        {pr::CMD_READ, 0x1E000, false},     {pr::CMD_READ, 0xFFFFFF00, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.command) << " at " << std::hex << c.address);
        // Only writes carry a block; a read frame has no data.
        const Bytes data = c.command == pr::CMD_WRITE ? block : Bytes{};
        EXPECT_EQ(!exchange(Frame(c.command, c.address, data)).empty(), c.answered);
    }
    EXPECT_TRUE(std::equal(block.begin(), block.end(), device.flash().begin() + 0x1DF00));
    // Every byte is 0xFF except those of the one block written, which adds back its own 0xFF
    // bytes. So only the write at 0x1DF00 was obeyed.
    EXPECT_EQ(std::count(device.flash().begin(), device.flash().end(), uint8_t{0xFF}),
              0x1E000 - 256 + std::count(block.begin(), block.end(), uint8_t{0xFF}));

    // Wrong data lengths: a write must carry exactly one block, others nothing.
    EXPECT_TRUE(exchange(Frame(pr::CMD_WRITE, 0, Bytes(255, 1))).empty());
    // Together with the 255-byte write above, one byte short of a block, this frame carries data
    // where none is allowed.
    EXPECT_TRUE(exchange(Frame(pr::CMD_ERASE, 0, Bytes{1})).empty());
    EXPECT_TRUE(exchange(Frame(0x02, 0)).empty());  // no such command
    // flash[0] is still 0xFF, so neither the short write nor the erase carrying data was obeyed.
    EXPECT_EQ(device.flash()[0], 0xFF);
}

TEST_F(StandardDevice, BadFramesAreRecordedButNeitherObeyedNorAnswered) {
    enterBootloader();
    // Each bad frame is broken in one place, as its name says. The flips at 14 and 20 change only
    // the low bit, so those bytes stay below 0x10.
    Bytes badCrc = Frame(pr::CMD_BOOTLOADER, 0);
    badCrc[14] ^= 0x01;
    Bytes badData = Frame(pr::CMD_WRITE, 0, Pattern(256, 4));
    badData[20] ^= 0x01;
    Bytes notNibble = Frame(pr::CMD_VERSION, 0);
    // 0x10 is one past the largest nibble value, 0x0F.
    notNibble[5] = 0x10;
    Bytes noPreamble = Frame(pr::CMD_VERSION, 0);
    noPreamble[1] = 0x01;
    for (const Bytes& bad : {badCrc, badData, notNibble, noPreamble}) {
        // Clearing before each frame makes received() hold just the bad frame.
        device.clearReceived();
        EXPECT_TRUE(exchange(bad).empty());
        ASSERT_EQ(device.received().size(), 1u);
        EXPECT_EQ(device.received()[0].bytes, bad);
    }
    // None of the bad frames was obeyed, including the write whose data was altered.
    EXPECT_EQ(device.flash()[0], 0xFF);
}

TEST_F(StandardDevice, CollectsMessagesFromTheByteStream) {
    enterBootloader();
    const Bytes block = Pattern(256, 5);
    const Bytes write = Frame(pr::CMD_WRITE, 0x200, block);
    // The 528 bytes are the 16 bytes of a frame without data plus 512 nibbles for 256 data bytes.
    ASSERT_EQ(write.size(), 528u);

    // Packets of 250, 250 and 28 bytes, with MIDI around and a clock inside.
    device.fromHost(Bytes{0x90, 0x3C, 0x40, 0xF7, 0x11}.data(), 5);
    // The leading note-on with its two data bytes, and the stray 0xF7 and 0x11, arrive with no
    // frame open; none of them is recorded.
    device.fromHost(write.data(), 250);
    // A single 0xF8 in the middle of the frame is skipped without ending it.
    device.fromHost(Bytes{0xF8}.data(), 1);
    device.fromHost(write.data() + 250, 250);
    device.fromHost(write.data() + 500, 28);
    EXPECT_EQ(host.take(), Frame(pr::CMD_WRITE, 0));
    EXPECT_TRUE(std::equal(block.begin(), block.end(), device.flash().begin() + 0x200));
    // The two messages are the bootloader command and the write, reassembled from three packets.
    ASSERT_EQ(device.received().size(), 2u);
    EXPECT_EQ(device.received()[1].bytes, write);

    // Dropped whole: a message one byte too long, one cut by a status byte, and
    // the unfinished start of one that a new 0xF0 replaces.
    Bytes tooLong = write;
    // One zero byte before the final 0xF7 makes the frame 529 bytes long.
    tooLong.insert(tooLong.end() - 1, 0x00);
    Bytes cut = Frame(pr::CMD_VERSION, 0);
    // A status byte, 0x90, at offset 6 cuts the frame.
    cut.insert(cut.begin() + 6, 0x90);
    // The first 100 bytes of a write are left unfinished, then a whole version frame follows,
    // whose 0xF0 discards them.
    Bytes restarted(write.begin(), write.begin() + 100);
    const Bytes version = Frame(pr::CMD_VERSION, 0);
    restarted.insert(restarted.end(), version.begin(), version.end());
    device.clearReceived();
    EXPECT_TRUE(exchange(tooLong).empty());
    EXPECT_TRUE(exchange(cut).empty());
    EXPECT_TRUE(device.received().empty());
    EXPECT_EQ(exchange(restarted), kVersionReply);
    // Only the version frame is recorded: dropped messages are not kept, unlike bad frames that
    // arrived complete.
    EXPECT_EQ(device.received().size(), 1u);
}

TEST_F(StandardDevice, IdentityShapesTheVersionReply) {
    Identity id;
    id.productIDInVersionReply = 0xBEEF;
    // 0x80 and 0xFF are above 0x7F, yet they come back intact because the reply carries them as
    // nibbles.
    id.versionMajor = 0x7F;
    id.versionMinor = 0x80;
    id.versionBuild = 0xFF;
    EmulatedDevice other(Protocol::Standard, id, clock);
    Host h(other);
    Send(other, Frame(pr::CMD_BOOTLOADER, 0));
    // Discards the bootloader acknowledgement so the next take holds only the version reply.
    h.take();
    Send(other, Frame(pr::CMD_VERSION, 0));
    const Bytes r = h.take();
    pr::StandardVersion v;
    ASSERT_TRUE(pr::StandardReplyVersion(r.data(), r.size(), &v));
    EXPECT_EQ(v.productID, 0xBEEF);
    // Major, minor and build are three nibble pairs starting at offset 7.
    EXPECT_EQ(Nibbles(r, 7, 3), (Bytes{0x7F, 0x80, 0xFF}));
    EXPECT_TRUE(StandardCrcOk(r));
}

// ---- timing -----------------------------------------------------------------

TEST_F(StandardDevice, RepliesLeaveAfterLatencyAndFlashTimeAndCrossTheLinkInOrder) {
    Timing t;
    t.replyLatencyUs = 1000;
    t.linkBytesPerSecond = 3125;  // 320 us a byte
    t.eraseUs = 40'000;
    t.flashWriteUs = 3000;
    device.setTiming(t);
    // 16 bytes at 320 us each take 5120 us; with no bytes there is no wait.
    EXPECT_EQ(device.transferUs(16), 5120u);
    EXPECT_EQ(device.transferUs(0), 0u);
    // A part of a microsecond still to go is a whole one: at 300 kB/s, 16 bytes
    // take 53.3 us and are there at 54, never at 53.
    EXPECT_EQ(TransferUs(300'000, 16), 54u);
    // 3 bytes take exactly 10 us and 528 bytes exactly 1760 us, so nothing is rounded up. With a
    // rate of 0, no time passes.
    EXPECT_EQ(TransferUs(300'000, 3), 10u);
    EXPECT_EQ(TransferUs(300'000, 528), 1760u);
    EXPECT_EQ(TransferUs(0, 528), 0u);

    // All five commands are sent at 10,000 without moving the clock. Each is served only once the
    // previous one has finished on the device, and a reply starts across the link only when it has
    // left and the link is free.
    clock.advanceTo(10'000);
    Send(device, Frame(pr::CMD_BOOTLOADER, 0));
    Send(device, Frame(pr::CMD_ERASE, 0));
    Send(device, Frame(pr::CMD_WRITE, 0, Pattern(256, 1)));
    Send(device, Frame(pr::CMD_VERSION, 0));
    Send(device, Frame(pr::CMD_READ, 0));
    // The link times are 18 × 320 = 5760 us for the version reply and 520 × 320 = 166,400 us for
    // the read reply.
    ASSERT_EQ(host.deliveries.size(), 5u);
    // bootloader: leaves 11000, arrives 16120.
    EXPECT_EQ(host.deliveries[0].atUs, 16'120u);
    // erase: served after the bootloader command, leaves 11000+1000+40000.
    EXPECT_EQ(host.deliveries[1].atUs, 52'000u + 5120u);
    // write: leaves 52000+1000+3000 = 56000 while the link is still busy until 57120.
    EXPECT_EQ(host.deliveries[2].atUs, 57'120u + 5120u);
    // version (18 bytes) leaves 57000, waits for the link.
    EXPECT_EQ(host.deliveries[3].atUs, 62'240u + 5760u);
    // read (520 bytes).
    EXPECT_EQ(host.deliveries[4].atUs, 68'000u + 166'400u);

    // With no link rate the reply arrives as it leaves.
    t.linkBytesPerSecond = 0;
    device.setTiming(t);
    clock.advanceTo(1'000'000);
    host.deliveries.clear();
    Send(device, Frame(pr::CMD_VERSION, 0));
    ASSERT_EQ(host.deliveries.size(), 1u);
    // Only the 1000 us latency is added to 1,000,000.
    EXPECT_EQ(host.deliveries[0].atUs, 1'001'000u);

    // A link model handing bytes over late says when they arrived; the reply
    // keeps the device's own times from then.
    clock.advanceTo(2'000'000);
    host.deliveries.clear();
    const Bytes version = Frame(pr::CMD_VERSION, 0);
    // 1,999,700 plus 1000 of latency gives 2,000,700, which is ahead of the clock at 2,000,000:
    // the given arrival time, not the clock, starts the reply's timing.
    device.fromHostAt(version.data(), version.size(), 1'999'700);
    ASSERT_EQ(host.deliveries.size(), 1u);
    EXPECT_EQ(host.deliveries[0].atUs, 2'000'700u);
}

// ---- TL8 protocol -----------------------------------------------------------

TEST_F(Tl8Device, WholeExchangeByHand) {
    EXPECT_TRUE(exchange(Tl8({pr::CMDVERSION})).empty());  // application: bootloader only
    // The bootloader reply is compared raw, framing included, rather than through Tl8Payload.
    EXPECT_EQ(exchange(Tl8({pr::CMDBOOTLOADER})),
              (Bytes{0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x02, 0x00, 0x01, 0x1E, 0xF7}));
    EXPECT_TRUE(device.inBootloader());
    // The acknowledgement payloads here are 1 for bootloader, 3 for erase, 2 for set pointer, 4
    // for write and 6 for finish; refused messages get no reply at all.
    EXPECT_EQ(Tl8Payload(exchange(Tl8({pr::CMDVERSION}))), (Bytes{7, 0, '1', '0', '3'}));
    EXPECT_EQ(Tl8Payload(exchange(Tl8({pr::CMDERASE}))), Bytes{3});

    Bytes block = Pattern(64, 11);
    block[0] = 0xFF;  // bit 7 set: survives the seven-bit packing both ways
    EXPECT_EQ(Tl8Payload(exchange(SetPtr(0x1240))), Bytes{2});
    EXPECT_EQ(Tl8Payload(exchange(Tl8Write(block))), Bytes{4});
    // The pointer does not advance by itself: the read gets the same block.
    Bytes expected{pr::CMDREAD, 0x40};
    expected.insert(expected.end(), block.begin(), block.end());
    EXPECT_EQ(Tl8Payload(exchange(Tl8({pr::CMDREAD, 0x40}))), expected);
    EXPECT_EQ(Tl8Payload(exchange(Tl8({pr::CMDFINISH}))), Bytes{6});

    // The reset at 500 gives offline at 200,500 and online at 2,000,500, the same 200 ms and 2 s
    // as in the standard protocol.
    clock.advanceTo(500);
    EXPECT_TRUE(exchange(Tl8({pr::CMDRESET})).empty());
    EXPECT_FALSE(device.inBootloader());
    EXPECT_EQ(device.resetsReceived(), 1u);
    EXPECT_EQ(host.changes, (std::vector<Change>{{true, 200'500}, {false, 2'000'500}}));

    const auto& flash = device.flash();
    // The flash is 0x70040 bytes, so the last 64-byte block starts at 0x70000, which the limits
    // loop below relies on.
    ASSERT_EQ(flash.size(), 0x70040u);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), flash.begin() + 0x1240));
    // All bytes are 0xFF except the written block, which adds back its own 0xFF bytes.
    EXPECT_EQ(std::count(flash.begin(), flash.end(), uint8_t{0xFF}),
              0x70040 - 64 + std::count(block.begin(), block.end(), uint8_t{0xFF}));
}

TEST_F(Tl8Device, RefusesBadMessagesAndBlocksOutsideTheFlash) {
    enterBootloader();
    const Bytes block = Pattern(64, 12);
    Bytes badXor = Tl8({pr::CMDFINISH});
    // The byte just before the closing 0xF7 is flipped; this is the case named bad XOR.
    badXor[badXor.size() - 2] ^= 0x01;
    Bytes badHeader = Tl8({pr::CMDFINISH});
    badHeader[3] = 0x1B;
    Bytes shortPayload{pr::CMDWRITE, 0x40};
    // This write carries 63 data bytes, one short.
    shortPayload.insert(shortPayload.end(), block.begin(), block.end() - 1);
    const Bytes shortWrite = Tl8(shortPayload);
    Bytes writeMarker{pr::CMDWRITE, 0x41};
    writeMarker.insert(writeMarker.end(), block.begin(), block.end());
    Bytes tooLong = Tl8({pr::CMDFINISH});
    // Eighty zero bytes placed before the final byte make the message longer than any command.
    tooLong.insert(tooLong.end() - 1, 80, 0x00);

    struct Case {
        const char* what;
        Bytes message;
    };
    const Case unanswered[] = {
        {"bad XOR", badXor},
        {"bad header", badHeader},
        {"write one byte short", shortWrite},
        {"write without 0x40", Tl8(writeMarker)},
        {"read without 0x40", Tl8({pr::CMDREAD, 0x41})},
        {"set pointer with four bytes", Tl8({pr::CMDSETPTR, 0, 0, 0})},
        {"unknown command", Tl8({0x09})},
        {"longer than any command", tooLong},
    };
    for (const Case& c : unanswered) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(exchange(c.message).empty());
    }
    // None of the eight messages was obeyed, so the flash is still erased.
    EXPECT_TRUE(std::all_of(device.flash().begin(), device.flash().end(), [](uint8_t x) { return x == 0xFF; }));

    struct Limit {
        uint32_t pointer;
        bool fits;
    };
    // 0x70000 + 64 is exactly the flash end, 0x70001 would end one byte past it, and 0xFFFFFFFF +
    // 64 would wrap past 32 bits.
    for (const Limit l : {Limit{0x70000, true}, Limit{0x70001, false}, Limit{0xFFFFFFFF, false}}) {
        SCOPED_TRACE(testing::Message() << std::hex << l.pointer);
        // Set pointer is acknowledged even when out of range; the bound is checked only when a
        // write or read uses the pointer.
        ASSERT_EQ(Tl8Payload(exchange(SetPtr(l.pointer))), Bytes{2});
        EXPECT_EQ(Tl8Payload(exchange(Tl8Write(block))), l.fits ? Bytes{4} : Bytes{});
        EXPECT_EQ(exchange(Tl8({pr::CMDREAD, 0x40})).empty(), !l.fits);
    }
    // Only the block that fits landed.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), device.flash().begin() + 0x70000));
}

// ---- fault plan -------------------------------------------------------------

TEST_F(StandardDevice, OccurrenceRulesPickTheNthCommandOfACodeOrOfAll) {
    enterBootloader();
    FaultPlan plan;
    // Each rule is a command code, its first occurrence and how many occurrences follow; -1
    // matches any command.
    plan.noReply = {{pr::CMD_VERSION, 2, 2}};  // the 2nd and 3rd version request
    plan.ignore = {{-1, 9, 1}};                // the 9th command of any kind
    device.setFaults(plan);
    // Counting starts at setFaults, so the bootloader command sent earlier is not the first of
    // anything.
    std::vector<bool> answered;
    // The version requests are commands 1 to 5, both overall and of their code; the 2nd and 3rd go
    // unanswered.
    for (int i = 0; i < 5; ++i) answered.push_back(!exchange(Frame(pr::CMD_VERSION, 0)).empty());
    EXPECT_EQ(answered, (std::vector<bool>{true, false, false, true, true}));

    // Commands 6, 7, 8 and 9 since setFaults: the 9th write is neither obeyed nor answered.
    for (uint32_t i = 0; i < 4; ++i) {
        // i = 3 is command 9 overall.
        const Bytes r = exchange(Frame(pr::CMD_WRITE, i * 256, Pattern(256, i)));
        EXPECT_EQ(r.empty(), i == 3) << i;
    }
    // The third write, i = 2 at 0x200, landed, while the fourth, at 0x300, left its block erased.
    const Bytes third = Pattern(256, 2);
    EXPECT_TRUE(std::equal(third.begin(), third.end(), device.flash().begin() + 0x200));
    EXPECT_TRUE(std::all_of(device.flash().begin() + 0x300, device.flash().begin() + 0x400,
                            [](uint8_t x) { return x == 0xFF; }));
}

TEST_F(StandardDevice, NoReplyObeysIgnoreDoesNot) {
    enterBootloader();
    FaultPlan plan;
    // The first write matches noReply and the second matches ignore.
    plan.noReply = {{pr::CMD_WRITE, 1, 1}};
    plan.ignore = {{pr::CMD_WRITE, 2, 1}};
    device.setFaults(plan);
    const Bytes a = Pattern(256, 1);
    EXPECT_TRUE(exchange(Frame(pr::CMD_WRITE, 0, a)).empty());
    EXPECT_TRUE(exchange(Frame(pr::CMD_WRITE, 0x100, a)).empty());
    // The unanswered first write still reached the flash; the ignored second one did not.
    EXPECT_TRUE(std::equal(a.begin(), a.end(), device.flash().begin()));
    EXPECT_EQ(device.flash()[0x100], 0xFF);
}

TEST_F(StandardDevice, CorruptReadBackChangesOneByteOfTheReplyOnly) {
    enterBootloader();
    const Bytes a = Pattern(256, 1);
    exchange(Frame(pr::CMD_WRITE, 0, a));
    FaultPlan plan;
    plan.corruptReadBack = {{pr::CMD_READ, 1, 1}};
    plan.corruptByteIndex = 256 + 17;  // wraps to byte 17
    device.setFaults(plan);
    // The data are decoded from offset 3, so corruptByteIndex counts data bytes of the block:
    // bad[17] is data byte 17.
    const Bytes bad = Nibbles(exchange(Frame(pr::CMD_READ, 0)), 3, 256);
    ASSERT_EQ(bad.size(), 256u);
    for (size_t i = 0; i < 256; ++i) EXPECT_EQ(bad[i] != a[i], i == 17) << i;
    EXPECT_EQ(Nibbles(exchange(Frame(pr::CMD_READ, 0)), 3, 256), a);  // the flash kept it
}

TEST_F(StandardDevice, RefusedChecksumIsStillJudged) {
    enterBootloader();
    exchange(Frame(pr::CMD_ERASE, 0));
    FaultPlan plan;
    plan.refuseChecksum = true;
    device.setFaults(plan);
    // With nothing written since the erase, end is 0 and the sum is all fill: 960 steps of 0xFF,
    // then the zero bits.
    const uint32_t sum = ReferenceChecksum(Bytes{}, 0);
    // A refused checksum means no reply, yet the sum is still judged and counted.
    EXPECT_TRUE(exchange(Frame(pr::CMD_CHECKSUM, sum)).empty());
    EXPECT_TRUE(device.checksumAccepted());
    EXPECT_EQ(device.checksumsReceived(), 1u);
}

TEST_F(StandardDevice, NeverComingBackOnlineUntilPowerCycle) {
    enterBootloader();
    FaultPlan plan;
    plan.neverComeBackOnline = true;
    device.setFaults(plan);
    // The reset at clock 0 goes offline at 200,000, and no online change is reported.
    exchange(Frame(pr::CMD_RESET, 0));
    EXPECT_EQ(host.changes, (std::vector<Change>{{true, 200'000}}));
    // 100 s later the device is still offline and does not answer.
    clock.advanceTo(100'000'000);
    EXPECT_TRUE(device.offline());
    EXPECT_TRUE(exchange(Frame(pr::CMD_BOOTLOADER, 0)).empty());
    // powerCycle reports online at the current time and leaves the device in its application,
    // which answers the bootloader command.
    device.powerCycle();
    EXPECT_EQ(host.changes.back(), (Change{false, 100'000'000}));
    EXPECT_FALSE(device.offline());
    EXPECT_EQ(exchange(Frame(pr::CMD_BOOTLOADER, 0)), kBootloaderAck);
}

TEST_F(StandardDevice, SilentAfterMessagesStopsObeyingAndAnswering) {
    FaultPlan plan;
    // The bad frame is message 1, the bootloader command 2 and the erase 3. The write and the
    // version request after them are messages 4 and 5, recorded but neither obeyed nor answered.
    plan.silentAfterMessages = 3;  // a bad frame counts as a message too
    device.setFaults(plan);
    Bytes bad = Frame(pr::CMD_VERSION, 0);
    bad[3] = 0x01;
    EXPECT_TRUE(exchange(bad).empty());
    enterBootloader();
    exchange(Frame(pr::CMD_ERASE, 0));
    EXPECT_TRUE(exchange(Frame(pr::CMD_WRITE, 0, Pattern(256, 1))).empty());
    EXPECT_TRUE(exchange(Frame(pr::CMD_VERSION, 0)).empty());
    EXPECT_EQ(device.flash()[0], 0xFF);
    EXPECT_EQ(device.received().size(), 5u);
    // Going silent is not reported as a presence change.
    EXPECT_TRUE(host.changes.empty());
}

TEST_F(StandardDevice, DisappearingGoesOfflineOnceItsLastReplyArrived) {
    Timing t;
    t.replyLatencyUs = 700;
    device.setTiming(t);
    FaultPlan plan;
    plan.disappearAfterMessages = 2;
    device.setFaults(plan);
    enterBootloader();
    EXPECT_EQ(exchange(Frame(pr::CMD_VERSION, 0)), kVersionReply);
    // With the clock at 0, the bootloader reply leaves at 700, and the version request, served
    // after it, leaves at 1400. The change is set for that arrival, so with these Timing fields
    // the link adds no time.
    EXPECT_EQ(host.changes, (std::vector<Change>{{true, 1400}}));  // the version reply's arrival
    clock.advanceTo(1399);
    EXPECT_FALSE(device.offline());
    clock.advanceTo(1400);
    EXPECT_TRUE(device.offline());
    EXPECT_TRUE(exchange(Frame(pr::CMD_VERSION, 0)).empty());
    // The request sent while offline is not recorded.
    EXPECT_EQ(device.received().size(), 2u);

    clock.advanceTo(5000);
    device.powerCycle();
    EXPECT_EQ(host.changes.back(), (Change{false, 5000}));
    EXPECT_FALSE(device.offline());
    EXPECT_FALSE(device.inBootloader());
    // Three messages, more than the limit of 2, are all answered, so the disappearance does not
    // come back after the power cycle.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(exchange(Frame(pr::CMD_BOOTLOADER, 0)), kBootloaderAck);
}

TEST_F(StandardDevice, RepliesSplitInTwoAndPrecededByNoise) {
    enterBootloader();
    FaultPlan plan;
    plan.splitReplies = true;
    plan.noiseBetweenReplies = true;
    device.setFaults(plan);
    Send(device, Frame(pr::CMD_VERSION, 0));
    ASSERT_EQ(host.deliveries.size(), 3u);
    // The noise is a delivery of its own before the reply, and the reply is split after its ninth
    // byte.
    EXPECT_EQ(host.deliveries[0].bytes, (Bytes{0xF8, 0x90, 0x3C, 0x40}));
    EXPECT_EQ(host.deliveries[1].bytes, Bytes(kVersionReply.begin(), kVersionReply.begin() + 9));
    EXPECT_EQ(host.deliveries[2].bytes, Bytes(kVersionReply.begin() + 9, kVersionReply.end()));
}

TEST_F(StandardDevice, OversizedRepliesOverrunATwoKilobyteBuffer) {
    enterBootloader();
    FaultPlan plan;
    plan.oversizedReplies = true;
    device.setFaults(plan);
    const Bytes r = exchange(Frame(pr::CMD_READ, 0));
    // The reply is longer than 2048 bytes plus its opening and closing bytes.
    ASSERT_GT(r.size(), 2048u + 2);
    EXPECT_EQ(r.front(), 0xF0);
    EXPECT_EQ(r.back(), 0xF7);
    // There is one 0xF7 and every inner byte is below 0x80, so the reply stays one well-formed
    // message that is only too long.
    EXPECT_EQ(std::count(r.begin(), r.end(), uint8_t{0xF7}), 1);
    EXPECT_TRUE(std::all_of(r.begin() + 1, r.end() - 1, [](uint8_t x) { return x < 0x80; }));
    // The data read are still the erased flash.
    EXPECT_EQ(Nibbles(r, 3, 256), Bytes(256, 0xFF));
}

TEST_F(StandardDevice, ReplyLossRepeatsWithTheSameSeed) {
    enterBootloader();
    // setFaults is called anew for every run, so each run starts its losses from its own seed.
    const auto run = [&](double rate, uint32_t seed) {
        FaultPlan plan;
        plan.replyLossRate = rate;
        plan.lossSeed = seed;
        device.setFaults(plan);
        std::vector<bool> answered;
        for (int i = 0; i < 64; ++i) answered.push_back(!exchange(Frame(pr::CMD_VERSION, 0)).empty());
        return answered;
    };
    const auto first = run(0.5, 42);
    const auto lost = std::count(first.begin(), first.end(), false);
    // With rate 0.5 over 64 replies, between 17 and 47 are lost.
    EXPECT_GT(lost, 16);
    EXPECT_LT(lost, 48);
    EXPECT_EQ(run(0.5, 42), first);
    EXPECT_NE(run(0.5, 43), first);
    // Rate 1.0 loses every reply and rate 0.0 loses none.
    const auto all = run(1.0, 1);
    EXPECT_EQ(std::count(all.begin(), all.end(), true), 0);
    const auto none = run(0.0, 1);
    EXPECT_EQ(std::count(none.begin(), none.end(), false), 0);
}

TEST_F(Tl8Device, WrongAckCodeAndCorruptReadBack) {
    enterBootloader();
    FaultPlan plan;
    plan.wrongAckCode = {{pr::CMDSETPTR, 1, 1}, {pr::CMDWRITE, 1, 1}};
    plan.corruptReadBack = {{pr::CMDREAD, 1, 1}};
    plan.corruptByteIndex = 63;
    device.setFaults(plan);
    const Bytes block = Pattern(64, 3);
    // The first set pointer and the first write get 3 and 5 instead of 2 and 4; the next set
    // pointer gets 2 again.
    EXPECT_EQ(Tl8Payload(exchange(SetPtr(0x40))), Bytes{3});
    EXPECT_EQ(Tl8Payload(exchange(Tl8Write(block))), Bytes{5});
    EXPECT_EQ(Tl8Payload(exchange(SetPtr(0x40))), Bytes{2});
    // A wrong acknowledgement code still leaves the command obeyed.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), device.flash().begin() + 0x40));  // obeyed
    const Bytes bad = Tl8Payload(exchange(Tl8({pr::CMDREAD, 0x40})));
    // The 66 bytes are the command byte and 0x40, then 64 data bytes.
    ASSERT_EQ(bad.size(), 66u);
    // corruptByteIndex 63 is the last data byte.
    for (size_t i = 0; i < 64; ++i) EXPECT_EQ(bad[2 + i] != block[i], i == 63) << i;
    // The second read is outside the one-occurrence rule and matches the block.
    EXPECT_TRUE(std::equal(block.begin(), block.end(), Tl8Payload(exchange(Tl8({pr::CMDREAD, 0x40}))).begin() + 2));
}
