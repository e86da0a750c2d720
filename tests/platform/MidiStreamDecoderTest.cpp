// The MIDI byte-stream decoder, one table of streams: every stream is fed whole,
// split at every byte boundary and one byte at a time, and must give the same
// messages each way.
#include "platform/midi/stream/MidiStreamDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace orva::platform::midi {
namespace {

// One reported message, written as text: its kind letter (X System Exclusive,
// C channel, S system common, R real time), its flags for System Exclusive
// pieces, and its bytes.
std::string Describe(const MidiMessage& m) {
    // The kind's integer value picks its letter from this string, so the letters follow the order
    // of the kind's enumerators.
    static const char* kinds = "XCSR";
    std::string s(1, kinds[static_cast<int>(m.kind)]);
    // Only SysEx pieces carry flags: '+' for a piece that is not the first, '~' for one that is
    // not the last, '!' for a broken one. After '#' comes total, the SysEx bytes counted up to the
    // end of this piece. With capacity 8, an 11-byte SysEx gives "#8" and then "#11".
    if (m.kind == MidiMessageKind::Sysex) {
        if (!m.first) s += '+';
        if (!m.last) s += '~';
        if (m.broken) s += '!';
        s += '#' + std::to_string(m.total);
    }
    // Four chars hold a space, two hex digits and the terminating zero, which is exactly what one
    // byte needs.
    char hex[4];
    for (size_t i = 0; i < m.length; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", m.bytes[i]);
        s += hex;
    }
    return s;
}

// messages lists, in the order reported, the Describe strings the stream must give.
struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    std::vector<std::string> messages;
    // Bytes the decoder throws away because they belong to no message. In "system common cancels
    // running status", the 3E 41 after F3 01 have no status to run on, so 2.
    size_t stray = 0;
    bool finish = false;  // end the stream after feeding
};

// Capacity 8 makes "oversized" short to write.
constexpr size_t kCapacity = 8;

// Real-time bytes are reported as soon as they arrive, ahead of the message they interrupt. That
// is why "R FE" comes before the SysEx or channel message around it.
const Case kCases[] = {
    {"sysex", {0xF0, 0x00, 0x06, 0x01, 0xF7}, {"X#5 F0 00 06 01 F7"}},
    {"two sysex", {0xF0, 0x01, 0xF7, 0xF0, 0x02, 0xF7}, {"X#3 F0 01 F7", "X#3 F0 02 F7"}},
    {"real time inside sysex is its own message",
     {0xF0, 0x01, 0xFE, 0x02, 0xF8, 0xF7},
     {"R FE", "R F8", "X#4 F0 01 02 F7"}},
    {"real time inside a channel message", {0x90, 0x3C, 0xFE, 0x40}, {"R FE", "C 90 3C 40"}},
    {"running status",
     {0x90, 0x3C, 0x40, 0x3E, 0x41, 0xC1, 0x05, 0x06},
     {"C 90 3C 40", "C 90 3E 41", "C C1 05", "C C1 06"}},
    {"system common cancels running status", {0x90, 0x3C, 0x40, 0xF3, 0x01, 0x3E, 0x41}, {"C 90 3C 40", "S F3 01"}, 2},
    {"sysex cancels running status", {0x90, 0x3C, 0x40, 0xF0, 0xF7, 0x3E, 0x41}, {"C 90 3C 40", "X#2 F0 F7"}, 2},
    {"stray data and stray F7", {0x01, 0x02, 0xF7}, {}, 3},
    {"status byte ends an unterminated sysex", {0xF0, 0x01, 0x02, 0x90, 0x3C, 0x40}, {"X!#3 F0 01 02", "C 90 3C 40"}},
    {"F0 ends an unterminated sysex", {0xF0, 0x01, 0xF0, 0x02, 0xF7}, {"X!#2 F0 01", "X#3 F0 02 F7"}},
    {"a one-byte status ends a sysex and is whole", {0xF0, 0x01, 0xF6, 0xFE}, {"X!#2 F0 01", "S F6", "R FE"}},
    {"finish reports an unfinished sysex", {0xF0, 0x01}, {"X!#2 F0 01"}, 0, true},
    {"finish drops a partial channel message", {0x90, 0x3C}, {}, 0, true},
    {"exactly the capacity", {0xF0, 1, 2, 3, 4, 5, 6, 0xF7}, {"X#8 F0 01 02 03 04 05 06 F7"}},
    {"oversized comes in pieces",
     {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF7},
     {"X~#8 F0 01 02 03 04 05 06 07", "X+#11 08 09 F7"}},
    {"oversized by one byte: the F7 alone",
     {0xF0, 1, 2, 3, 4, 5, 6, 7, 0xF7},
     {"X~#8 F0 01 02 03 04 05 06 07", "X+#9 F7"}},
    {"oversized and broken",
     {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0x80, 1, 2},
     {"X~#8 F0 01 02 03 04 05 06 07", "X+!#9 08", "C 80 01 02"}},
    {"F0 ends an oversized sysex",
     {0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 0xF0, 9, 0xF7},
     {"X~#8 F0 01 02 03 04 05 06 07", "X+!#9 08", "X#3 F0 09 F7"}},
    {"system common lengths", {0xF1, 0x10, 0xF2, 0x01, 0x02, 0xF6, 0xF4}, {"S F1 10", "S F2 01 02", "S F6", "S F4"}},
};

