/*
 * Sizes the emulated flash for each protocol, starting it erased to 0xFF, and gives each
 * protocol's largest command length.
 */
#include "emulator/DeviceState.h"

#include <utility>

namespace orva::emu::detail {

namespace {

namespace pr = orva::protocol;

constexpr size_t kTl8FlashSize = 0x70040;
// The TL8 area is the address limit plus one block, so a block starting at the limit still fits.
static_assert(kTl8FlashSize == pr::kTl8AddressLimit + pr::kTl8BlockSize);

size_t FlashSize(Protocol protocol) { return protocol == Protocol::Standard ? pr::kStandardImageSize : kTl8FlashSize; }

}  // namespace

size_t LargestCommand(Protocol protocol) {
    return protocol == Protocol::Standard ? pr::kStandardFrameMax : pr::kTl8MaxMessage;
}

DeviceState::DeviceState(Protocol p, Identity id) : protocol(p), identity(std::move(id)), flash(FlashSize(p), 0xFF) {}

}  // namespace orva::emu::detail
