#pragma once
// One bootloader protocol of the emulated device: which messages it takes as
// commands and what it does with them. Internal to the emulator.
#include "emulator/DeviceState.h"
#include "emulator/Faults.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace orva::emu::detail {

class Bootloader {
public:
    virtual ~Bootloader() = default;
    // The command code of a well-formed message (its frame check passed), or
    // -1 for a message that counts for nothing.
    virtual int accept(const uint8_t* message, size_t length) = 0;
    // Obeys the command accepted last, as far as its exact form and the fault
    // plan allow; a reply is left in `reply`.
    virtual Answer obey(const Faults& faults, ReplyBuffer& reply) = 0;
    // The device restarts (reset or power cycle): state of the protocol that
    // does not survive it is cleared.
    virtual void restart() {}
};

// The bootloader of the device's protocol, working on `state`.
std::unique_ptr<Bootloader> MakeBootloader(DeviceState& state);

}  // namespace orva::emu::detail
