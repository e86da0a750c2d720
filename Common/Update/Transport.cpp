// The bootloader commands on the wire: framing through the protocol library,
// sending and waiting through the MIDI module, and the reply interpreters. Every
// interpreter reads only the bytes the reply actually holds: a reply too short
// for what is examined fails.
#include "Common/Update/Transport.h"

#include "Common/Update/Log.h"
#include "Common/Update/Midi.h"
#include "Common/Update/protocol/Protocol.h"

#include <cstring>

namespace orva::update {

namespace proto = protocol;

namespace {

// Builds a standard frame in `frame`; 0 (after an error line) when it cannot be built.
size_t buildStandard(const char* name, uint8_t command, uint32_t address, const uint8_t* data, size_t length,
                     uint8_t (&frame)[proto::kStandardFrameMax]) {
    // The log line is written before framing is tried, so every call leaves a trace even when the
    // frame cannot be built.
    LogMessage("%s Sending midi command %d, address %04lx,length %d", name, command,
               static_cast<unsigned long>(address), static_cast<int>(length));
    // A nonzero length with no data is refused here, before the protocol library is reached;
    // otherwise BuildStandardFrame's own length, or its 0, is the result.
    const size_t n = (length != 0 && data == nullptr)
                         ? 0
                         : proto::BuildStandardFrame(command, address, data, length, frame, sizeof frame);
    // Both kinds of refusal share this one error line and the 0 return that SendCommand and
    // SendSplitCommand read as failure.
    if (n == 0) {
        LogError(kMidiLogLabel, 420, "%s command %d with %u data bytes cannot be framed", name, command,
                 static_cast<unsigned>(length));
    }
    return n;
}

// Waits, then unpacks the TL8 payload of the reply; returns its length (0 on time-out).
size_t waitTl8Payload(uint32_t timeoutMs, uint8_t (&payload)[proto::kTl8MaxDecoded]) {
    int32_t count = 0;
    // The count is signed: a null buffer or a count of zero or less is treated as a time-out.
    const uint8_t* reply = WaitForReplyAndGetBufferTL8(timeoutMs, &count);
    if (reply == nullptr || count <= 0) return 0;
    // The result is the decoded length the TL8 decoder reports into the kTl8MaxDecoded-byte
    // buffer.
    return proto::DecodeSysexTL8(reply, static_cast<size_t>(count), payload);
}

}  // namespace

bool SendCommand(uint8_t command, uint32_t address, const uint8_t* data, size_t length) {
    uint8_t frame[proto::kStandardFrameMax];
    const size_t n = buildStandard("SendCommand", command, address, data, length, frame);
    // A frame that cannot be built is never sent; otherwise the result is SendSysex's.
    if (n == 0) return false;
    return SendSysex(frame, n);
}

bool SendSplitCommand(uint8_t command, uint32_t address, const uint8_t* data, size_t length, bool split) {
    uint8_t frame[proto::kStandardFrameMax];
    const size_t n = buildStandard("SendSplitCommand", command, address, data, length, frame);
    if (n == 0) return false;
    // With split true the frame goes through SendSplitSysex, whose outcome is not returned, so
    // true then means only that the frame was built.
    if (!split) return SendSysex(frame, n);
    SendSplitSysex(frame, n);
    return true;
}

bool SendCommandTL8(const uint8_t* payload, size_t length) {
    uint8_t message[proto::kTl8MaxMessage];
    // A null payload is refused the same way as one the TL8 builder cannot fit, whatever its
    // length.
    const size_t n = payload ? proto::BuildTl8Message(payload, length, message, sizeof message) : 0;
    if (n == 0) {
        LogError(kMidiLogLabel, 440, "%s payload of %u bytes cannot be framed", "SendCommandTL8",
                 static_cast<unsigned>(length));
        return false;
    }
    return SendSysex(message, n);
}

bool WaitMIDIReplyAndCompare(uint32_t timeoutMs, const uint8_t* expected, size_t count) {
    if (!WaitMIDIReply(timeoutMs)) return false;
    uint8_t reply[kReplyBufferSize];
    // The reply is copied even when nothing is compared, so a count of 0 accepts any reply that
    // arrives in time.
    const size_t n = CopyReply(reply, sizeof reply, true);
    if (count == 0) return true;
    // A nonzero count with no expected bytes fails rather than comparing against null.
    if (expected == nullptr) return false;
    return proto::StandardReplyMatches(reply, n, expected, count);
}

bool WaitMIDIReplyVersion(uint32_t timeoutMs, uint8_t* major, uint8_t* minor, uint8_t* build, uint16_t* productId) {
    if (!WaitMIDIReply(timeoutMs)) return false;
    uint8_t reply[kReplyBufferSize];
    const size_t n = CopyReply(reply, sizeof reply, true);
    proto::StandardVersion version;
    // A reply the version interpreter rejects fails, and the out-pointers are left untouched.
    if (!proto::StandardReplyVersion(reply, n, &version)) return false;
    // Each out-pointer may be null, which skips that field.
    if (major) *major = version.major;
    if (minor) *minor = version.minor;
    if (build) *build = version.build;
    if (productId) *productId = version.productID;
    return true;
}

bool WaitMIDIReplyTL8(uint32_t timeoutMs, uint8_t code) {
    uint8_t payload[proto::kTl8MaxDecoded];
    const size_t n = waitTl8Payload(timeoutMs, payload);
    // A time-out gives n == 0, so payload[0] is never read then; only the first payload byte, the
    // reply code, is checked.
    return n >= 1 && payload[0] == code;
}

bool WaitMIDIReplyVersionTL8(uint32_t timeoutMs, uint8_t* major, uint8_t* minor, uint8_t* build) {
    uint8_t payload[proto::kTl8MaxDecoded];
    const size_t n = waitTl8Payload(timeoutMs, payload);
    // The version reply needs at least five bytes with code 7 first; byte 1 is not read, and bytes
    // 2, 3 and 4 are major, minor and build.
    if (n < 5 || payload[0] != 7) return false;
    if (major) *major = payload[2];
    if (minor) *minor = payload[3];
    if (build) *build = payload[4];
    LogMessage("%s Maj:%d\n", "WaitMIDIReplyVersionTL8", payload[2]);
    LogMessage("%s Min:%d\n", "WaitMIDIReplyVersionTL8", payload[3]);
    LogMessage("%s Bld:%d\n", "WaitMIDIReplyVersionTL8", payload[4]);
    return true;
}

bool WaitMIDIReplyAndCompareTL8(uint32_t timeoutMs, const uint8_t* expected, size_t count) {
    uint8_t payload[proto::kTl8MaxDecoded];
    const size_t n = waitTl8Payload(timeoutMs, payload);
    // Payload bytes 1 .. count+1 against the same bytes of the expected payload.
    if (expected == nullptr || count + 2 > sizeof payload || n < count + 2) return false;
    // For count 3 this compares the four bytes at offsets 1 to 4, so the decoded payload must hold
    // at least 5 bytes; byte 0, the reply code, is not compared.
    return std::memcmp(payload + 1, expected + 1, count + 1) == 0;
}

}  // namespace orva::update
