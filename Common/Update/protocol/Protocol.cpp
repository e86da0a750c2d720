/*
 * Builds and checks the two MIDI SysEx message formats and reads firmware images for upload.
 * Standard messages carry every byte as two nibbles and close with a 16-bit CRC of everything
 * after 0xF0. TL8 messages pack their payload into groups of seven bytes under a fixed header and
 * close with an XOR check byte. On the image side, files are read in blocks padded with 0xFF and
 * unscrambled by Descrambler. PlanStandardUpload and CountTl8Blocks run the same block loop as the
 * uploader without a device. Callers carry the CRC register between Crc16Update or
 * Crc16UpdateWords calls and end with Crc16Finish.
 */
#include "Common/Update/protocol/Protocol.h"

#include <cstring>

namespace orva::protocol {

namespace {

// The polynomial is XORed into the low 16 bits only.
constexpr uint32_t kCrcPoly = 0x1021;

// One register step: remember bit 15, shift the whole register left with the
// message bit into bit 0 (bit 31 falls off), XOR the polynomial if bit 15 was set.
inline uint32_t CrcStep(uint32_t reg, uint32_t bit) {
    // The register is wider than 16 bits, and bits above 15 carry no part of the result. Only bits
    // 0 to 15 are ever written out or compared.
    const bool top = (reg & 0x8000u) != 0;
    reg = (reg << 1) | (bit & 1u);
    if (top) {
        reg ^= kCrcPoly;
    }
    return reg;
}

inline uint32_t CrcByte(uint32_t reg, uint8_t byte) {
    // Bits go in most significant first; for example, 0xA5 feeds 1,0,1,0,0,1,0,1. CrcStep masks
    // the shifted byte down to its lowest bit.
    for (int bit = 7; bit >= 0; --bit) {
        reg = CrcStep(reg, static_cast<uint32_t>(byte >> bit));
    }
    return reg;
}

// Every TL8 message starts with these seven bytes. ParseTl8Message requires all of them exactly,
// and the XOR check starts after the first.
constexpr uint8_t kTl8Header[7] = {0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02};
constexpr size_t kTl8HeaderSize = sizeof(kTl8Header);
constexpr size_t kTl8EncodedMax = 127;  // N is a MIDI data byte

// There is one high-bits byte per group of up to seven payload bytes: 7 encodes to 8 and 8 to 10.
// In reverse, 8 decodes to 7 and 10 to 8.
constexpr size_t Tl8EncodedSize(size_t payload) { return payload + (payload + 6) / 7; }
constexpr size_t Tl8DecodedSize(size_t encoded) { return encoded - (encoded + 7) / 8; }

// This pins kTl8MaxPayload to 66, the only length that encodes to 76. The message is 76 plus
// header, length byte, check byte and 0xF7; the largest length byte, 127, decodes to 111.
static_assert(Tl8EncodedSize(kTl8MaxPayload) == 76);
static_assert(Tl8EncodedSize(kTl8MaxPayload) + 10 == kTl8MaxMessage);
static_assert(Tl8DecodedSize(kTl8EncodedMax) == kTl8MaxDecoded);

// 0xF0 0x00 and the command: the opening of every standard message.
inline size_t OpenStandardMessage(uint8_t command, uint8_t* out) {
    out[0] = 0xF0;
    out[1] = 0x00;
    out[2] = command;
    return 3;
}

// Each byte as two bytes, high nibble first.
inline size_t PutNibblePairs(const uint8_t* bytes, size_t length, uint8_t* out) {
    for (size_t i = 0; i < length; ++i) {
        // For example, 0xA7 becomes 0x0A, 0x07. Both halves stay below 0x80, as SysEx data bytes
        // must.
        out[2 * i] = static_cast<uint8_t>(bytes[i] >> 4);
        out[2 * i + 1] = static_cast<uint8_t>(bytes[i] & 0x0F);
    }
    return 2 * length;
}

// The CRC of offsets 1 .. pos-1 as four nibbles, then 0xF7: the close of every
// standard message. Returns the message's length.
inline size_t CloseStandardMessage(uint8_t* out, size_t pos) {
    // The CRC covers the command through the last data nibble, but not 0xF0. Only the low 16 bits
    // are written, as four nibbles, high nibble first.
    const uint32_t crc = Crc16Finish(Crc16Update(0, out + 1, pos - 1));
    for (int shift = 12; shift >= 0; shift -= 4) {
        out[pos++] = static_cast<uint8_t>((crc >> shift) & 0x0F);
    }
    out[pos++] = 0xF7;
    return pos;
}

// Nibble byte at `p` must be 0x00-0x0F.
inline bool ReadNibbles(const uint8_t* p, size_t count, uint32_t* value) {
    // Any byte above 0x0F fails the whole read and leaves *value untouched. Eight nibbles give a
    // 32-bit address; four give the CRC.
    uint32_t v = 0;
    for (size_t i = 0; i < count; ++i) {
        if (p[i] > 0x0F) {
            return false;
        }
        v = (v << 4) | p[i];
    }
    *value = v;
    return true;
}

}  // namespace

// ---- CRC engine -----------------------------------------------------------

uint32_t Crc16Update(uint32_t reg, const uint8_t* bytes, size_t length) {
    // A null buffer leaves the register unchanged whatever the length.
    if (bytes == nullptr) {
        return reg;
    }
    for (size_t i = 0; i < length; ++i) {
        reg = CrcByte(reg, bytes[i]);
    }
    return reg;
}

uint32_t Crc16Finish(uint32_t reg) {
    // Sixteen zero bits push the last message bits through the register.
    for (int i = 0; i < 16; ++i) {
        reg = CrcStep(reg, 0);
    }
    return reg;
}

uint32_t Crc16UpdateWords(uint32_t reg, const uint8_t* bytes, size_t length) {
    if (bytes == nullptr) {
        return reg;
    }
    // Each group of four bytes is fed in reverse, byte 3 first. One to three trailing bytes are
    // never fed: with length 6, only bytes 0 to 3 count.
    for (size_t group = 0; group + 4 <= length; group += 4) {
        reg = CrcByte(reg, bytes[group + 3]);
        reg = CrcByte(reg, bytes[group + 2]);
        reg = CrcByte(reg, bytes[group + 1]);
        reg = CrcByte(reg, bytes[group + 0]);
    }
    return reg;
}

// ---- Standard protocol ----------------------------------------------------

size_t BuildStandardFrame(uint8_t command, uint32_t address, const uint8_t* data, size_t length, uint8_t* out,
                          size_t capacity) {
    // 16 fixed bytes: 3 to open, 8 address nibbles, 4 CRC nibbles and 0xF7. Each data byte adds
    // two more, so 4 data bytes make a 24-byte frame. A return of 0 means nothing was built.
    if (out == nullptr || capacity < 16 || length > (capacity - 16) / 2) {
        return 0;
    }
    if ((length > 0 && data == nullptr) || command > 0x7F) {
        return 0;  // a command above 0x7F would break the SysEx framing
    }
    size_t pos = OpenStandardMessage(command, out);
    // Address nibbles go high first, filling offsets 3 to 10.
    for (int shift = 28; shift >= 0; shift -= 4) {
        out[pos++] = static_cast<uint8_t>((address >> shift) & 0x0F);
    }
    pos += PutNibblePairs(data, length, out + pos);
    return CloseStandardMessage(out, pos);
}

size_t BuildStandardReply(uint8_t command, const uint8_t* data, size_t length, uint8_t* out, size_t capacity) {
    // A reply has no address, so it needs 8 fixed bytes: 3 to open, 4 CRC nibbles and 0xF7.
    if (out == nullptr || capacity < 8 || length > (capacity - 8) / 2) {
        return 0;
    }
    if ((length > 0 && data == nullptr) || command > 0x7F) {
        return 0;
    }
    size_t pos = OpenStandardMessage(command, out);
    pos += PutNibblePairs(data, length, out + pos);
    return CloseStandardMessage(out, pos);
}

size_t BuildStandardVersionReply(const StandardVersion& version, uint8_t* out, size_t capacity) {
    // Five bytes, product ID high byte first, make an 18-byte reply. StandardReplyVersion reads
    // this layout back from offsets 3 to 12.
    const uint8_t fields[] = {static_cast<uint8_t>(version.productID >> 8),
                              static_cast<uint8_t>(version.productID & 0xFF), version.major, version.minor,
                              version.build};
    return BuildStandardReply(CMD_VERSION, fields, sizeof fields, out, capacity);
}

bool StandardReplyMatches(const uint8_t* reply, size_t replyLength, const uint8_t* expected, size_t count) {
    // An empty compare passes even for a null or short reply.
    if (count == 0) {
        return true;
    }
    if (reply == nullptr || expected == nullptr || replyLength < 3 || count > (replyLength - 3) / 2) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        // Only the data nibbles after the three opening bytes are compared. The command and the
        // CRC are not checked here.
        const uint8_t hi = reply[3 + 2 * i];
        const uint8_t lo = reply[4 + 2 * i];
        if (hi != (expected[i] >> 4) || lo != (expected[i] & 0x0F)) {
            return false;
        }
    }
    return true;
}

