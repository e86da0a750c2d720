#include "emulator/EmulatedDevice.h"

#include "Common/Update/protocol/Protocol.h"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <utility>

namespace orva::emu {

namespace {

namespace pr = orva::protocol;

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// Flash areas: the standard image area 0 .. 0x1DFFF, the TL8 area 0 .. 0x7003F.
constexpr size_t kStandardFlashSize = pr::kStandardImageSize;
constexpr size_t kTl8FlashSize = 0x70040;
static_assert(kTl8FlashSize == pr::kTl8AddressLimit + pr::kTl8BlockSize);

// A padded reply carries this many bytes between its 0xF0 and its 0xF7, more
// than a 2048-byte reply buffer can hold.
constexpr size_t kOversizedDataBytes = 2064;
constexpr size_t kReplyCapacity = kOversizedDataBytes + 2;
static_assert(kReplyCapacity > pr::kStandardFrameMax);

// MIDI clock, then a note-on: what a busy controller might put on the wire.
constexpr uint8_t kNoise[] = {0xF8, 0x90, 0x3C, 0x40};

constexpr size_t kDefaultRecordStandard = 2048;
constexpr size_t kDefaultRecordTl8 = 8192;

constexpr uint8_t kTl8ReadMarker = 0x40;   // second payload byte of CMDWRITE and CMDREAD
constexpr uint8_t kTl8VersionReply = 7;

size_t largestCommand(Protocol protocol) {
    return protocol == Protocol::Standard ? pr::kStandardFrameMax : pr::kTl8MaxMessage;
}

size_t flashSize(Protocol protocol) {
    return protocol == Protocol::Standard ? kStandardFlashSize : kTl8FlashSize;
}

// True when one of the rules covers this occurrence: nthOfCode counts the
// commands with this code, nthOfAll every command, both 1-based.
bool applies(const std::vector<OccurrenceRule>& rules, uint8_t code, uint32_t nthOfCode,
             uint32_t nthOfAll) {
    for (const OccurrenceRule& rule : rules) {
        uint32_t n = 0;
        if (rule.command == -1) {
            n = nthOfAll;
        } else if (rule.command == static_cast<int>(code)) {
            n = nthOfCode;
        } else {
            continue;
        }
        if (n >= rule.first && n - rule.first < rule.count) return true;
    }
    return false;
}

// Writes `count` nibbles of value, most significant first.
size_t putNibbles(uint8_t* out, uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
        out[i] = static_cast<uint8_t>((value >> (4 * (count - 1 - i))) & 0x0F);
    }
    return static_cast<size_t>(count);
}

} // namespace

struct EmulatedDevice::Impl {
    Impl(Protocol p, Identity id, platform::Clock& c)
        : protocol(p), identity(std::move(id)), clock(c), flash(flashSize(p), 0xFF),
          messageLimit(largestCommand(p)), rng(faults.lossSeed) {
        reserveRecord(p == Protocol::Standard ? kDefaultRecordStandard : kDefaultRecordTl8);
    }

    // What a command leaves for the host: `length` bytes in `reply` (0: nothing),
    // leaving extraUs later than a plain reply would.
    struct Answer {
        size_t length = 0;
        uint64_t extraUs = 0;
    };

    // ---- configuration ----
    Protocol protocol;
    Identity identity;
    platform::Clock& clock;
    Timing timing;
    FaultPlan faults;
    HostSink hostSink = nullptr;
    void* hostContext = nullptr;
    PresenceSink presenceSink = nullptr;
    void* presenceContext = nullptr;

    // ---- the device ----
    std::vector<uint8_t> flash;
    bool bootloader = false;
    uint32_t writtenEnd = 0;   // standard: end of the highest block written since the erase
    uint32_t pointer = 0;      // TL8: set by CMDSETPTR
    bool checksumMatched = false;
    uint32_t checksums = 0;
    uint32_t resets = 0;

    // ---- presence ----
    bool gone = false;              // disappeared: deaf until a power cycle
    uint64_t goneAtUs = kNever;     // ... and offline from then on
    uint64_t offlineFromUs = kNever;  // after a reset: offline from .. until
    uint64_t onlineFromUs = kNever;
    bool toldOffline = false;       // what the presence sink was last told
    uint64_t lastPresenceAtUs = 0;

    // ---- incoming SysEx ----
    std::array<uint8_t, pr::kStandardFrameMax> message{};
    size_t messageLength = 0;
    size_t messageLimit;
    bool inMessage = false;
    bool overflow = false;

