// The emulated device's parsers of host messages: a standard frame it accepts
// rebuilds to the very same bytes, and a TL8 message it accepts carries a
// payload that packs back to a message it accepts again.
#include "Common/Update/protocol/Protocol.h"
#include "fuzz/FuzzCheck.h"

#include <cstring>

using namespace orva::protocol;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    StandardFrame frame;
    uint8_t block[kStandardBlockSize];
    if (ParseStandardFrame(data, size, &frame, block, sizeof block)) {
        FUZZ_CHECK(frame.dataLength <= kStandardBlockSize);
        uint8_t rebuilt[kStandardFrameMax];
        const size_t length =
            BuildStandardFrame(frame.command, frame.address, block, frame.dataLength, rebuilt, sizeof rebuilt);
        FUZZ_CHECK(length == size);
        FUZZ_CHECK(std::memcmp(rebuilt, data, size) == 0);
    }

    uint8_t payload[kTl8MaxDecoded];
    size_t payloadLength = 0;
    if (ParseTl8Message(data, size, payload, &payloadLength)) {
        FUZZ_CHECK(payloadLength <= kTl8MaxDecoded);
        if (payloadLength >= 1 && payloadLength <= kTl8MaxPayload) {
            uint8_t again[kTl8MaxMessage];
            const size_t length = BuildTl8Message(payload, payloadLength, again, sizeof again);
            FUZZ_CHECK(length != 0);
            uint8_t twice[kTl8MaxDecoded];
            size_t twiceLength = 0;
            FUZZ_CHECK(ParseTl8Message(again, length, twice, &twiceLength));
            FUZZ_CHECK(twiceLength == payloadLength);
            FUZZ_CHECK(std::memcmp(twice, payload, payloadLength) == 0);
        }
    }
    return 0;
}
