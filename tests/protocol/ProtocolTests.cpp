// Wire-level tests: CRC register, standard frames and replies, TL8 packing and messages.
#include "Common/Update/protocol/Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

using namespace orva::protocol;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds into a buffer of kStandardFrameMax bytes and trims it to the length returned. A builder
// result of 0 yields an empty vector. Empty data is passed as nullptr with length 0.
Bytes Frame(uint8_t command, uint32_t address, const Bytes& data = {}) {
    Bytes out(kStandardFrameMax);
    const size_t n =
        BuildStandardFrame(command, address, data.empty() ? nullptr : data.data(), data.size(), out.data(), out.size());
    out.resize(n);
    return out;
}

// As Frame: the buffer has room for the largest TL8 message and is cut to the length
// BuildTl8Message returns, which is empty when it builds nothing.
Bytes Tl8(const Bytes& payload) {
    Bytes out(kTl8MaxMessage);
    out.resize(BuildTl8Message(payload.data(), payload.size(), out.data(), out.size()));
    return out;
}

// Deterministic bytes covering every bit pattern.
Bytes Pattern(size_t n, uint32_t seed = 7) {
    // A linear congruential step per byte (seed * 1103515245 + 12345), keeping bits 16..23 of the
    // new seed. The same seed always gives the same bytes.
    Bytes b(n);
    for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        x = static_cast<uint8_t>(seed >> 16);
    }
    return b;
}

}  // namespace

// ---- CRC engine -----------------------------------------------------------

TEST(Crc16, CheckValueInLowHalfAndQuotientBitsKeptInUpperHalf) {
    const char* text = "123456789";
    // "123456789" is run through Update and Finish from a zero register. Only the low 16 bits are
    // the checksum; the full 32-bit value pins down the bits Finish leaves above them.
    const uint32_t reg = Crc16Finish(Crc16Update(0, reinterpret_cast<const uint8_t*>(text), 9));
    EXPECT_EQ(reg & 0xFFFFu, 0x31C3u);
    EXPECT_EQ(reg, 0xB5A331C3u);
}

TEST(Crc16, RegisterIsThirtyTwoBitsWideAndNeverMasked) {
    // A single 1 bit: it reaches bit 15 after fifteen finishing steps, the next
    // step carries it into bit 16 and folds in the polynomial.
    const uint8_t one = 0x01;
    EXPECT_EQ(Crc16Finish(Crc16Update(0, &one, 1)), 0x00011021u);

    // Upper bits move on up and bit 31 falls off; nothing is masked to 16 bits.
    const uint8_t zero = 0x00;
    // Eight zero bits shift the register left by eight. 0x12340000 becomes 0x34000000: the 0x12
    // byte is pushed past bit 31, and since no bit crosses from bit 15 into bit 16, no polynomial
    // is folded in.
    EXPECT_EQ(Crc16Update(0x12340000u, &zero, 1), 0x34000000u);
    // A zero length leaves the register exactly as given.
    EXPECT_EQ(Crc16Update(0xABCD0000u, &zero, 0), 0xABCD0000u);
}

TEST(Crc16, WordsFeedEachGroupOfFourInReverseOrder) {
    const Bytes image = Pattern(256);
    Bytes reordered(image.size());
    // Each group of four bytes a b c d becomes d c b a, which is the order the word feeder is
    // expected to use.
    for (size_t g = 0; g < image.size(); g += 4) {
        for (size_t j = 0; j < 4; ++j) {
            reordered[g + j] = image[g + 3 - j];
        }
    }
    const uint32_t start = 0x5A5A1234u;  // a register carried over from earlier blocks
    EXPECT_EQ(Crc16UpdateWords(start, image.data(), image.size()),
              Crc16Update(start, reordered.data(), reordered.size()));
    // Shows that the reversal matters for this pattern, so the equality above is not a
    // coincidence.
    EXPECT_NE(Crc16UpdateWords(start, image.data(), image.size()), Crc16Update(start, image.data(), image.size()));

    const Bytes word = {0x01, 0x00, 0x00, 0x00};
    // Reversed, the word feeds 00 00 00 01. The three leading zero bytes leave a zero register at
    // zero, so the result equals the single-byte case, 0x00011021.
    EXPECT_EQ(Crc16Finish(Crc16UpdateWords(0, word.data(), 4)), 0x00011021u);
    // A trailing partial group is not fed.
    const Bytes partial = {0x01, 0x00, 0x00, 0x00, 0x77, 0x66};
    // The extra 0x77 0x66 do not make a full group of four, so the result matches the four-byte
    // word alone.
    EXPECT_EQ(Crc16UpdateWords(0, partial.data(), partial.size()), Crc16UpdateWords(0, word.data(), 4));
}