    // ---- counters for the fault plan ----
    uint32_t messages = 0;
    uint32_t commandsOfAll = 0;
    std::array<uint32_t, 256> commandsOfCode{};
    uint32_t nthOfCode = 0;   // occurrence of the command being handled
    uint32_t nthOfAll = 0;
    std::mt19937 rng;

    // ---- reply timing ----
    uint64_t handlingAtUs = 0;  // when the bytes being handled reached the device
    uint64_t busyUntilUs = 0;
    uint64_t linkFreeAtUs = 0;
    uint64_t lastArrivalUs = 0;

    // ---- fixed buffers ----
    std::array<uint8_t, pr::kStandardBlockSize> data{};
    uint8_t payload[pr::kTl8MaxDecoded] = {};
    std::array<uint8_t, kReplyCapacity> reply{};
    std::array<uint8_t, 2 + pr::kTl8BlockSize> tl8Reply{};
    std::array<uint8_t, pr::kStandardBlockSize> fill{};

    // ---- record ----
    bool recording = true;
    std::vector<Received> record;
    std::vector<std::vector<uint8_t>> spare;

    // -----------------------------------------------------------------------
    void reserveRecord(size_t count) {
        record.reserve(record.size() + count);
        spare.reserve(spare.size() + count);
        const size_t bytes = largestCommand(protocol);
        for (size_t i = 0; i < count; ++i) {
            spare.emplace_back();
            spare.back().reserve(bytes);
        }
    }

    void recordMessage(uint64_t atUs, const uint8_t* bytes, size_t length) {
        if (!recording) return;
        Received r;
        r.atUs = atUs;
        if (!spare.empty()) {
            r.bytes = std::move(spare.back());
            spare.pop_back();
        }
        r.bytes.assign(bytes, bytes + length);
        record.push_back(std::move(r));
    }

    void clearRecord() {
        for (Received& r : record) {
            r.bytes.clear();
            spare.push_back(std::move(r.bytes));
        }
        record.clear();
    }

    bool offlineAt(uint64_t nowUs) const {
        if (gone && nowUs >= goneAtUs) return true;
        return nowUs >= offlineFromUs && nowUs < onlineFromUs;
    }

    bool deafAt(uint64_t nowUs) const { return gone || offlineAt(nowUs); }

    void tellPresence(bool offline, uint64_t atUs) {
        toldOffline = offline;
        lastPresenceAtUs = std::max(lastPresenceAtUs, atUs);
        if (presenceSink != nullptr) presenceSink(presenceContext, offline, atUs);
    }

    uint64_t transferUs(size_t length) const {
        if (timing.linkBytesPerSecond == 0) return 0;
        return static_cast<uint64_t>(length) * 1'000'000u / timing.linkBytesPerSecond;
    }

    // ---- collecting messages ----------------------------------------------
    void fromHost(const uint8_t* bytes, size_t length, uint64_t arrivedAtUs) {
        handlingAtUs = arrivedAtUs;
        for (size_t i = 0; i < length; ++i) {
            const uint8_t b = bytes[i];
            if (b >= 0xF8) continue;  // real-time bytes may come anywhere
            if (b == 0xF0) {
                inMessage = true;
                overflow = false;
                messageLength = 0;
                append(b);
            } else if (!inMessage) {
                continue;
            } else if (b == 0xF7) {
                append(b);
                inMessage = false;
                if (!overflow) complete();
            } else if (b & 0x80) {
                inMessage = false;  // another status byte ends the SysEx unfinished
            } else {
                append(b);
            }
        }
    }

    void append(uint8_t b) {
        if (messageLength < messageLimit) {
            message[messageLength++] = b;
        } else {
            overflow = true;
        }
    }

    void complete() {
        const uint64_t nowUs = handlingAtUs;
        if (deafAt(nowUs)) return;
        ++messages;
        recordMessage(nowUs, message.data(), messageLength);
        const bool silent = faults.silentAfterMessages != 0 && messages > faults.silentAfterMessages;

        if (protocol == Protocol::Standard) {
            pr::StandardFrame frame;
            if (pr::ParseStandardFrame(message.data(), messageLength, &frame, data.data(),
                                       data.size())) {
                count(frame.command);
                if (!silent) answer(nowUs, frame.command, standard(nowUs, frame));
            }
        } else {
            size_t payloadLength = 0;
            if (pr::ParseTl8Message(message.data(), messageLength, payload, &payloadLength) &&
                payloadLength >= 1 && payloadLength <= pr::kTl8MaxDecoded) {
                count(payload[0]);
                if (!silent) answer(nowUs, payload[0], tl8(nowUs, payloadLength));
            }
        }

        if (faults.disappearAfterMessages != 0 && messages == faults.disappearAfterMessages) {
            gone = true;
            goneAtUs = std::max(nowUs, lastArrivalUs);
            tellPresence(true, goneAtUs);
        }
    }

