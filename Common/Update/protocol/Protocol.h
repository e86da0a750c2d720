#pragma once
// The bootloader's wire protocol and image format, shared by orva-updater and the
// Q5 Programmer. Platform-free: no I/O but the block reader's stdio stream.
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace orva::protocol {

// ---- CRC engine -----------------------------------------------------------
// An unsigned 32-bit register that is never masked; its low 16 bits are
// CRC-16/XMODEM. Each message bit (most significant first): remember bit 15,
// shift left by one with the bit into bit 0, XOR 0x1021 if the remembered bit was 1.
uint32_t Crc16Update(uint32_t reg, const uint8_t* bytes, size_t length);
// Feeds sixteen 0 bits.
uint32_t Crc16Finish(uint32_t reg);
// The image checksum's variant: groups of four bytes, each fed in the order 3, 2, 1, 0.
// length is a multiple of 4; a trailing partial group is ignored.
uint32_t Crc16UpdateWords(uint32_t reg, const uint8_t* bytes, size_t length);

// ---- Standard protocol ----------------------------------------------------
enum : uint8_t {
    CMD_WRITE = 1,
    CMD_READ = 3,
    CMD_CHECKSUM = 4,
    CMD_ERASE = 5,
    CMD_BOOTLOADER = 6,
    CMD_RESET = 7,
    CMD_VERSION = 8,
};
inline constexpr size_t kStandardBlockSize = 256;
inline constexpr size_t kStandardFrameMax = 16 + 2 * kStandardBlockSize;  // 528
inline constexpr uint32_t kStandardAddressLimit = 0x1DFFF;                // blocks go while address <= this
inline constexpr size_t kStandardImageSize = 0x1E000;                     // 122880

// Builds F0 00 cmd addr[8 nibbles] data[2n nibbles] crc[4 nibbles] F7.
// Returns the frame length (16 + 2n), or 0 when it does not fit in `capacity`.
size_t BuildStandardFrame(uint8_t command, uint32_t address, const uint8_t* data, size_t length, uint8_t* out,
                          size_t capacity);

// Read reply: `count` bytes as nibble pairs from offset 3. True when count is 0
// or every byte equals `expected`; false at the first difference, and false when
// the reply is too short to hold them. Each nibble byte must be exactly the
// expected nibble (a byte above 0x0F never matches).
bool StandardReplyMatches(const uint8_t* reply, size_t replyLength, const uint8_t* expected, size_t count);

struct StandardVersion {
    uint16_t productID = 0;
    uint8_t major = 0;
    uint8_t minor = 0;
    uint8_t build = 0;
};
// Version reply: product ID nibbles at 3-6, major 7-8, minor 9-10, build 11-12.
// False when the reply is too short to hold them (nothing is written then).
bool StandardReplyVersion(const uint8_t* reply, size_t replyLength, StandardVersion* out);

// The device's side. A reply: F0 00 command data[2n nibbles] crc[4 nibbles] F7,
// the CRC over offsets 1 to 2+2n as in a command. Returns the length (8 + 2n),
// or 0 when it does not fit in `capacity`. A read reply carries the block read.
size_t BuildStandardReply(uint8_t command, const uint8_t* data, size_t length, uint8_t* out, size_t capacity);
// The version reply that StandardReplyVersion reads: product ID, major, minor,
// build as the reply's five data bytes (18 bytes in all).
size_t BuildStandardVersionReply(const StandardVersion& version, uint8_t* out, size_t capacity);

// A whole standard frame as the device sees it: true when 0xF0 0x00 open it, 0xF7
// closes it and the CRC matches. Fills command, address and up to dataCapacity data bytes;
// a frame whose data does not fit in dataCapacity, or whose address, data or CRC
// bytes are not nibbles (0x00-0x0F), is refused (false).
struct StandardFrame {
    uint8_t command = 0;
    uint32_t address = 0;
    size_t dataLength = 0;
};
bool ParseStandardFrame(const uint8_t* frame, size_t length, StandardFrame* out, uint8_t* data, size_t dataCapacity);

// ---- TL8 protocol ---------------------------------------------------------
enum : uint8_t {
    CMDBOOTLOADER = 1,
    CMDSETPTR = 2,
    CMDERASE = 3,
    CMDWRITE = 4,
    CMDREAD = 5,
    CMDFINISH = 6,
    CMDRESET = 7,
    CMDVERSION = 8,
};
inline constexpr size_t kTl8BlockSize = 64;
inline constexpr size_t kTl8MaxPayload = 66;
inline constexpr size_t kTl8MaxMessage = 86;           // 66-byte payload, N = 76
inline constexpr size_t kTl8MaxDecoded = 111;          // N <= 127
inline constexpr uint32_t kTl8AddressLimit = 0x70000;  // a block may start here, not after

// Seven-bit packing: groups of seven, each led by a byte of top bits.
// Returns the number of bytes written (L + ceil(L/7)), or 0 when it does not fit.
size_t Tl8Pack(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity);
// Unpacks n encoded bytes; returns n - ceil(n/8), or 0 when it does not fit.
size_t Tl8Unpack(const uint8_t* encoded, size_t n, uint8_t* out, size_t capacity);
// F0 00 00 1A 02 07 02 N encoded xor F7. Payload 1 to 66 bytes.
// Returns the message length (N + 10), or 0 when the payload length is out of range.
size_t BuildTl8Message(const uint8_t* payload, size_t length, uint8_t* out, size_t capacity);
// Unpacks the payload of a received message: N from offset 7, the encoded bytes
// from offset 8. Never reads past messageLength (encoded bytes missing from a short
// message are not decoded) and never writes more than kTl8MaxDecoded bytes.
// Returns the number of payload bytes written.
size_t DecodeSysexTL8(const uint8_t* message, size_t messageLength, uint8_t payloadOut[kTl8MaxDecoded]);
// Device side: true when the message is F0 00 00 1A 02 07 02 N ... with the
// right XOR and closing F7; the payload goes to payloadOut.
bool ParseTl8Message(const uint8_t* message, size_t length, uint8_t payloadOut[kTl8MaxDecoded], size_t* payloadLength);

// ---- Image ------------------------------------------------------------------
// The standard image's descrambler: a 32-bit Galois shift register.
class Descrambler {
public:
    static constexpr uint32_t kSeed = 0x6C3A91E5;
    static constexpr uint32_t kTaps = 0xB6257719;
    // Output = stored byte XOR low 8 bits of (register >> 10); then the register
    // steps once. The same function scrambles.
    uint8_t DescrambleByte(uint8_t stored);
    void DescrambleBlock(uint8_t* bytes, size_t length);
    void reset() { state_ = kSeed; }
    uint32_t state() const { return state_; }

private:
    uint32_t state_ = kSeed;
};

// Reading the image block by block: fill with 0xFF, then read up to a block.
enum class BlockStatus {
    Ok,         // the block holds bytesRead bytes of the file, then 0xFF
    ReadError,  // a short read while the stream is not at its end
};
struct BlockRead {
    BlockStatus status = BlockStatus::Ok;
    size_t bytesRead = 0;
    bool atEnd = false;  // the stream's end-of-file indicator after the read
};
BlockRead ReadImageBlock(std::FILE* stream, uint8_t* block, size_t blockSize);

// The length of the stream's file, taken when the image is opened; leaves the
// stream at its start. -1 when it cannot be measured.
int64_t MeasureImage(std::FILE* stream);

// ReadImageBlock for an image that was `sizeAtOpen` bytes long when it was
// opened (-1: not known). A read that meets the end before that many bytes is
// a read error too: the file was cut short while it was being sent, and its
// rest must not go to the device as fill.
BlockRead ReadImageBlockOfSize(std::FILE* stream, uint8_t* block, size_t blockSize, int64_t sizeAtOpen);

// Figures of a standard upload of an image of `fileSize` bytes, as the updater
// will send it: blocks written, checksum fill steps, and the finished 32-bit
// checksum register that CMD_CHECKSUM carries.
struct StandardUploadPlan {
    uint32_t blocks = 0;
    uint32_t checksumSteps = 0;
    uint32_t checksum = 0;
};

// Each checksum fill step folds one block of unscrambled 0xFF into the register
// but advances the address by only this much.
inline constexpr uint32_t kChecksumFillStep = 128;

// Number of checksum fill steps the standard upload takes after its block loop
// ended at `romAddress`: steps of kChecksumFillStep while the address is below
// kStandardAddressLimit.
uint32_t StandardChecksumFillSteps(uint32_t romAddress);

// Folds `steps` blocks of unscrambled 0xFF fill into the image checksum register.
uint32_t Crc16FoldFill(uint32_t reg, uint32_t steps);

// Reads the stored standard image from the stream's current position exactly as
// the standard upload does (end of file noticed only by a short read, block loop
// ends after the block at 0x1DF00, every byte descrambled from the seed, fill
// folded up to the end of the image area) and fills `out`. Allocation-free.
// Returns ReadError, leaving `out` untouched, when the stream fails.
BlockStatus PlanStandardUpload(std::FILE* stream, StandardUploadPlan* out);

// Number of 64-byte blocks the TL8 upload writes from the stream's current
// position: blocks go while the address is at most kTl8AddressLimit, and the end
// of file is noticed only by a short read. Returns ReadError, leaving `blocks`
// untouched, when the stream fails.
BlockStatus CountTl8Blocks(std::FILE* stream, uint32_t* blocks);

}  // namespace orva::protocol