bool StandardReplyVersion(const uint8_t* reply, size_t replyLength, StandardVersion* out) {
    if (reply == nullptr || out == nullptr || replyLength < 13) {
        return false;
    }
    // Each byte is masked to its low nibble and the CRC is not checked, so any reply of 13 bytes
    // or more yields a version.
    auto nib = [reply](size_t i) { return static_cast<uint32_t>(reply[i] & 0x0F); };
    out->productID = static_cast<uint16_t>((nib(3) << 12) | (nib(4) << 8) | (nib(5) << 4) | nib(6));
    out->major = static_cast<uint8_t>((nib(7) << 4) | nib(8));
    out->minor = static_cast<uint8_t>((nib(9) << 4) | nib(10));
    out->build = static_cast<uint8_t>((nib(11) << 4) | nib(12));
    return true;
}

bool ParseStandardFrame(const uint8_t* frame, size_t length, StandardFrame* out, uint8_t* data, size_t dataCapacity) {
    // Anything past the 16 fixed bytes must be whole nibble pairs, so an odd remainder is
    // rejected.
    if (frame == nullptr || out == nullptr || length < 16 || (length - 16) % 2 != 0) {
        return false;
    }
    if (frame[0] != 0xF0 || frame[1] != 0x00 || frame[length - 1] != 0xF7 || frame[2] > 0x7F) {
        return false;
    }
    // A 24-byte frame has 4 data bytes, its CRC at offset 19 and 0xF7 at 23.
    const size_t dataLength = (length - 16) / 2;
    if (dataLength > dataCapacity || (dataLength > 0 && data == nullptr)) {
        return false;
    }
    uint32_t address = 0;
    if (!ReadNibbles(frame + 3, 8, &address)) {
        return false;
    }
    uint32_t sentCrc = 0;
    const size_t crcAt = 11 + 2 * dataLength;
    if (!ReadNibbles(frame + crcAt, 4, &sentCrc)) {
        return false;
    }
    for (size_t i = 0; i < 2 * dataLength; ++i) {
        if (frame[11 + i] > 0x0F) {
            return false;
        }
    }
    // The mask is needed because the register keeps bits above 15.
    const uint32_t crc = Crc16Finish(Crc16Update(0, frame + 1, crcAt - 1)) & 0xFFFFu;
    if (crc != sentCrc) {
        return false;
    }
    // data is written only after every check has passed, so a rejected frame leaves it untouched.
    for (size_t i = 0; i < dataLength; ++i) {
        data[i] = static_cast<uint8_t>((frame[11 + 2 * i] << 4) | frame[12 + 2 * i]);
    }
    out->command = frame[2];
    out->address = address;
    out->dataLength = dataLength;
    return true;
}