    void count(uint8_t code) {
        nthOfCode = ++commandsOfCode[code];
        nthOfAll = ++commandsOfAll;
    }

    // Sends what the command left unless the plan withholds the reply.
    void answer(uint64_t nowUs, uint8_t code, Answer a) {
        if (a.length == 0) return;
        if (applies(faults.noReply, code, nthOfCode, nthOfAll)) return;
        send(nowUs, a);
    }

    bool ignored(uint8_t code) const { return applies(faults.ignore, code, nthOfCode, nthOfAll); }

    // ---- standard protocol -------------------------------------------------
    Answer standard(uint64_t nowUs, const pr::StandardFrame& f) {
        if (ignored(f.command)) return {};
        const bool write = f.command == pr::CMD_WRITE;
        if (f.dataLength != (write ? pr::kStandardBlockSize : 0)) return {};
        if (!bootloader) {
            if (f.command != pr::CMD_BOOTLOADER) return {};
            bootloader = true;
            return standardAck(f.command);
        }
        switch (f.command) {
        case pr::CMD_BOOTLOADER:
            return standardAck(f.command);
        case pr::CMD_ERASE: {
            std::fill(flash.begin(), flash.end(), uint8_t{0xFF});
            writtenEnd = 0;
            Answer a = standardAck(f.command);
            a.extraUs = timing.eraseUs;
            return a;
        }
        case pr::CMD_WRITE: {
            if (f.address % pr::kStandardBlockSize != 0 ||
                f.address > flash.size() - pr::kStandardBlockSize) {
                return {};
            }
            std::copy(data.begin(), data.end(), flash.begin() + f.address);
            writtenEnd = std::max(writtenEnd, static_cast<uint32_t>(f.address + pr::kStandardBlockSize));
            Answer a = standardAck(f.command);
            a.extraUs = timing.flashWriteUs;
            return a;
        }
        case pr::CMD_READ:
            if (f.address > flash.size() - pr::kStandardBlockSize) return {};
            return standardRead(f.address);
        case pr::CMD_VERSION:
            return standardVersion();
        case pr::CMD_CHECKSUM: {
            ++checksums;
            checksumMatched = imageChecksum() == f.address;
            if (!checksumMatched || faults.refuseChecksum) return {};
            return standardAck(f.command);
        }
        case pr::CMD_RESET:
            reset(nowUs);
            return {};
        default:
            return {};
        }
    }

    // The checksum as the host folds it: the flash up to the end of the highest
    // block written, then 256 bytes of 0xFF per 128-byte step up to the end of
    // the image area, then the closing sixteen bits.
    uint32_t imageChecksum() {
        uint32_t reg = pr::Crc16UpdateWords(0, flash.data(), writtenEnd);
        fill.fill(0xFF);
        for (uint32_t at = writtenEnd; at < pr::kStandardAddressLimit; at += 128) {
            reg = pr::Crc16UpdateWords(reg, fill.data(), fill.size());
        }
        return pr::Crc16Finish(reg);
    }

    Answer standardAck(uint8_t command) {
        return {pr::BuildStandardFrame(command, 0, nullptr, 0, reply.data(), reply.size()), 0};
    }

    // CRC nibbles over offsets 1 .. length-1, then 0xF7.
    size_t closeStandardReply(size_t length) {
        const uint32_t crc = pr::Crc16Finish(pr::Crc16Update(0, reply.data() + 1, length - 1));
        length += putNibbles(reply.data() + length, crc & 0xFFFF, 4);
        reply[length++] = 0xF7;
        return length;
    }

    Answer standardRead(uint32_t address) {
        reply[0] = 0xF0;
        reply[1] = 0x00;
        reply[2] = pr::CMD_READ;
        size_t at = 3;
        const bool corrupt = applies(faults.corruptReadBack, pr::CMD_READ, nthOfCode, nthOfAll);
        const size_t bad = faults.corruptByteIndex % pr::kStandardBlockSize;
        for (size_t i = 0; i < pr::kStandardBlockSize; ++i) {
            uint8_t b = flash[address + i];
            if (corrupt && i == bad) b = static_cast<uint8_t>(~b);
            at += putNibbles(reply.data() + at, b, 2);
        }
        return {closeStandardReply(at), 0};
    }