// Feeds the stream in chunks of split bytes and returns what was reported. A 5-byte stream with
// split 2 goes in as 2, 2 and 1 bytes. Any split larger than the stream makes one whole feed.
std::vector<std::string> Decode(const Case& c, size_t split) {
    MidiStreamDecoderWithBuffer<kCapacity> decoder;
    std::vector<std::string> got;
    auto sink = [&](const MidiMessage& m) { got.push_back(Describe(m)); };
    for (size_t at = 0; at < c.stream.size(); at += split) {
        // min shortens only the last chunk, so no feed reads past the stream's end.
        const size_t n = std::min(split, c.stream.size() - at);
        decoder.feed(c.stream.data() + at, n, sink);
    }
    if (c.finish) decoder.finish(sink);
    // The stray count is checked for every split given, so it must not depend on where the stream
    // was cut.
    EXPECT_EQ(decoder.strayBytes(), c.stray) << c.name << " split " << split;
    return got;
}

TEST(MidiStreamDecoder, TableOfStreamsInEverySplit) {
    for (const Case& c : kCases) {
        // Passing size + 1 makes the loop in Decode run once with the whole stream.
        EXPECT_EQ(Decode(c, c.stream.size() + 1), c.messages) << c.name << " whole";
        EXPECT_EQ(Decode(c, 1), c.messages) << c.name << " byte by byte";
        // Split once at every boundary.
        for (size_t cut = 1; cut < c.stream.size(); ++cut) {
            MidiStreamDecoderWithBuffer<kCapacity> decoder;
            std::vector<std::string> got;
            auto sink = [&](const MidiMessage& m) { got.push_back(Describe(m)); };
            decoder.feed(c.stream.data(), cut, sink);
            decoder.feed(c.stream.data() + cut, c.stream.size() - cut, sink);
            if (c.finish) decoder.finish(sink);
            EXPECT_EQ(got, c.messages) << c.name << " cut at " << cut;
        }
    }
}

// flush() between two feeds hands on what an unfinished SysEx holds so far.
TEST(MidiStreamDecoder, FlushHandsOnTheUnfinishedPart) {
    const struct {
        const char* name;
        std::vector<uint8_t> before;
        std::vector<uint8_t> after;
        std::vector<std::string> messages;
        bool finish = false;
    } cases[] = {
        {"sysex", {0xF0, 0x01, 0x02}, {0x03, 0xF7}, {"X~#3 F0 01 02", "X+#5 03 F7"}},
        {"broken after a flush", {0xF0, 0x01}, {0x02, 0x90, 0x3C, 0x40}, {"X~#2 F0 01", "X+!#3 02", "C 90 3C 40"}},
        {"nothing of a channel message", {0x90, 0x3C}, {0x40}, {"C 90 3C 40"}},
        {"nothing after a full piece",
         {0xF0, 1, 2, 3, 4, 5, 6, 7},
         {0xF7},
         {"X~#8 F0 01 02 03 04 05 06 07", "X+#9 F7"}},
        {"finish after a flush", {0xF0, 0x01}, {}, {"X~#2 F0 01", "X+!#2"}, true},
    };
    for (const auto& c : cases) {
        MidiStreamDecoderWithBuffer<kCapacity> decoder;
        std::vector<std::string> got;
        auto sink = [&](const MidiMessage& m) { got.push_back(Describe(m)); };
        decoder.feed(c.before.data(), c.before.size(), sink);
        decoder.flush(sink);
        // The second flush comes right after the first, so it has nothing new to hand on. The
        // expected lists hold no extra piece for it.
        decoder.flush(sink);
        decoder.feed(c.after.data(), c.after.size(), sink);
        if (c.finish) decoder.finish(sink);
        EXPECT_EQ(got, c.messages) << c.name;
    }
}

TEST(MidiStreamDecoder, ResetForgetsAnUnfinishedMessage) {
    MidiStreamDecoderWithBuffer<kCapacity> decoder;
    std::vector<std::string> got;
    auto sink = [&](const MidiMessage& m) { got.push_back(Describe(m)); };
    const uint8_t head[] = {0xF0, 0x01, 0x02};
    decoder.feed(head, sizeof head, sink);
    EXPECT_TRUE(decoder.inSysex());
    decoder.reset();
    EXPECT_FALSE(decoder.inSysex());
    const uint8_t tail[] = {0x03, 0xF7, 0xF0, 0x04, 0xF7};
    decoder.feed(tail, sizeof tail, sink);
    // Once the SysEx was forgotten, only the complete F0 04 F7 comes out.
    EXPECT_EQ(got, (std::vector<std::string>{"X#3 F0 04 F7"}));
    // The forgotten SysEx's leftover 03 F7 are counted as stray bytes.
    EXPECT_EQ(decoder.strayBytes(), 2u);
}

}  // namespace
}  // namespace orva::platform::midi
