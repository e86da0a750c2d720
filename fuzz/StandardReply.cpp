// The standard reply interpreters of the protocol library on arbitrary bytes:
// the read-back comparison and the version decoding never read past the reply
// and never accept a reply too short for what they examine.
#include "Common/Update/protocol/Protocol.h"
#include "fuzz/FuzzCheck.h"

using namespace orva::protocol;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks how many bytes the comparison expects (0 to 255,
    // and 256 for the upload's block); the rest is the reply.
    const size_t count = data[0] == 0xFF ? kStandardBlockSize : data[0];
    const uint8_t* reply = data + 1;
    const size_t replyLength = size - 1;

    // Expect exactly what the reply carries, as far as it carries anything.
    uint8_t expected[kStandardBlockSize] = {};
    for (size_t i = 0; i < count && 4 + 2 * i < replyLength; ++i) {
        expected[i] = static_cast<uint8_t>((reply[3 + 2 * i] << 4) | (reply[4 + 2 * i] & 0x0F));
    }
    const bool matches = StandardReplyMatches(reply, replyLength, expected, count);
    if (count > 0 && matches) {
        FUZZ_CHECK(3 + 2 * count <= replyLength);
        for (size_t i = 0; i < count; ++i) {
            FUZZ_CHECK(reply[3 + 2 * i] <= 0x0F && reply[4 + 2 * i] <= 0x0F);
        }
    }
    if (count > 0 && 3 + 2 * count <= replyLength) {
        bool nibbles = true;
        for (size_t i = 0; i < 2 * count; ++i) {
            nibbles = nibbles && reply[3 + i] <= 0x0F;
        }
        FUZZ_CHECK(matches == nibbles);
    }
    FUZZ_CHECK(StandardReplyMatches(reply, replyLength, expected, 0));

    StandardVersion version;
    version.productID = 0x1234;
    const bool decoded = StandardReplyVersion(reply, replyLength, &version);
    FUZZ_CHECK(decoded == (replyLength >= 13));
    if (!decoded) {
        FUZZ_CHECK(version.productID == 0x1234);
    }
    return 0;
}
