#pragma once
// Deterministic image contents for tests and benchmarks: the same size and seed
// always give the same bytes, and nearby seeds give unrelated ones.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace orva::emu {

// Bytes from a xorshift generator.
inline std::vector<uint8_t> PatternImage(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 977u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

// Bytes from a linear congruential generator (the upper half of each state).
inline std::vector<uint8_t> CongruentialImage(size_t size, uint32_t seed) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

}  // namespace orva::emu
