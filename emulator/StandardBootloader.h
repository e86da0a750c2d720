#pragma once
// The standard bootloader: nibble frames with a CRC, 256-byte blocks, and the
// image checksum folded the way the host folds it. Internal to the emulator.
#include "Common/Update/protocol/Protocol.h"
#include "emulator/Bootloader.h"

#include <array>

namespace orva::emu::detail {

class StandardBootloader final : public Bootloader {
public:
    explicit StandardBootloader(DeviceState& state) : state_(state) {}

    int accept(const uint8_t* message, size_t length) override;
    Answer obey(const Faults& faults, ReplyBuffer& reply) override;

private:
    uint32_t imageChecksum() const;

    DeviceState& state_;
    protocol::StandardFrame frame_;
    std::array<uint8_t, protocol::kStandardBlockSize> data_{};
    // The block a read sends back, as the fault plan leaves it.
    std::array<uint8_t, protocol::kStandardBlockSize> readBack_{};
    // End of the highest block written since the erase.
    uint32_t writtenEnd_ = 0;
};

}  // namespace orva::emu::detail
