#pragma once
// The TL8 bootloader: 7-bit packed messages with an XOR check, a pointer set
// by CMDSETPTR, and 64-byte blocks. Internal to the emulator.
#include "Common/Update/protocol/Protocol.h"
#include "emulator/Bootloader.h"

#include <array>

namespace orva::emu::detail {

class Tl8Bootloader final : public Bootloader {
public:
    explicit Tl8Bootloader(DeviceState& state) : state_(state) {}

    int accept(const uint8_t* message, size_t length) override;
    Answer obey(const Faults& faults, ReplyBuffer& reply) override;
    void restart() override { pointer_ = 0; }

private:
    Answer ack(uint8_t code, const Faults& faults, ReplyBuffer& reply) const;

    DeviceState& state_;
    uint8_t payload_[protocol::kTl8MaxDecoded] = {};
    size_t payloadLength_ = 0;
    uint32_t pointer_ = 0;
    std::array<uint8_t, 2 + protocol::kTl8BlockSize> readReply_{};
};

}  // namespace orva::emu::detail
