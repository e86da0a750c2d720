#pragma once
// An Orva controller in its bootloader, played in-process for tests, benchmarks
// and --emulate. It keeps a flash image, answers the standard or the TL8
// bootloader protocol, checks frame CRCs and TL8 XOR checksums (a bad frame gets
// no reply), computes the image checksum the way the host folds it, and goes
// offline and comes back online after a reset. A timing model lets benchmarks
// model real links; a fault plan injects failures.
//
// The device is transport-neutral: bytes from the host come in through
// fromHost(), replies leave through the host sink with the time at which they
// reach the host, and presence changes (offline/online) through the presence
// sink. Adapters attach it to the virtual MIDI services (EmulatedMidiDevice.h)
// or to the virtual WinMM ports.
#include "platform/clock/Clock.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orva::emu {

enum class Protocol { Standard, TL8 };

struct Identity {
    uint16_t vendorID = 0x1F3A;
    uint16_t productID = 0x0001;
    std::string name = "Orva Q5";  // device name
    std::string model = "Q5";      // model property (what the matcher copies)
    int32_t uniqueID = 0x51A0C0DE;
    std::string inputPortName = "ORVA:Q5";  // WinMM port names
    std::string outputPortName = "ORVA:Q5";
    // The USB product string. Windows names the device's ports after it and the
    // kernel's raw MIDI ports are "<product> MIDI <n>", so the programmer finds
    // the port by "ORVA:Q5" on both only if the product string carries it.
    std::string usbProduct = "ORVA:Q5";
    // Version bytes as the bootloader sends them (character codes for the updater).
    uint8_t versionMajor = '1';
    uint8_t versionMinor = '0';
    uint8_t versionBuild = '3';
    uint16_t productIDInVersionReply = 0x0001;  // standard protocol only
};

// A reply leaves replyLatencyUs (plus eraseUs or flashWriteUs) after its command
// arrived, and reaches the host transferUs(its length) later. The device serves
// one command at a time and the link carries one reply at a time, so a command
// that arrives while the previous one is still being served waits for it, and
// replies never overtake one another.
struct Timing {
    uint64_t replyLatencyUs = 0;              // from a complete command to the first reply byte leaving
    uint32_t linkBytesPerSecond = 0;          // each way; 0 = no transfer time
    uint64_t eraseUs = 0;                     // extra time before the erase is acknowledged
    uint64_t flashWriteUs = 0;                // extra time before a write is acknowledged
    uint64_t offlineAfterResetUs = 200'000;   // reset -> offline
    uint64_t onlineAfterResetUs = 2'000'000;  // reset -> online again
};

// Time on a link of `bytesPerSecond` (0: none) for `length` bytes, rounded up to
// whole microseconds: a message is not there before its last byte is.
constexpr uint64_t TransferUs(uint32_t bytesPerSecond, size_t length) {
    if (bytesPerSecond == 0) return 0;
    return (static_cast<uint64_t>(length) * 1'000'000u + bytesPerSecond - 1) / bytesPerSecond;
}

// Occurrence rules count messages of one command code (or of every code with
// command = -1), 1-based, in the order received; a rule applies to occurrences
// first .. first+count-1.
struct OccurrenceRule {
    int command = -1;
    uint32_t first = 1;
    uint32_t count = 1;
};

