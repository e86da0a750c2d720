#pragma once
// The record of every complete message the emulated device received, kept in
// buffers reserved up front so that recording does not allocate while the
// reservation lasts. Internal to the emulator.
#include "emulator/EmulatedDevice.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orva::emu::detail {

class MessageRecord {
public:
    // Each reserved buffer holds messageBytes.
    explicit MessageRecord(size_t messageBytes) : messageBytes_(messageBytes) {}

    void reserve(size_t messages);
    void add(uint64_t atUs, const uint8_t* bytes, size_t length);
    void clear();
    void setOn(bool on) { on_ = on; }
    const std::vector<EmulatedDevice::Received>& messages() const { return record_; }

private:
    size_t messageBytes_;
    bool on_ = true;
    std::vector<EmulatedDevice::Received> record_;
    std::vector<std::vector<uint8_t>> spare_;
};

}  // namespace orva::emu::detail
