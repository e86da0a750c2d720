/*
 * Runs the standard bootloader's commands on the shared device state. accept parses a frame into
 * frame_ and data_ and returns its command code, or -1 when parsing fails. obey then acts on that
 * frame: it changes flash and builds the reply in the caller's buffer. An empty Answer sends
 * nothing. Until the bootloader command is seen, no other command is obeyed. Erase and write add
 * their timing to the reply's delay, and writtenEnd_ marks how far the checksum reads the flash.
 */
#include "emulator/StandardBootloader.h"

#include <algorithm>

namespace orva::emu::detail {

namespace {

namespace pr = orva::protocol;

// An acknowledgement is a frame holding the command code with zero and no data.
Answer Ack(uint8_t command, ReplyBuffer& reply) {
    return {pr::BuildStandardFrame(command, 0, nullptr, 0, reply.data(), reply.size()), 0};
}

}  // namespace

int StandardBootloader::accept(const uint8_t* message, size_t length) {
    if (!pr::ParseStandardFrame(message, length, &frame_, data_.data(), data_.size())) return -1;
    return frame_.command;
}

Answer StandardBootloader::obey(const Faults& faults, ReplyBuffer& reply) {
    const pr::StandardFrame& f = frame_;
    std::vector<uint8_t>& flash = state_.flash;
    if (faults.ignores(f.command)) return {};
    const bool write = f.command == pr::CMD_WRITE;
    // Only a write carries data, exactly one block; any other length goes unanswered.
    if (f.dataLength != (write ? pr::kStandardBlockSize : 0)) return {};
    if (!state_.bootloader) {
        // Before entry, every other command is dropped without a reply.
        if (f.command != pr::CMD_BOOTLOADER) return {};
        state_.bootloader = true;
        return Ack(f.command, reply);
    }
    switch (f.command) {
    case pr::CMD_BOOTLOADER: return Ack(f.command, reply);
    case pr::CMD_ERASE: {
        std::fill(flash.begin(), flash.end(), uint8_t{0xFF});
        // An erase starts the checksum range over.
        writtenEnd_ = 0;
        Answer a = Ack(f.command, reply);
        a.extraUs = state_.timing.eraseUs;
        return a;
    }
    case pr::CMD_WRITE: {
        // The address must be block-aligned and leave a whole block inside flash; e.g. with
        // 256-byte blocks in a 4096-byte flash, 3840 is the last address accepted.
        if (f.address % pr::kStandardBlockSize != 0 || f.address > flash.size() - pr::kStandardBlockSize) return {};
        std::copy(data_.begin(), data_.end(), flash.begin() + f.address);
        // Writing at 0x200 after a block at 0x400 keeps writtenEnd_ at 0x500.
        writtenEnd_ = std::max(writtenEnd_, static_cast<uint32_t>(f.address + pr::kStandardBlockSize));
        Answer a = Ack(f.command, reply);
        a.extraUs = state_.timing.flashWriteUs;
        return a;
    }
    case pr::CMD_READ: {
        if (f.address > flash.size() - pr::kStandardBlockSize) return {};
        std::copy_n(flash.begin() + f.address, pr::kStandardBlockSize, readBack_.begin());
        if (faults.corruptsReadBack(pr::CMD_READ)) {
            // corruptByteIndex wraps into the block, and the byte is inverted in the copy, never
            // in flash.
            uint8_t& bad = readBack_[faults.plan().corruptByteIndex % pr::kStandardBlockSize];
            bad = static_cast<uint8_t>(~bad);
        }
        return {pr::BuildStandardReply(pr::CMD_READ, readBack_.data(), readBack_.size(), reply.data(), reply.size()),
                0};
    }
    case pr::CMD_VERSION: {
        const Identity& id = state_.identity;
        const pr::StandardVersion version{id.productIDInVersionReply, id.versionMajor, id.versionMinor,
                                          id.versionBuild};
        return {pr::BuildStandardVersionReply(version, reply.data(), reply.size()), 0};
    }
    case pr::CMD_CHECKSUM:
        ++state_.checksums;
        // The expected checksum travels in the address field; the count and the match result stay
        // in the state even when no ack follows.
        state_.checksumMatched = imageChecksum() == f.address;
        if (!state_.checksumMatched || faults.plan().refuseChecksum) return {};
        return Ack(f.command, reply);
    case pr::CMD_RESET: {
        Answer a;
        // A reset sends no bytes, only the reset flag.
        a.reset = true;
        return a;
    }
    default: return {};
    }
}

// The flash up to the end of the highest block written, then the fill steps up
// to the end of the image area, as the host folds them.
uint32_t StandardBootloader::imageChecksum() const {
    // With nothing written since the erase, writtenEnd_ is 0 and only the fill steps are folded.
    const uint32_t reg = pr::Crc16UpdateWords(0, state_.flash.data(), writtenEnd_);
    return pr::Crc16Finish(pr::Crc16FoldFill(reg, pr::StandardChecksumFillSteps(writtenEnd_)));
}

}  // namespace orva::emu::detail