// ---- TL8 protocol ---------------------------------------------------------

size_t Tl8Pack(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity) {
    // A zero-length payload returns 0, so 0 always means failure.
    if (payload == nullptr || out == nullptr || length == 0) {
        return 0;
    }
    if (Tl8EncodedSize(length) > capacity) {
        return 0;
    }
    size_t pos = 0;
    for (size_t group = 0; group < length; group += 7) {
        // The last group may be shorter, but its high bits still start at bit 6. Payload 0x80,
        // 0x01, 0xFF packs as 0x50, 0x00, 0x01, 0x7F.
        const size_t k = (length - group < 7) ? length - group : 7;
        uint8_t top = 0;
        for (size_t j = 0; j < k; ++j) {
            if (payload[group + j] & 0x80) {
                top = static_cast<uint8_t>(top | (1u << (6 - j)));
            }
        }
        out[pos++] = top;
        for (size_t j = 0; j < k; ++j) {
            out[pos++] = static_cast<uint8_t>(payload[group + j] & 0x7F);
        }
    }
    return pos;
}

size_t Tl8Unpack(const uint8_t* encoded, size_t n, uint8_t* out, size_t capacity) {
    if (encoded == nullptr || out == nullptr || n == 0) {
        return 0;
    }
    const size_t decoded = Tl8DecodedSize(n);
    if (decoded > capacity) {
        return 0;
    }
    size_t pos = 0;
    uint8_t top = 0;
    for (size_t i = 0; i < n; ++i) {
        // Every eighth encoded byte, starting with the first, holds the high bits of the seven
        // bytes after it.
        const size_t p = i % 8;
        if (p == 0) {
            top = encoded[i];
            continue;
        }
        // At p = 1 the high bit comes from header bit 6, matching Tl8Pack's j = 0. With header
        // 0x50, bytes 1 and 3 get 0x80 added back.
        const uint8_t high = static_cast<uint8_t>(((top >> (7 - p)) & 1u) << 7);
        out[pos++] = static_cast<uint8_t>((encoded[i] & 0x7F) | high);
    }
    return pos;
}

