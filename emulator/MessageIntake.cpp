/*
 * Binds the decoder to the intake's own fixed buffer, limited to largestMessage bytes.
 */
#include "emulator/MessageIntake.h"

#include <cassert>

namespace orva::emu::detail {

MessageIntake::MessageIntake(size_t largestMessage) : decoder_(buffer_.data(), largestMessage) {
    assert(largestMessage <= buffer_.size());
}

}  // namespace orva::emu::detail
