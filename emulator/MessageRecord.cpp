/*
 * Records received messages while reusing byte buffers: reserve fills a spare pool with empty
 * vectors of messageBytes capacity, add takes one from the pool before copying, and clear returns
 * every recorded buffer to the pool.
 */
#include "emulator/MessageRecord.h"

#include <utility>

namespace orva::emu::detail {

void MessageRecord::reserve(size_t count) {
    record_.reserve(record_.size() + count);
    spare_.reserve(spare_.size() + count);
    for (size_t i = 0; i < count; ++i) {
        spare_.emplace_back();
        spare_.back().reserve(messageBytes_);
    }
}

void MessageRecord::add(uint64_t atUs, const uint8_t* bytes, size_t length) {
    // Recording off: the message is dropped and no buffer is taken.
    if (!on_) return;
    EmulatedDevice::Received r;
    r.atUs = atUs;
    if (!spare_.empty()) {
        r.bytes = std::move(spare_.back());
        spare_.pop_back();
    }
    // With the pool empty, or a message longer than messageBytes, this allocates.
    r.bytes.assign(bytes, bytes + length);
    record_.push_back(std::move(r));
}

void MessageRecord::clear() {
    for (EmulatedDevice::Received& r : record_) {
        r.bytes.clear();
        spare_.push_back(std::move(r.bytes));
    }
    record_.clear();
}

}  // namespace orva::emu::detail