size_t BuildTl8Message(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity) {
    if (payload == nullptr || out == nullptr || length < 1 || length > kTl8MaxPayload) {
        return 0;
    }
    const size_t n = Tl8EncodedSize(length);
    if (capacity < n + 10) {
        return 0;
    }
    std::memcpy(out, kTl8Header, kTl8HeaderSize);
    // n is at most 76 here, so the length byte is a valid data byte.
    out[7] = static_cast<uint8_t>(n);
    const size_t packed = Tl8Pack(payload, length, out + 8, capacity - 8);
    if (packed != n) {
        return 0;
    }
    uint8_t x = 0;
    // The check byte covers header bytes after 0xF0, the length byte and the packed data. All of
    // these are below 0x80, so the check byte is too.
    for (size_t i = 1; i <= 7 + n; ++i) {
        x = static_cast<uint8_t>(x ^ out[i]);
    }
    out[8 + n] = x;
    out[9 + n] = 0xF7;
    return n + 10;
}

size_t DecodeSysexTL8(const uint8_t* message, size_t messageLength, uint8_t payloadOut[kTl8MaxDecoded]) {
    if (message == nullptr || payloadOut == nullptr || messageLength <= 8) {
        return 0;
    }
    // This decode is lenient: it checks no header, check byte or terminator, only that the length
    // byte is below 0x80.
    const size_t n = message[7];
    if (n > kTl8EncodedMax) {
        return 0;  // not a data byte: no length to trust
    }
    const size_t available = messageLength - 8;
    // A full message of n + 10 bytes leaves n + 2 available, so exactly n are decoded. A cut-off
    // message decodes only what arrived.
    const size_t take = n < available ? n : available;
    return Tl8Unpack(message + 8, take, payloadOut, kTl8MaxDecoded);
}

bool ParseTl8Message(const uint8_t* message, size_t length, uint8_t payloadOut[kTl8MaxDecoded], size_t* payloadLength) {
    if (message == nullptr || payloadOut == nullptr || payloadLength == nullptr || length < 10) {
        return false;
    }
    if (std::memcmp(message, kTl8Header, kTl8HeaderSize) != 0) {
        return false;
    }
    const size_t n = message[7];
    // This parse is strict: the header, the exact length n + 10 and the terminator must all match
    // before the XOR check is run.
    if (n > kTl8EncodedMax || length != n + 10 || message[9 + n] != 0xF7) {
        return false;
    }
    uint8_t x = 0;
    for (size_t i = 1; i <= 7 + n; ++i) {
        // Any byte with its top bit set fails, so a stray status byte inside the message is
        // rejected.
        if (message[i] > 0x7F) {
            return false;
        }
        x = static_cast<uint8_t>(x ^ message[i]);
    }
    if (x != message[8 + n]) {
        return false;
    }
    *payloadLength = Tl8Unpack(message + 8, n, payloadOut, kTl8MaxDecoded);
    return true;
}

// ---- Image ------------------------------------------------------------------

uint8_t Descrambler::DescrambleByte(uint8_t stored) {
    // Each byte is XORed with bits 10 to 17 of the state. The state then shifts right and takes
    // the taps when a 1 fell out, so the key stream depends only on how many bytes have been
    // unscrambled.
    const uint8_t out = static_cast<uint8_t>(stored ^ static_cast<uint8_t>(state_ >> 10));
    const bool low = (state_ & 1u) != 0;
    state_ >>= 1;
    if (low) {
        state_ ^= kTaps;
    }
    return out;
}

void Descrambler::DescrambleBlock(uint8_t* bytes, size_t length) {
    if (bytes == nullptr) {
        return;
    }
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = DescrambleByte(bytes[i]);
    }
}

BlockRead ReadImageBlock(std::FILE* stream, uint8_t* block, size_t blockSize) {
    BlockRead result;
    if (block != nullptr) {
        // Prefilled even when the stream is null, so the last short block of an image ends in 0xFF
        // bytes.
        std::memset(block, 0xFF, blockSize);
    }
    if (stream == nullptr || block == nullptr) {
        result.status = BlockStatus::ReadError;
        return result;
    }
    result.bytesRead = std::fread(block, 1, blockSize, stream);
    result.atEnd = std::feof(stream) != 0;
    // A short read passes only when the stream reached its end with no error; otherwise the block
    // is a read error.
    if (result.bytesRead < blockSize && (std::ferror(stream) != 0 || !result.atEnd)) {
        result.status = BlockStatus::ReadError;
    }
    return result;
}