// ---- Standard frames --------------------------------------------------------

struct FrameCase {
    const char* name;
    uint8_t command;
    uint32_t address;
    Bytes data;
    Bytes expected;
    bool suffixOnly;  // only the closing bytes are given
};

// Frames are compared in one of three ways. For suffixOnly cases, only the last bytes are checked.
// Where the expected bytes are shorter than the frame, as in the checksum case, they are checked
// as a prefix. Otherwise the whole frame must match.
TEST(StandardFrame, KnownFrames) {
    const std::vector<FrameCase> cases = {
        {"bootloader",
         CMD_BOOTLOADER,
         0,
         {},
         {0xF0, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x0A, 0x08, 0x08, 0xF7},
         false},
        {"version", CMD_VERSION, 0, {}, {0x02, 0x09, 0x0F, 0x0F, 0xF7}, true},
        {"erase", CMD_ERASE, 0, {}, {0x07, 0x07, 0x0C, 0x0C, 0xF7}, true},
        {"reset", CMD_RESET, 0, {}, {0x0B, 0x01, 0x0A, 0x0B, 0xF7}, true},
        {"read 0x100",
         CMD_READ,
         0x100,
         {},
         {0xF0, 0x00, 0x03, 0, 0, 0, 0, 0, 0x01, 0, 0, 0x01, 0x0A, 0x07, 0x04, 0xF7},
         false},
        {"write two bytes",
         CMD_WRITE,
         0x100,
         {0x12, 0xAB},
         {0xF0, 0x00, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0x01, 0x02, 0x0A, 0x0B, 0x0B, 0x0B, 0x07, 0x06, 0xF7},
         false},
        {"checksum, full 32-bit argument",
         CMD_CHECKSUM,
         0xB5A331C3u,
         {},
         {0xF0, 0x00, 0x04, 0x0B, 0x05, 0x0A, 0x03, 0x03, 0x01, 0x0C, 0x03},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = Frame(c.command, c.address, c.data);
        // Every frame is 16 bytes plus two per data byte; for example, two data bytes give 20.
        ASSERT_EQ(frame.size(), 16 + 2 * c.data.size());
        if (c.suffixOnly) {
            ASSERT_GE(frame.size(), c.expected.size());
            EXPECT_EQ(Bytes(frame.end() - static_cast<long>(c.expected.size()), frame.end()), c.expected);
        } else if (c.expected.size() < frame.size()) {
            EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<long>(c.expected.size())), c.expected);
        } else {
            EXPECT_EQ(frame, c.expected);
        }
    }
}

TEST(StandardFrame, FullWriteIsSysexSafeAndParsesBack) {
    const Bytes block = Pattern(kStandardBlockSize);
    // A full 256-byte block gives 16 + 2 * 256 = 528 bytes. Every byte between F0 and F7 must be
    // below 0x80, or it would be read as a MIDI status byte.
    const Bytes frame = Frame(CMD_WRITE, 0x1DF00, block);
    ASSERT_EQ(frame.size(), 528u);
    EXPECT_EQ(frame.front(), 0xF0);
    EXPECT_EQ(frame.back(), 0xF7);
    for (size_t i = 1; i + 1 < frame.size(); ++i) {
        ASSERT_LT(frame[i], 0x80) << "offset " << i;
    }

    StandardFrame parsed;
    Bytes data(kStandardBlockSize);
    ASSERT_TRUE(ParseStandardFrame(frame.data(), frame.size(), &parsed, data.data(), data.size()));
    EXPECT_EQ(parsed.command, CMD_WRITE);
    EXPECT_EQ(parsed.address, 0x1DF00u);
    EXPECT_EQ(parsed.dataLength, kStandardBlockSize);
    EXPECT_EQ(data, block);

    // One byte short of room: nothing is built.
    Bytes small(527);
    // 528 bytes are needed, so a 527-byte buffer must make the builder return 0.
    EXPECT_EQ(BuildStandardFrame(CMD_WRITE, 0, block.data(), block.size(), small.data(), small.size()), 0u);
}

