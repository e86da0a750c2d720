#pragma once
// The emulated device's side of the link: when each reply leaves and reaches
// the host (one command served at a time, one reply on the link at a time), and
// the shapes the fault plan gives replies on the wire (lost, split, padded,
// noise before). Internal to the emulator.
#include "emulator/DeviceState.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/Faults.h"

#include <cstddef>
#include <cstdint>

namespace orva::emu::detail {

class LinkModel {
public:
    explicit LinkModel(const Timing& timing) : timing_(timing) {}

    void setSink(EmulatedDevice::HostSink sink, void* context);
    uint64_t transferUs(size_t length) const;

    // Sends the answer's bytes in `reply` for a command that arrived at nowUs.
    // The buffer may be changed (a padded reply).
    void send(uint64_t nowUs, const Answer& answer, ReplyBuffer& reply, Faults& faults);
    // When the last reply sent reaches the host.
    uint64_t lastArrivalUs() const { return lastArrivalUs_; }

private:
    const Timing& timing_;
    EmulatedDevice::HostSink sink_ = nullptr;
    void* context_ = nullptr;
    uint64_t busyUntilUs_ = 0;
    uint64_t linkFreeAtUs_ = 0;
    uint64_t lastArrivalUs_ = 0;
};

}  // namespace orva::emu::detail
