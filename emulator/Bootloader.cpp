/*
 * Picks the bootloader that works on the shared state: the standard one for Protocol::Standard,
 * the TL8 one for any other protocol.
 */
#include "emulator/Bootloader.h"

#include "emulator/StandardBootloader.h"
#include "emulator/Tl8Bootloader.h"

namespace orva::emu::detail {

std::unique_ptr<Bootloader> MakeBootloader(DeviceState& state) {
    if (state.protocol == Protocol::Standard) return std::make_unique<StandardBootloader>(state);
    return std::make_unique<Tl8Bootloader>(state);
}

}  // namespace orva::emu::detail
