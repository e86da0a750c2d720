// DecodeSysexTL8 on whatever the device (or anything else on the port) sent:
// never reads past the message, never writes past the 111-byte payload, and
// agrees with the strict parser on every well-formed message.
#include "Common/Update/protocol/Protocol.h"
#include "fuzz/FuzzCheck.h"

#include <algorithm>
#include <cstring>

using namespace orva::protocol;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    uint8_t payload[kTl8MaxDecoded];
    std::memset(payload, 0xA5, sizeof payload);
    const size_t n = DecodeSysexTL8(data, size, payload);
    FUZZ_CHECK(n <= kTl8MaxDecoded);
    if (size > 8 && data[7] <= 127) {
        // Never more than the encoded bytes actually present can give.
        const size_t present = std::min<size_t>(data[7], size - 8);
        FUZZ_CHECK(n == present - (present + 7) / 8);
    }

    uint8_t strict[kTl8MaxDecoded];
    size_t strictLength = 0;
    if (ParseTl8Message(data, size, strict, &strictLength)) {
        FUZZ_CHECK(strictLength == n);
        FUZZ_CHECK(std::memcmp(strict, payload, n) == 0);
        // What was decoded packs back into a message that decodes the same.
        if (n >= 1 && n <= kTl8MaxPayload) {
            uint8_t again[kTl8MaxMessage];
            const size_t length = BuildTl8Message(payload, n, again, sizeof again);
            // An N whose last group is a lone top-bit byte (N % 8 == 1) carries
            // no data in it; packing never makes one, so that message is a byte
            // longer than its repacked form.
            FUZZ_CHECK(length == size || (data[7] % 8 == 1 && length + 1 == size));
            uint8_t twice[kTl8MaxDecoded];
            FUZZ_CHECK(DecodeSysexTL8(again, length, twice) == n);
            FUZZ_CHECK(std::memcmp(twice, payload, n) == 0);
        }
    }
    return 0;
}
