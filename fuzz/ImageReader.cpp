// The image block reader on arbitrary file contents, through a real stdio
// stream: the standard plan and the TL8 block count agree with a plain
// computation from the file's length, and no block is read past the image area.
#include "Common/Update/protocol/Protocol.h"
#include "fuzz/FuzzCheck.h"

#include <cstdio>
#include <cstring>

using namespace orva::protocol;

namespace {

// A read-only stream over the input (an empty input is an empty file).
std::FILE* OpenBytes(const unsigned char* data, size_t size) {
    if (size == 0) {
        return std::tmpfile();
    }
    return fmemopen(const_cast<unsigned char*>(data), size, "rb");
}

// Files larger than a fuzzer likes to make: an input that starts with 0xFE
// stands for a file whose length is its next three bytes (at most 0x80000,
// beyond both image areas) and whose contents are the rest, repeated.
unsigned char gLargeFile[0x80000];

bool Expand(const unsigned char*& data, size_t& size) {
    if (size < 5 || data[0] != 0xFE) {
        return true;
    }
    const size_t length = (static_cast<size_t>(data[1]) << 16 | static_cast<size_t>(data[2]) << 8 | data[3]);
    if (length > sizeof gLargeFile) {
        return false;
    }
    const unsigned char* pattern = data + 4;
    const size_t patternLength = size - 4;
    for (size_t i = 0; i < length; ++i) {
        gLargeFile[i] = pattern[i % patternLength];
    }
    data = gLargeFile;
    size = length;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (!Expand(data, size)) {
        return 0;
    }
    // Block by block, as both uploads read: fill, short read only at the end.
    if (std::FILE* f = OpenBytes(data, size)) {
        uint8_t block[kTl8BlockSize + 1];
        size_t total = 0;
        for (;;) {
            block[kTl8BlockSize] = 0x5A;
            const BlockRead read = ReadImageBlock(f, block, kTl8BlockSize);
            FUZZ_CHECK(block[kTl8BlockSize] == 0x5A);
            FUZZ_CHECK(read.status == BlockStatus::Ok);
            FUZZ_CHECK(read.bytesRead <= kTl8BlockSize);
            FUZZ_CHECK(read.bytesRead == 0 || std::memcmp(block, data + total, read.bytesRead) == 0);
            for (size_t i = read.bytesRead; i < kTl8BlockSize; ++i) {
                FUZZ_CHECK(block[i] == 0xFF);
            }
            total += read.bytesRead;
            if (read.atEnd) {
                break;
            }
            FUZZ_CHECK(read.bytesRead == kTl8BlockSize);
        }
        FUZZ_CHECK(total == size);
        std::fclose(f);
    }

    if (std::FILE* f = OpenBytes(data, size)) {
        StandardUploadPlan plan;
        FUZZ_CHECK(PlanStandardUpload(f, &plan) == BlockStatus::Ok);
        // End of file is seen only by a short read: a length that is a whole
        // number of blocks gets one more, empty block, up to the area's end.
        const uint32_t expectedBlocks =
            size >= kStandardImageSize ? 480u : static_cast<uint32_t>(size / kStandardBlockSize + 1);
        FUZZ_CHECK(plan.blocks == expectedBlocks);
        FUZZ_CHECK(plan.checksumSteps == StandardChecksumFillSteps(plan.blocks * 256u));
        FUZZ_CHECK(plan.blocks * 256u + plan.checksumSteps * 128u >= kStandardAddressLimit);
        std::fclose(f);
    }

    if (std::FILE* f = OpenBytes(data, size)) {
        uint32_t blocks = 0;
        FUZZ_CHECK(CountTl8Blocks(f, &blocks) == BlockStatus::Ok);
        const size_t limitBlocks = kTl8AddressLimit / kTl8BlockSize + 1;  // the block at 0x70000 is written
        const size_t expected = size / kTl8BlockSize + 1;
        FUZZ_CHECK(blocks == (expected < limitBlocks ? expected : limitBlocks));
        std::fclose(f);
    }
    return 0;
}
