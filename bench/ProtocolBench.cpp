// Costs of the protocol library's per-block work: what one block of an upload
// spends in the host's CPU, next to the milliseconds the link takes to carry it.
#include "Common/Update/protocol/Protocol.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

namespace {

using namespace orva::protocol;

void FillPattern(uint8_t* bytes, size_t length, uint32_t seed) {
    for (size_t i = 0; i < length; ++i) {
        seed = seed * 1664525u + 1013904223u;
        bytes[i] = static_cast<uint8_t>(seed >> 24);
    }
}

// CMD_WRITE of one 256-byte block: 528-byte frame with its CRC over 526 bytes.
void BM_BuildWriteFrame(benchmark::State& state) {
    uint8_t block[kStandardBlockSize];
    FillPattern(block, sizeof block, 1);
    uint8_t frame[kStandardFrameMax];
    uint32_t address = 0;
    for (auto _ : state) {
        const size_t n = BuildStandardFrame(CMD_WRITE, address, block, sizeof block, frame, sizeof frame);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
        address = (address + 256) & 0x1FF00;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStandardFrameMax));
}
BENCHMARK(BM_BuildWriteFrame);

// The read-back check of one block: 256 nibble pairs against the block.
void BM_CompareReadReply(benchmark::State& state) {
    uint8_t block[kStandardBlockSize];
    FillPattern(block, sizeof block, 2);
    // The read reply carries the block as nibble pairs from offset 3.
    uint8_t reply[3 + 2 * kStandardBlockSize + 1] = {0xF0, 0x00, CMD_READ};
    for (size_t i = 0; i < sizeof block; ++i) {
        reply[3 + 2 * i] = static_cast<uint8_t>(block[i] >> 4);
        reply[4 + 2 * i] = static_cast<uint8_t>(block[i] & 0x0F);
    }
    reply[sizeof reply - 1] = 0xF7;
    const size_t length = sizeof reply;
    if (!StandardReplyMatches(reply, length, block, sizeof block)) {
        state.SkipWithError("read reply does not match its block");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(block);
        const bool same = StandardReplyMatches(reply, length, block, sizeof block);
        benchmark::DoNotOptimize(same);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStandardBlockSize));
}
BENCHMARK(BM_CompareReadReply);

// Descramble a 256-byte block and fold it into the image checksum register.
void BM_DescrambleAndFold(benchmark::State& state) {
    uint8_t stored[kStandardBlockSize];
    FillPattern(stored, sizeof stored, 3);
    uint8_t block[kStandardBlockSize];
    Descrambler descrambler;
    uint32_t reg = 0;
    for (auto _ : state) {
        std::memcpy(block, stored, sizeof block);
        descrambler.DescrambleBlock(block, sizeof block);
        reg = Crc16UpdateWords(reg, block, sizeof block);
        benchmark::DoNotOptimize(reg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStandardBlockSize));
}
BENCHMARK(BM_DescrambleAndFold);

// The two halves apart, to see which one bounds the block.
void BM_Descramble(benchmark::State& state) {
    uint8_t block[kStandardBlockSize];
    FillPattern(block, sizeof block, 4);
    Descrambler descrambler;
    for (auto _ : state) {
        descrambler.DescrambleBlock(block, sizeof block);
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStandardBlockSize));
}
BENCHMARK(BM_Descramble);

void BM_FoldWords(benchmark::State& state) {
    uint8_t block[kStandardBlockSize];
    FillPattern(block, sizeof block, 5);
    uint32_t reg = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(block);
        reg = Crc16UpdateWords(reg, block, sizeof block);
        benchmark::DoNotOptimize(reg);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStandardBlockSize));
}
BENCHMARK(BM_FoldWords);

// TL8 CMDWRITE: pack the 66-byte payload (04 40 and a 64-byte block) into its
// 86-byte message, and unpack a message of the same size.
void BM_Tl8PackWrite(benchmark::State& state) {
    uint8_t payload[kTl8MaxPayload] = {CMDWRITE, 0x40};
    FillPattern(payload + 2, kTl8BlockSize, 6);
    uint8_t message[kTl8MaxMessage];
    for (auto _ : state) {
        benchmark::DoNotOptimize(payload);
        const size_t n = BuildTl8Message(payload, sizeof payload, message, sizeof message);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTl8MaxPayload));
}
BENCHMARK(BM_Tl8PackWrite);

void BM_Tl8UnpackRead(benchmark::State& state) {
    uint8_t payload[kTl8MaxPayload] = {CMDREAD, 0x40};
    FillPattern(payload + 2, kTl8BlockSize, 7);
    uint8_t message[kTl8MaxMessage];
    const size_t length = BuildTl8Message(payload, sizeof payload, message, sizeof message);
    uint8_t decoded[kTl8MaxDecoded];
    for (auto _ : state) {
        benchmark::DoNotOptimize(message);
        const size_t n = DecodeSysexTL8(message, length, decoded);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kTl8MaxPayload));
}
BENCHMARK(BM_Tl8UnpackRead);

}  // namespace
