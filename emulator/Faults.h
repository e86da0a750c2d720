#pragma once
// The fault plan at work: which occurrence of which command the device is
// handling, and whether the plan lets it be obeyed and answered as usual.
// Internal to the emulator.
#include "emulator/EmulatedDevice.h"

#include <array>
#include <cstdint>
#include <random>

namespace orva::emu::detail {

class Faults {
public:
    Faults();

    const FaultPlan& plan() const { return plan_; }
    // A new plan counts messages, commands and loss draws from now on.
    void set(const FaultPlan& plan);

    // A complete message reached the device; true while it is to be obeyed and
    // answered (the plan's silence has not begun).
    bool takeMessage();
    // After this message the device disappears.
    bool disappearsNow() const;
    // A well-formed command with this code is being handled.
    void count(uint8_t code);

    // For the command being handled:
    bool ignores(uint8_t code) const { return applies(plan_.ignore, code); }
    bool withholdsReply(uint8_t code) const { return applies(plan_.noReply, code); }
    bool corruptsReadBack(uint8_t code) const { return applies(plan_.corruptReadBack, code); }
    bool changesAckCode(uint8_t code) const { return applies(plan_.wrongAckCode, code); }
    // One draw per reply, so a run repeats exactly for one seed.
    bool losesReply();

private:
    bool applies(const std::vector<OccurrenceRule>& rules, uint8_t code) const;

    FaultPlan plan_;
    uint32_t messages_ = 0;
    uint32_t commandsOfAll_ = 0;
    std::array<uint32_t, 256> commandsOfCode_{};
    // Occurrence of the command being handled, 1-based.
    uint32_t nthOfCode_ = 0;
    uint32_t nthOfAll_ = 0;
    std::mt19937 rng_;
};

}  // namespace orva::emu::detail