TEST(StandardFrame, ParserRefusesDamagedFrames) {
    const Bytes good = Frame(CMD_WRITE, 0x100, {0x12, 0xAB});
    struct Damage {
        const char* name;
        size_t offset;
        uint8_t value;
    };
    const std::vector<Damage> damages = {
        {"address nibble changed", 9, 0x02}, {"data nibble changed", 12, 0x03}, {"crc nibble changed", 17, 0x08},
        {"not a nibble", 11, 0x11},          {"missing F7", 19, 0x00},          {"second byte not 00", 1, 0x01},
    };
    uint8_t data[8];
    StandardFrame parsed;
    // The undamaged frame must parse first, so each failure below comes from the single byte
    // changed.
    ASSERT_TRUE(ParseStandardFrame(good.data(), good.size(), &parsed, data, sizeof data));
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        Bytes bad = good;
        bad[d.offset] = d.value;
        // Each damage copies the good frame and overwrites one byte; the parser must reject every
        // such copy.
        EXPECT_FALSE(ParseStandardFrame(bad.data(), bad.size(), &parsed, data, sizeof data));
    }
    // Without its last byte, the frame has no closing F7.
    EXPECT_FALSE(ParseStandardFrame(good.data(), good.size() - 1, &parsed, data, sizeof data));
    // Data that would not fit the device's buffer.
    EXPECT_FALSE(ParseStandardFrame(good.data(), good.size(), &parsed, data, 1));
}

// ---- Standard replies ---------------------------------------------------------

namespace {

// A read reply: F0 00 03, then the bytes as nibble pairs from offset 3, then F7.
Bytes ReadReply(const Bytes& bytes) {
    // Each byte is sent as two bytes, high nibble first, so 0xAB becomes 0x0A 0x0B. There is no
    // CRC, and the matcher accepts this, so it compares only header and data nibbles.
    Bytes r = {0xF0, 0x00, 0x03};
    for (uint8_t b : bytes) {
        r.push_back(static_cast<uint8_t>(b >> 4));
        r.push_back(static_cast<uint8_t>(b & 0x0F));
    }
    r.push_back(0xF7);
    return r;
}

}  // namespace

TEST(StandardReply, ReadBackComparison) {
    const Bytes block = Pattern(kStandardBlockSize, 99);
    const Bytes reply = ReadReply(block);
    EXPECT_TRUE(StandardReplyMatches(reply.data(), reply.size(), block.data(), block.size()));

    Bytes differs = block;
    differs[200] ^= 0x01;
    EXPECT_FALSE(StandardReplyMatches(reply.data(), reply.size(), differs.data(), differs.size()));

    // The buffer still holds a whole earlier reply, but the reply collected now
    // is short: the stale bytes beyond its length must not make it pass.
    const size_t shortLength = 3 + 2 * 255;
    // 3 + 2 * 255 = 513 bytes cover only 255 of the 256 data bytes, so the reply must fail even
    // though the buffer holds a full match.
    EXPECT_FALSE(StandardReplyMatches(reply.data(), shortLength, block.data(), block.size()));
    // Two bytes do not even hold the three-byte header.
    EXPECT_FALSE(StandardReplyMatches(reply.data(), 2, block.data(), 1));

    // A nibble byte carrying extra bits is not the expected nibble.
    Bytes noisy = reply;
    // Offset 4 is the low nibble of the first data byte; OR-ing in 0x10 makes it no longer a
    // nibble.
    noisy[4] = static_cast<uint8_t>(noisy[4] | 0x10);
    EXPECT_FALSE(StandardReplyMatches(noisy.data(), noisy.size(), block.data(), block.size()));

    // Nothing to compare: any reply passes.
    EXPECT_TRUE(StandardReplyMatches(reply.data(), 0, block.data(), 0));
}