    Answer standardVersion() {
        reply[0] = 0xF0;
        reply[1] = 0x00;
        reply[2] = pr::CMD_VERSION;
        size_t at = 3;
        at += putNibbles(reply.data() + at, identity.productIDInVersionReply, 4);
        at += putNibbles(reply.data() + at, identity.versionMajor, 2);
        at += putNibbles(reply.data() + at, identity.versionMinor, 2);
        at += putNibbles(reply.data() + at, identity.versionBuild, 2);
        return {closeStandardReply(at), 0};
    }

    // ---- TL8 protocol ------------------------------------------------------
    Answer tl8(uint64_t nowUs, size_t length) {
        const uint8_t code = payload[0];
        if (ignored(code)) return {};
        if (!bootloader) {
            if (code != pr::CMDBOOTLOADER || length != 1) return {};
            bootloader = true;
            return tl8Ack(code);
        }
        const bool blockFits = pointer <= flash.size() - pr::kTl8BlockSize;
        switch (code) {
        case pr::CMDBOOTLOADER:
        case pr::CMDFINISH:
            if (length != 1) return {};
            return tl8Ack(code);
        case pr::CMDSETPTR:
            if (length != 5) return {};
            pointer = static_cast<uint32_t>(payload[1]) << 24 | static_cast<uint32_t>(payload[2]) << 16 |
                      static_cast<uint32_t>(payload[3]) << 8 | payload[4];
            return tl8Ack(code);
        case pr::CMDERASE: {
            if (length != 1) return {};
            std::fill(flash.begin(), flash.end(), uint8_t{0xFF});
            Answer a = tl8Ack(code);
            a.extraUs = timing.eraseUs;
            return a;
        }
        case pr::CMDWRITE: {
            if (length != 2 + pr::kTl8BlockSize || payload[1] != kTl8ReadMarker || !blockFits) return {};
            std::copy(payload + 2, payload + 2 + pr::kTl8BlockSize, flash.begin() + pointer);
            Answer a = tl8Ack(code);
            a.extraUs = timing.flashWriteUs;
            return a;
        }
        case pr::CMDREAD: {
            if (length != 2 || payload[1] != kTl8ReadMarker || !blockFits) return {};
            tl8Reply[0] = pr::CMDREAD;
            tl8Reply[1] = kTl8ReadMarker;
            std::copy(flash.begin() + pointer, flash.begin() + pointer + pr::kTl8BlockSize,
                      tl8Reply.begin() + 2);
            if (applies(faults.corruptReadBack, code, nthOfCode, nthOfAll)) {
                uint8_t& b = tl8Reply[2 + faults.corruptByteIndex % pr::kTl8BlockSize];
                b = static_cast<uint8_t>(~b);
            }
            return tl8Message(tl8Reply.data(), tl8Reply.size());
        }
        case pr::CMDRESET:
            if (length != 1) return {};
            reset(nowUs);
            return {};
        case pr::CMDVERSION: {
            if (length != 1) return {};
            const uint8_t version[] = {kTl8VersionReply, 0x00, identity.versionMajor,
                                       identity.versionMinor, identity.versionBuild};
            return tl8Message(version, sizeof version);
        }
        default:
            return {};
        }
    }

    Answer tl8Ack(uint8_t code) {
        uint8_t ack = code;
        if (applies(faults.wrongAckCode, code, nthOfCode, nthOfAll)) ack ^= 0x01;
        return tl8Message(&ack, 1);
    }

    Answer tl8Message(const uint8_t* bytes, size_t length) {
        return {pr::BuildTl8Message(bytes, length, reply.data(), reply.size()), 0};
    }

    // ---- reset and replies -------------------------------------------------
    void reset(uint64_t nowUs) {
        ++resets;
        bootloader = false;
        pointer = 0;
        offlineFromUs = nowUs + timing.offlineAfterResetUs;
        onlineFromUs = faults.neverComeBackOnline
                           ? kNever
                           : std::max(offlineFromUs, nowUs + timing.onlineAfterResetUs);
        tellPresence(true, offlineFromUs);
        if (onlineFromUs != kNever) tellPresence(false, onlineFromUs);
    }

