// The wire log's lines: one per message whatever the pieces, real-time bytes on
// lines of their own, broken and oversized messages written as far as they go.
#include "platform/midi/stream/WireLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace orva::platform::midi {
namespace {

std::string Logged(bool fromHost, const std::vector<std::vector<uint8_t>>& pieces) {
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        WireLog log(out);
        for (const auto& piece : pieces) WireLog::Tap(&log, fromHost, piece.data(), piece.size());
    }
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

TEST(WireLog, OneLinePerMessageWithItsDirection) {
    const struct {
        const char* name;
        bool fromHost;
        std::vector<std::vector<uint8_t>> pieces;
        std::string text;
    } cases[] = {
        {"sent whole", true, {{0xF0, 0x00, 0x06, 0xF7}}, "sent: F0 00 06 F7\n"},
        {"received in pieces",
         false,
         {{0xF0, 0x00}, {0x06}, {0xF7, 0x90, 0x3C}, {0x40}},
         "recv: F0 00 06 F7\nrecv: 90 3C 40\n"},
        {"real time inside a sysex", false, {{0xF0, 0x01, 0xF8, 0x02, 0xF7}}, "recv: F8\nrecv: F0 01 02 F7\n"},
        {"cut short by a status byte", false, {{0xF0, 0x01, 0xF0, 0x02, 0xF7}}, "recv: F0 01\nrecv: F0 02 F7\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Logged(c.fromHost, c.pieces), c.text) << c.name;
}

TEST(WireLog, AnOversizedMessageIsCutWithItsLength) {
    std::vector<uint8_t> message(WireLog::kMaxMessage + 10, 0x01);
    message.front() = 0xF0;
    message.back() = 0xF7;
    const std::string text = Logged(false, {message, {0xFE}});
    std::string expected = "recv: F0";
    for (size_t i = 1; i < WireLog::kMaxMessage; ++i) expected += " 01";
    expected += " ... (" + std::to_string(message.size()) + " bytes)\nrecv: FE\n";
    EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace orva::platform::midi