TEST(StandardReply, VersionFieldsAndShortReply) {
    // product 0x0001, version "1.2.7" as character codes
    const Bytes reply = {0xF0, 0x00, 0x08, 0x0, 0x0, 0x0, 0x1, 0x3, 0x1, 0x3, 0x2, 0x3, 0x7, 0x5, 0x5, 0xF7};
    StandardVersion v;
    ASSERT_TRUE(StandardReplyVersion(reply.data(), reply.size(), &v));
    EXPECT_EQ(v.productID, 0x0001);
    EXPECT_EQ(v.major, '1');
    EXPECT_EQ(v.minor, '2');
    EXPECT_EQ(v.build, '7');

    // Thirteen bytes with no CRC or F7 are enough for the version fields.
    const Bytes product = {0xF0, 0x00, 0x08, 0xA, 0xB, 0xC, 0xD, 0x0, 0x0, 0x0, 0x0, 0x0, 0x0};
    ASSERT_TRUE(StandardReplyVersion(product.data(), product.size(), &v));
    EXPECT_EQ(v.productID, 0xABCD);

    StandardVersion untouched;
    untouched.major = 'x';
    // Twelve bytes are one short of those thirteen. The call fails and leaves the output as it
    // was: major stays 'x' and productID stays at its default of 0.
    EXPECT_FALSE(StandardReplyVersion(reply.data(), 12, &untouched));
    EXPECT_EQ(untouched.major, 'x');
    EXPECT_EQ(untouched.productID, 0);
}

// What the device sends is what the host reads: the same nibble layout as the
// replies above, closed by the CRC of offsets 1 .. 2+2n and F7.
TEST(StandardReply, DeviceRepliesReadBackByTheHost) {
    // Checks a reply's closing bytes. The CRC covers offsets 1 to crcAt - 1, and its low 16 bits
    // follow as four nibbles, high first, then F7. For a 256-byte read, crcAt = 3 + 512 = 515 and
    // the reply is 520 bytes.
    const auto closes = [](const Bytes& r, size_t dataNibbles) {
        const size_t crcAt = 3 + dataNibbles;
        ASSERT_EQ(r.size(), crcAt + 5);
        const uint32_t crc = Crc16Finish(Crc16Update(0, r.data() + 1, crcAt - 1)) & 0xFFFFu;
        EXPECT_EQ(r[crcAt], (crc >> 12) & 0xF);
        EXPECT_EQ(r[crcAt + 1], (crc >> 8) & 0xF);
        EXPECT_EQ(r[crcAt + 2], (crc >> 4) & 0xF);
        EXPECT_EQ(r[crcAt + 3], crc & 0xF);
        EXPECT_EQ(r.back(), 0xF7);
    };

    const Bytes block = Pattern(kStandardBlockSize, 5);
    Bytes read(kStandardFrameMax);
    read.resize(BuildStandardReply(CMD_READ, block.data(), block.size(), read.data(), read.size()));
    const Bytes layout = ReadReply(block);
    // Everything in ReadReply except its final F7 must match the start of the built reply; the
    // built reply has the CRC where ReadReply has F7.
    EXPECT_TRUE(std::equal(layout.begin(), layout.end() - 1, read.begin()));
    closes(read, 2 * kStandardBlockSize);
    EXPECT_TRUE(StandardReplyMatches(read.data(), read.size(), block.data(), block.size()));

    Bytes version(32);
    // The product 0xABCD and the characters '1', '0', '4' give 4 + 3 * 2 = 10 nibbles.
    version.resize(BuildStandardVersionReply({0xABCD, '1', '0', '4'}, version.data(), version.size()));
    const Bytes fields = {0xF0, 0x00, CMD_VERSION, 0xA, 0xB, 0xC, 0xD, 0x3, 0x1, 0x3, 0x0, 0x3, 0x4};
    EXPECT_TRUE(std::equal(fields.begin(), fields.end(), version.begin()));
    closes(version, 10);
    StandardVersion v;
    ASSERT_TRUE(StandardReplyVersion(version.data(), version.size(), &v));
    EXPECT_EQ(v.productID, 0xABCD);
    EXPECT_EQ(v.build, '4');

    // Bounded by the buffer: 8 + 2n bytes fit exactly, one fewer does not.
    uint8_t out[8 + 2 * 3];
    EXPECT_EQ(BuildStandardReply(CMD_READ, block.data(), 3, out, sizeof out), sizeof out);
    EXPECT_EQ(BuildStandardReply(CMD_READ, block.data(), 3, out, sizeof out - 1), 0u);
    // Null data with a nonzero length builds nothing.
    EXPECT_EQ(BuildStandardReply(CMD_READ, nullptr, 3, out, sizeof out), 0u);
    // A command byte with bit 7 set builds nothing.
    EXPECT_EQ(BuildStandardReply(0x80, nullptr, 0, out, sizeof out), 0u);
}

