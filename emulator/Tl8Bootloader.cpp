/*
 * Runs this bootloader's commands on the shared device state. accept decodes a message into
 * payload_, whose first byte is the command code, and obey then acts on it. A set-pointer command
 * loads pointer_, which later writes and reads use as their block's flash offset. Acknowledgements
 * echo the code, flipped in its lowest bit when the fault plan says so. Until the bootloader
 * command is seen, no other command is obeyed.
 */
#include "emulator/Tl8Bootloader.h"

#include <algorithm>

namespace orva::emu::detail {

namespace {

namespace pr = orva::protocol;

constexpr uint8_t kReadMarker = 0x40;  // second payload byte of CMDWRITE and CMDREAD
constexpr uint8_t kVersionReply = 7;

Answer Message(const uint8_t* bytes, size_t length, ReplyBuffer& reply) {
    return {pr::BuildTl8Message(bytes, length, reply.data(), reply.size()), 0};
}

}  // namespace

int Tl8Bootloader::accept(const uint8_t* message, size_t length) {
    // Zeroed before parsing so the length belongs only to this message.
    payloadLength_ = 0;
    if (!pr::ParseTl8Message(message, length, payload_, &payloadLength_)) return -1;
    // An empty payload has no command byte; one over kTl8MaxDecoded is refused.
    if (payloadLength_ < 1 || payloadLength_ > pr::kTl8MaxDecoded) return -1;
    return payload_[0];
}

Answer Tl8Bootloader::ack(uint8_t code, const Faults& faults, ReplyBuffer& reply) const {
    uint8_t ack = code;
    // e.g. code 0x05 would be acknowledged as 0x04.
    if (faults.changesAckCode(code)) ack ^= 0x01;
    return Message(&ack, 1, reply);
}

Answer Tl8Bootloader::obey(const Faults& faults, ReplyBuffer& reply) {
    const uint8_t code = payload_[0];
    const size_t length = payloadLength_;
    std::vector<uint8_t>& flash = state_.flash;
    if (faults.ignores(code)) return {};
    if (!state_.bootloader) {
        // A bootloader command with extra bytes is ignored too.
        if (code != pr::CMDBOOTLOADER || length != 1) return {};
        state_.bootloader = true;
        return ack(code, faults, reply);
    }
    // Checked once against the current pointer for both write and read; a pointer past
    // flash.size() minus one block fails.
    const bool blockFits = pointer_ <= flash.size() - pr::kTl8BlockSize;
    switch (code) {
    case pr::CMDBOOTLOADER:
    case pr::CMDFINISH:
        if (length != 1) return {};
        return ack(code, faults, reply);
    case pr::CMDSETPTR:
        if (length != 5) return {};
        // Four bytes, most significant first; e.g. 00 00 01 00 sets the pointer to 256.
        pointer_ = static_cast<uint32_t>(payload_[1]) << 24 | static_cast<uint32_t>(payload_[2]) << 16 |
                   static_cast<uint32_t>(payload_[3]) << 8 | payload_[4];
        return ack(code, faults, reply);
    case pr::CMDERASE: {
        if (length != 1) return {};
        std::fill(flash.begin(), flash.end(), uint8_t{0xFF});
        Answer a = ack(code, faults, reply);
        a.extraUs = state_.timing.eraseUs;
        return a;
    }
    case pr::CMDWRITE: {
        // A write is the code, the marker and exactly one block.
        if (length != 2 + pr::kTl8BlockSize || payload_[1] != kReadMarker || !blockFits) return {};
        // The pointer is not advanced, so each block needs its own set-pointer.
        std::copy(payload_ + 2, payload_ + 2 + pr::kTl8BlockSize, flash.begin() + pointer_);
        Answer a = ack(code, faults, reply);
        a.extraUs = state_.timing.flashWriteUs;
        return a;
    }
    case pr::CMDREAD: {
        if (length != 2 || payload_[1] != kReadMarker || !blockFits) return {};
        // The reply echoes the code and marker, then the block.
        readReply_[0] = pr::CMDREAD;
        readReply_[1] = kReadMarker;
        std::copy(flash.begin() + pointer_, flash.begin() + pointer_ + pr::kTl8BlockSize, readReply_.begin() + 2);
        if (faults.corruptsReadBack(code)) {
            // Offset 2 skips code and marker; only the copy is inverted, never flash.
            uint8_t& b = readReply_[2 + faults.plan().corruptByteIndex % pr::kTl8BlockSize];
            b = static_cast<uint8_t>(~b);
        }
        return Message(readReply_.data(), readReply_.size(), reply);
    }
    case pr::CMDRESET: {
        if (length != 1) return {};
        Answer a;
        a.reset = true;
        return a;
    }
    case pr::CMDVERSION: {
        if (length != 1) return {};
        const Identity& id = state_.identity;
        // A fixed leading byte and a zero, then major, minor and build.
        const uint8_t version[] = {kVersionReply, 0x00, id.versionMajor, id.versionMinor, id.versionBuild};
        return Message(version, sizeof version, reply);
    }
    default: return {};
    }
}

}  // namespace orva::emu::detail