    void send(uint64_t nowUs, Answer a) {
        const uint64_t leaveUs = std::max(nowUs, busyUntilUs) + timing.replyLatencyUs + a.extraUs;
        busyUntilUs = leaveUs;
        if (faults.replyLossRate > 0.0) {
            const double draw = static_cast<double>(rng()) / 4294967296.0;
            if (draw < faults.replyLossRate) return;
        }
        size_t length = a.length;
        if (faults.oversizedReplies) {
            // Keep the reply as it is and stretch it with zeros before its 0xF7.
            std::fill(reply.begin() + static_cast<std::ptrdiff_t>(length - 1),
                      reply.begin() + kOversizedDataBytes + 1, uint8_t{0x00});
            length = kOversizedDataBytes + 2;
            reply[length - 1] = 0xF7;
        }
        uint64_t atUs = std::max(leaveUs, linkFreeAtUs);
        const auto deliver = [&](const uint8_t* bytes, size_t n) {
            atUs += transferUs(n);
            if (hostSink != nullptr) hostSink(hostContext, bytes, n, atUs);
        };
        if (faults.noiseBetweenReplies) deliver(kNoise, sizeof kNoise);
        if (faults.splitReplies && length > 1) {
            const size_t half = length / 2;
            deliver(reply.data(), half);
            deliver(reply.data() + half, length - half);
        } else {
            deliver(reply.data(), length);
        }
        linkFreeAtUs = atUs;
        lastArrivalUs = atUs;
    }

    // The plan counts messages and commands from the moment it is set.
    void restartCounting() {
        rng.seed(faults.lossSeed);
        messages = 0;
        commandsOfAll = 0;
        commandsOfCode.fill(0);
    }

    void powerCycle() {
        const uint64_t nowUs = clock.nowUs();
        faults = FaultPlan{};
        restartCounting();
        gone = false;
        goneAtUs = kNever;
        offlineFromUs = kNever;
        onlineFromUs = kNever;
        bootloader = false;
        pointer = 0;
        inMessage = false;
        if (toldOffline) tellPresence(false, std::max(nowUs, lastPresenceAtUs));
    }
};

// ---------------------------------------------------------------------------

EmulatedDevice::EmulatedDevice(Protocol protocol, Identity identity, platform::Clock& clock)
    : impl_(new Impl(protocol, std::move(identity), clock)) {}

EmulatedDevice::~EmulatedDevice() { delete impl_; }

void EmulatedDevice::setHostSink(HostSink sink, void* context) {
    impl_->hostSink = sink;
    impl_->hostContext = context;
}

void EmulatedDevice::setPresenceSink(PresenceSink sink, void* context) {
    impl_->presenceSink = sink;
    impl_->presenceContext = context;
}

void EmulatedDevice::setTiming(const Timing& timing) { impl_->timing = timing; }

void EmulatedDevice::setFaults(const FaultPlan& faults) {
    impl_->faults = faults;
    impl_->restartCounting();
}

void EmulatedDevice::fromHost(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr) return;
    impl_->fromHost(bytes, length, impl_->clock.nowUs());
}

void EmulatedDevice::fromHostAt(const uint8_t* bytes, size_t length, uint64_t arrivedAtUs) {
    if (bytes == nullptr) return;
    impl_->fromHost(bytes, length, arrivedAtUs);
}

uint64_t EmulatedDevice::transferUs(size_t length) const { return impl_->transferUs(length); }

Protocol EmulatedDevice::protocol() const { return impl_->protocol; }
const Identity& EmulatedDevice::identity() const { return impl_->identity; }
const std::vector<uint8_t>& EmulatedDevice::flash() const { return impl_->flash; }

void EmulatedDevice::fillFlash(uint8_t value) {
    std::fill(impl_->flash.begin(), impl_->flash.end(), value);
}

bool EmulatedDevice::inBootloader() const { return impl_->bootloader; }
bool EmulatedDevice::offline() const { return impl_->offlineAt(impl_->clock.nowUs()); }
bool EmulatedDevice::checksumAccepted() const { return impl_->checksumMatched; }
uint32_t EmulatedDevice::checksumsReceived() const { return impl_->checksums; }
uint32_t EmulatedDevice::resetsReceived() const { return impl_->resets; }
const std::vector<EmulatedDevice::Received>& EmulatedDevice::received() const { return impl_->record; }
void EmulatedDevice::clearReceived() { impl_->clearRecord(); }
void EmulatedDevice::reserveRecord(size_t messages) { impl_->reserveRecord(messages); }
void EmulatedDevice::setRecording(bool on) { impl_->recording = on; }
void EmulatedDevice::powerCycle() { impl_->powerCycle(); }

} // namespace orva::emu