// ---- TL8 ----------------------------------------------------------------------

TEST(Tl8Message, KnownMessages) {
    struct Case {
        const char* name;
        Bytes payload;
        Bytes expected;
    };
    // Byte 7 holds the encoded length: one top-bit byte per group of up to seven payload bytes,
    // plus the payload itself. So a payload of one byte gives 2, two bytes give 3, and five bytes
    // give 6. The byte before F7 varies with the contents.
    const std::vector<Case> cases = {
        {"bootloader", {CMDBOOTLOADER}, {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x02, 0x00, 0x01, 0x1E, 0xF7}},
        {"version", {CMDVERSION}, {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x02, 0x00, 0x08, 0x17, 0xF7}},
        {"read", {CMDREAD, 0x40}, {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x03, 0x00, 0x05, 0x40, 0x5B, 0xF7}},
        {"set pointer 0x1240",
         {CMDSETPTR, 0x00, 0x00, 0x12, 0x40},
         {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x06, 0x00, 0x02, 0x00, 0x00, 0x12, 0x40, 0x4B, 0xF7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Tl8(c.payload), c.expected);
    }
}

TEST(Tl8Message, WriteWithEveryTopBitSet) {
    Bytes payload = {CMDWRITE, 0x40};
    for (int i = 0; i < 64; ++i) {
        payload.push_back(static_cast<uint8_t>(0x80 | i));
    }
    // 2 + 64 = 66 payload bytes encode to 66 + 10 = 76 bytes. This message fills kTl8MaxMessage.
    const Bytes msg = Tl8(payload);
    ASSERT_EQ(msg.size(), kTl8MaxMessage);
    ASSERT_EQ(msg[7], 76);
    // Byte j of a group sets bit 6 - j of the group's top-bit byte. The first group holds CMDWRITE
    // and 0x40 with clear top bits and five set bytes, giving 0x1F. The last group holds the
    // remaining 66 - 63 = 3 bytes, giving 0x70.
    const Bytes tops = {0x1F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x70};
    for (size_t g = 0; g < tops.size(); ++g) {
        // Groups start after the 8-byte header and are 8 bytes each, so group g's top-bit byte is
        // at 8 + 8g.
        EXPECT_EQ(msg[8 + 8 * g], tops[g]) << "group " << g;
    }
    for (size_t i = 1; i + 1 < msg.size(); ++i) {
        ASSERT_LT(msg[i], 0x80) << "offset " << i;
    }

    uint8_t decoded[kTl8MaxDecoded];
    ASSERT_EQ(DecodeSysexTL8(msg.data(), msg.size(), decoded), payload.size());
    EXPECT_EQ(Bytes(decoded, decoded + payload.size()), payload);

    size_t parsedLength = 0;
    ASSERT_TRUE(ParseTl8Message(msg.data(), msg.size(), decoded, &parsedLength));
    EXPECT_EQ(Bytes(decoded, decoded + parsedLength), payload);
}

TEST(Tl8Packing, RoundTripsEveryPayloadLength) {
    for (size_t length = 1; length <= kTl8MaxPayload; ++length) {
        SCOPED_TRACE(length);
        const Bytes payload = Pattern(length, static_cast<uint32_t>(length));
        uint8_t encoded[128];
        const size_t n = Tl8Pack(payload.data(), length, encoded, sizeof encoded);
        // The encoded size is the length plus one top-bit byte per started group of seven; for
        // example, 66 gives 66 + 10 = 76.
        ASSERT_EQ(n, length + (length + 6) / 7);
        uint8_t decoded[kTl8MaxDecoded];
        ASSERT_EQ(Tl8Unpack(encoded, n, decoded, sizeof decoded), length);
        EXPECT_EQ(Bytes(decoded, decoded + length), payload);
    }
    // Out of range payloads build nothing.
    const Bytes big = Pattern(kTl8MaxPayload + 1);
    uint8_t out[200];
    EXPECT_EQ(BuildTl8Message(big.data(), big.size(), out, sizeof out), 0u);
    EXPECT_EQ(BuildTl8Message(big.data(), 0, out, sizeof out), 0u);
    // A 66-byte payload needs 8 + 76 + 2 = 86 bytes, so an 85-byte buffer is one short.
    EXPECT_EQ(BuildTl8Message(big.data(), 66, out, 85), 0u);
}

TEST(Tl8Decode, LongestMessageStaysInsideItsOutput) {
    // N = 127, every encoded byte 0x7F: 16 groups, 111 payload bytes of 0xFF.
    Bytes msg = {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 127};
    msg.insert(msg.end(), 127, 0x7F);
    msg.push_back(0x00);
    msg.push_back(0xF7);

    struct {
        uint8_t payload[kTl8MaxDecoded];
        uint8_t guard[16];
    } out;
    // Filling with 0xAA lets any write past the payload show up in the guard bytes.
    std::memset(&out, 0xAA, sizeof out);
    ASSERT_EQ(DecodeSysexTL8(msg.data(), msg.size(), out.payload), kTl8MaxDecoded);
    for (uint8_t b : out.payload) {
        ASSERT_EQ(b, 0xFF);
    }
    for (uint8_t g : out.guard) {
        ASSERT_EQ(g, 0xAA);
    }
}

TEST(Tl8Decode, ShortOrMalformedMessages) {
    Bytes payload = {CMDWRITE, 0x40};
    const Bytes data = Pattern(64, 3);
    payload.insert(payload.end(), data.begin(), data.end());
    const Bytes msg = Tl8(payload);

    uint8_t out[kTl8MaxDecoded];
    // Cut after 12 encoded bytes (N still says 76): only those are decoded,
    // one top-bit byte plus seven, then one top-bit byte plus three.
    ASSERT_EQ(DecodeSysexTL8(msg.data(), 8 + 12, out), 10u);
    EXPECT_EQ(Bytes(out, out + 10), Bytes(payload.begin(), payload.begin() + 10));

    // With no encoded bytes after the 8-byte header, nothing is decoded.
    EXPECT_EQ(DecodeSysexTL8(msg.data(), 8, out), 0u);  // header only
    EXPECT_EQ(DecodeSysexTL8(msg.data(), 3, out), 0u);

    Bytes status = msg;
    status[7] = 0xF8;  // a status byte where N belongs
    EXPECT_EQ(DecodeSysexTL8(status.data(), status.size(), out), 0u);
}

TEST(Tl8Decode, DeviceParserChecksFraming) {
    // Five payload bytes give 6 encoded bytes, so the message is 8 + 6 + 2 = 16 bytes. The xor
    // byte sits at offset 14, F7 at offset 15, and offset 11 falls within the payload.
    const Bytes good = Tl8({CMDSETPTR, 0x00, 0x07, 0x00, 0x00});
    uint8_t out[kTl8MaxDecoded];
    size_t length = 0;
    ASSERT_TRUE(ParseTl8Message(good.data(), good.size(), out, &length));
    EXPECT_EQ(Bytes(out, out + length), Bytes({CMDSETPTR, 0x00, 0x07, 0x00, 0x00}));

    struct Damage {
        const char* name;
        size_t offset;
        uint8_t value;
    };
    const std::vector<Damage> damages = {
        {"wrong xor", 14, 0x00},  {"header", 3, 0x1B},           {"N too large", 7, 0x07},
        {"missing F7", 15, 0x00}, {"payload changed", 11, 0x08},
    };
    for (const auto& d : damages) {
        SCOPED_TRACE(d.name);
        Bytes bad = good;
        bad[d.offset] = d.value;
        EXPECT_FALSE(ParseTl8Message(bad.data(), bad.size(), out, &length));
    }
    // Without its last byte, the message has no closing F7.
    EXPECT_FALSE(ParseTl8Message(good.data(), good.size() - 1, out, &length));
}