int64_t MeasureImage(std::FILE* stream) {
    // Leaves the stream at its start on success. Any seek or tell failure returns -1.
    if (stream == nullptr || std::fseek(stream, 0, SEEK_END) != 0) return -1;
    const long size = std::ftell(stream);
    if (std::fseek(stream, 0, SEEK_SET) != 0) return -1;
    return size < 0 ? -1 : static_cast<int64_t>(size);
}

BlockRead ReadImageBlockOfSize(std::FILE* stream, uint8_t* block, size_t blockSize, int64_t sizeAtOpen) {
    BlockRead result = ReadImageBlock(stream, block, blockSize);
    // Checked only at end of file and only when a size was measured. Ending before that size means
    // the file lost bytes since it was opened, and the block is treated as a read error.
    if (result.status == BlockStatus::Ok && result.atEnd && sizeAtOpen >= 0) {
        const long at = std::ftell(stream);
        if (at < 0 || static_cast<int64_t>(at) < sizeAtOpen) result.status = BlockStatus::ReadError;
    }
    return result;
}

uint32_t StandardChecksumFillSteps(uint32_t romAddress) {
    uint32_t steps = 0;
    // Returns 0 when the address is already at or past the limit.
    while (romAddress < kStandardAddressLimit) {
        romAddress += kChecksumFillStep;
        ++steps;
    }
    return steps;
}

uint32_t Crc16FoldFill(uint32_t reg, uint32_t steps) {
    // Each step folds one standard block of 0xFF bytes, the same words the device reads from an
    // erased area.
    uint8_t fill[kStandardBlockSize];
    std::memset(fill, 0xFF, sizeof fill);
    for (uint32_t i = 0; i < steps; ++i) {
        reg = Crc16UpdateWords(reg, fill, sizeof fill);
    }
    return reg;
}

BlockStatus PlanStandardUpload(std::FILE* stream, StandardUploadPlan* out) {
    if (stream == nullptr || out == nullptr) {
        return BlockStatus::ReadError;
    }
    StandardUploadPlan plan;
    Descrambler descrambler;
    uint32_t reg = 0;
    uint32_t romAddress = 0;
    uint8_t block[kStandardBlockSize];
    // Follows upload's block loop from the stream's current position and consumes the stream. An
    // image already at end plans zero blocks and a checksum of fill alone.
    if (std::feof(stream) == 0) {
        for (;;) {
            const BlockRead read = ReadImageBlock(stream, block, sizeof block);
            if (read.status != BlockStatus::Ok) {
                return BlockStatus::ReadError;
            }
            descrambler.DescrambleBlock(block, sizeof block);
            reg = Crc16UpdateWords(reg, block, sizeof block);
            ++plan.blocks;
            romAddress += kStandardBlockSize;
            // The same stop rules as upload: past the area limit, or the read reached the end.
            if (romAddress > kStandardAddressLimit || read.atEnd) {
                break;
            }
        }
    }
    plan.checksumSteps = StandardChecksumFillSteps(romAddress);
    // Fill and finish are done as upload does them, so upload sends this same value for the same
    // bytes.
    plan.checksum = Crc16Finish(Crc16FoldFill(reg, plan.checksumSteps));
    *out = plan;
    return BlockStatus::Ok;
}

BlockStatus CountTl8Blocks(std::FILE* stream, uint32_t* blocks) {
    if (stream == nullptr || blocks == nullptr) {
        return BlockStatus::ReadError;
    }
    uint32_t count = 0;
    uint32_t address = 0;
    uint8_t block[kTl8BlockSize];
    if (std::feof(stream) == 0) {
        for (;;) {
            const BlockRead read = ReadImageBlock(stream, block, sizeof block);
            if (read.status != BlockStatus::Ok) {
                return BlockStatus::ReadError;
            }
            ++count;
            address += kTl8BlockSize;
            // An empty file not yet at end reads one block of pure fill and counts 1, matching the
            // one block uploadTL8 sends for it.
            if (address > kTl8AddressLimit || read.atEnd) {
                break;
            }
        }
    }
    *blocks = count;
    return BlockStatus::Ok;
}

}  // namespace orva::protocol
