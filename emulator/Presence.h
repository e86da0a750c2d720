#pragma once
// Whether the emulated device is on the bus: offline for a while after a reset
// (or for good), gone after the plan makes it disappear, and what the presence
// sink was told. Internal to the emulator.
#include "emulator/DeviceState.h"
#include "emulator/EmulatedDevice.h"

#include <cstdint>

namespace orva::emu::detail {

class Presence {
public:
    void setSink(EmulatedDevice::PresenceSink sink, void* context);

    bool offlineAt(uint64_t nowUs) const;
    // Deaf: nothing sent to the device reaches it.
    bool deafAt(uint64_t nowUs) const { return gone_ || offlineAt(nowUs); }

    // After a reset at nowUs: offline from timing.offlineAfterResetUs on, and
    // online again from timing.onlineAfterResetUs unless it never comes back.
    void reset(uint64_t nowUs, const Timing& timing, bool neverBack);
    // Deaf from now on, and offline from atUs, until powerCycle().
    void disappear(uint64_t atUs);
    // Present again; a sink told "offline" is told "online" at once, or when
    // its last announced change falls due if that is later.
    void powerCycle(uint64_t nowUs);

private:
    void tell(bool offline, uint64_t atUs);

    EmulatedDevice::PresenceSink sink_ = nullptr;
    void* context_ = nullptr;
    bool gone_ = false;
    uint64_t goneAtUs_ = kNever;
    uint64_t offlineFromUs_ = kNever;
    uint64_t onlineFromUs_ = kNever;
    bool toldOffline_ = false;
    uint64_t lastToldAtUs_ = 0;
};

}  // namespace orva::emu::detail
