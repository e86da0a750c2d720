#pragma once
// What the parts of the emulated device share: its identity and timing, the
// flash and the bootloader's state, and the reply a command leaves. Internal to
// the emulator.
#include "Common/Update/protocol/Protocol.h"
#include "emulator/EmulatedDevice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace orva::emu::detail {

inline constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// A padded reply carries this many bytes between its 0xF0 and its 0xF7, more
// than a 2048-byte reply buffer can hold.
inline constexpr size_t kOversizedDataBytes = 2064;
inline constexpr size_t kReplyCapacity = kOversizedDataBytes + 2;
static_assert(kReplyCapacity > protocol::kStandardFrameMax);

using ReplyBuffer = std::array<uint8_t, kReplyCapacity>;

// The largest command the device takes in its protocol; a longer message is
// dropped whole.
size_t LargestCommand(Protocol protocol);

struct DeviceState {
    DeviceState(Protocol p, Identity id);

    Protocol protocol;
    Identity identity;
    Timing timing;
    // The standard image area 0 .. 0x1DFFF, or the TL8 area 0 .. 0x7003F.
    std::vector<uint8_t> flash;
    bool bootloader = false;
    bool checksumMatched = false;
    uint32_t checksums = 0;
    uint32_t resets = 0;
};

// What a command leaves: `length` bytes in the reply buffer (0: nothing), sent
// extraUs later than a plain reply would be; reset when the command resets the
// device.
struct Answer {
    size_t length = 0;
    uint64_t extraUs = 0;
    bool reset = false;
};

}  // namespace orva::emu::detail
