/*
 * Tracks when the device is offline and reports each change to the presence sink with its due
 * time. reset sets an offline window after a reset, disappear marks the device gone from a given
 * time, and powerCycle clears both; offlineAt combines the gone state with the window.
 */
#include "emulator/Presence.h"

#include <algorithm>

namespace orva::emu::detail {

void Presence::setSink(EmulatedDevice::PresenceSink sink, void* context) {
    sink_ = sink;
    context_ = context;
}

bool Presence::offlineAt(uint64_t nowUs) const {
    if (gone_ && nowUs >= goneAtUs_) return true;
    return nowUs >= offlineFromUs_ && nowUs < onlineFromUs_;
}

void Presence::reset(uint64_t nowUs, const Timing& timing, bool neverBack) {
    offlineFromUs_ = nowUs + timing.offlineAfterResetUs;
    // Online never comes before offline; e.g. a reset at 1000 with offline after 50 and online
    // after 20 gives 1050 for both, an empty window.
    onlineFromUs_ = neverBack ? kNever : std::max(offlineFromUs_, nowUs + timing.onlineAfterResetUs);
    tell(true, offlineFromUs_);
    if (onlineFromUs_ != kNever) tell(false, onlineFromUs_);
}

void Presence::disappear(uint64_t atUs) {
    gone_ = true;
    goneAtUs_ = atUs;
    tell(true, goneAtUs_);
}

void Presence::powerCycle(uint64_t nowUs) {
    gone_ = false;
    goneAtUs_ = kNever;
    offlineFromUs_ = kNever;
    onlineFromUs_ = kNever;
    // Only a sink last told offline needs telling, and never earlier than a change already
    // announced.
    if (toldOffline_) tell(false, std::max(nowUs, lastToldAtUs_));
}

void Presence::tell(bool offline, uint64_t atUs) {
    toldOffline_ = offline;
    // lastToldAtUs_ keeps the latest time announced so far.
    lastToldAtUs_ = std::max(lastToldAtUs_, atUs);
    if (sink_ != nullptr) sink_(context_, offline, atUs);
}

}  // namespace orva::emu::detail