// How the device reads the plan:
// - setFaults() starts every count afresh: occurrences, messages and the
//   loss draws count from the moment the plan is set.
// - Occurrences count the well-formed commands received (a frame with a bad CRC
//   or XOR counts for nothing), whether the device is in its application or its
//   bootloader.
// - corruptReadBack inverts block byte corruptByteIndex (modulo the block size)
//   in the read reply; the flash itself keeps the right value.
// - wrongAckCode (TL8) sends the code with its lowest bit flipped.
// - refuseChecksum: the checksum is still computed and checksumAccepted() still
//   tells whether it matched; only the acknowledgement is withheld.
// - silentAfterMessages = N: messages 1..N are handled as usual; later ones are
//   recorded but neither obeyed nor answered.
// - disappearAfterMessages = N: messages 1..N are handled as usual; after the
//   Nth the device goes offline as soon as its last reply has reached the host
//   (at once when there is none) and receives nothing more until powerCycle().
// - replyLossRate draws one number per reply from std::mt19937 seeded with
//   lossSeed (reseeded by setFaults), so a run repeats exactly.
// - noiseBetweenReplies sends F8 90 3C 40 as a host-sink call of its own before
//   the reply; splitReplies cuts the reply in two halves; oversizedReplies pads
//   the reply with 0x00 to 2064 data bytes before its 0xF7.
struct FaultPlan {
    std::vector<OccurrenceRule> noReply;          // the command is obeyed but not answered
    std::vector<OccurrenceRule> ignore;           // the command is neither obeyed nor answered
    std::vector<OccurrenceRule> corruptReadBack;  // one data byte of the read reply is wrong
    uint32_t corruptByteIndex = 0;                //   which block byte
    std::vector<OccurrenceRule> wrongAckCode;     // TL8: acknowledgement carries another code
    bool refuseChecksum = false;                  // never acknowledge the image checksum
    bool neverComeBackOnline = false;             // after a reset: offline for good
    uint32_t silentAfterMessages = 0;             // after N messages: answer nothing more (0: off)
    uint32_t disappearAfterMessages = 0;          // after N messages: go offline, answer nothing (0: off)
    bool splitReplies = false;                    // each reply arrives in two pieces
    bool noiseBetweenReplies = false;             // MIDI clock and a note-on before every reply's 0xF0
    bool oversizedReplies = false;                // replies padded past 2048 bytes before 0xF7
    double replyLossRate = 0.0;                   // each reply lost with this probability
    uint32_t lossSeed = 1;
};

// A command is obeyed only in its exact form: a standard write carries exactly
// one 256-byte block at a 256-aligned address inside the image area, every other
// standard command carries no data; a TL8 payload has exactly its command's
// length (CMDWRITE and CMDREAD with 0x40 as their second byte). Anything else,
// and any unknown code, is recorded and gets no reply.
class EmulatedDevice {
public:
    // Replies: the bytes reach the host at atUs.
    using HostSink = void (*)(void* context, const uint8_t* bytes, size_t length, uint64_t atUs);
    // Presence: the device goes offline (true) or online (false) at atUs.
    using PresenceSink = void (*)(void* context, bool offline, uint64_t atUs);

    struct Received {
        uint64_t atUs = 0;
        std::vector<uint8_t> bytes;  // one complete message, 0xF0 .. 0xF7
    };

    EmulatedDevice(Protocol protocol, Identity identity, platform::Clock& clock);
    ~EmulatedDevice();
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    void setHostSink(HostSink sink, void* context);
    void setPresenceSink(PresenceSink sink, void* context);
    void setTiming(const Timing& timing);
    void setFaults(const FaultPlan& faults);

    // Bytes from the host, arriving now. Messages may come split over several
    // calls (packets of 250 bytes); bytes outside a SysEx are ignored. Real-time
    // bytes (0xF8..0xFF) are skipped anywhere; another status byte inside a SysEx
    // cuts it short and it is dropped; a message longer than the largest command
    // of the protocol (528 or 86 bytes) is dropped whole. While the device is
    // offline nothing reaches it.
    // Calls come from one thread at a time (the sender's); the device does not lock.
    void fromHost(const uint8_t* bytes, size_t length);
    // The same for bytes that reached the device at arrivedAtUs (not after now):
    // a link model that runs late on a busy thread still has the device answer
    // on the link's own times.
    void fromHostAt(const uint8_t* bytes, size_t length, uint64_t arrivedAtUs);
    // Link time for `length` bytes (Timing::linkBytesPerSecond).
    uint64_t transferUs(size_t length) const;

    Protocol protocol() const;
    const Identity& identity() const;
    // Flash: the standard image area 0 .. 0x1DFFF, or the TL8 area 0 .. 0x7003F.
    const std::vector<uint8_t>& flash() const;
    void fillFlash(uint8_t value);
    bool inBootloader() const;
    bool offline() const;
    bool checksumAccepted() const;  // the last image checksum matched
    uint32_t checksumsReceived() const;
    uint32_t resetsReceived() const;
    const std::vector<Received>& received() const;
    void clearReceived();
    // Recording keeps every complete message in buffers reserved up front, so
    // the per-message path does not allocate while the reservation lasts (2048
    // messages for the standard protocol, 8192 for TL8 at construction). Beyond
    // it the record still grows, allocating; reserve more, or switch recording
    // off, for long runs that must not allocate.
    void reserveRecord(size_t messages);
    void setRecording(bool on);
    // Clears faults and the message count, brings the device online and back to
    // its application (as after a power cycle); flash is kept.
    // A device that had told the presence sink it was offline is reported online
    // at once (or when its last announced change falls due, if that is later).
    void powerCycle();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace orva::emu
