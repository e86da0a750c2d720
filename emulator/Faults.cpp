/*
 * Keeps the counters a fault plan is checked against: messages received, and each well-formed
 * command's occurrence among all commands and among those with its code. set() replaces the plan
 * and restarts every counter and the loss generator. count must run before the rule checks for a
 * command, since applies reads the occurrence it stores.
 */
#include "emulator/Faults.h"

namespace orva::emu::detail {

Faults::Faults() : rng_(plan_.lossSeed) {}

void Faults::set(const FaultPlan& plan) {
    plan_ = plan;
    rng_.seed(plan_.lossSeed);
    messages_ = 0;
    commandsOfAll_ = 0;
    commandsOfCode_.fill(0);
}

bool Faults::takeMessage() {
    ++messages_;
    // 0 means never silent; with 3, messages 1 to 3 are obeyed and the fourth on is not.
    return plan_.silentAfterMessages == 0 || messages_ <= plan_.silentAfterMessages;
}

bool Faults::disappearsNow() const {
    return plan_.disappearAfterMessages != 0 && messages_ == plan_.disappearAfterMessages;
}

void Faults::count(uint8_t code) {
    nthOfCode_ = ++commandsOfCode_[code];
    nthOfAll_ = ++commandsOfAll_;
}

bool Faults::losesReply() {
    if (plan_.replyLossRate <= 0.0) return false;
    // Dividing the 32-bit draw by 2^32 gives a value in [0, 1); a rate of 0.25 loses a reply when
    // it falls below 0.25.
    const double draw = static_cast<double>(rng_()) / 4294967296.0;
    return draw < plan_.replyLossRate;
}

bool Faults::applies(const std::vector<OccurrenceRule>& rules, uint8_t code) const {
    for (const OccurrenceRule& rule : rules) {
        uint32_t n = 0;
        // Command -1 matches every code and counts among all commands.
        if (rule.command == -1) {
            n = nthOfAll_;
        } else if (rule.command == static_cast<int>(code)) {
            n = nthOfCode_;
        } else {
            continue;
        }
        // Matches occurrences first through first+count-1, e.g. first 2 and count 3 match 2, 3 and
        // 4; checking n >= first before subtracting keeps the unsigned difference from wrapping.
        if (n >= rule.first && n - rule.first < rule.count) return true;
    }
    return false;
}

}  // namespace orva::emu::detail
