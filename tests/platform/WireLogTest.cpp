// The wire log's lines: one per message whatever the pieces, real-time bytes on
// lines of their own and their repeats counted, broken and oversized messages
// written as far as they go, refused sends marked, and replies never before
// the command that a send is handing over.
#include "platform/midi/stream/WireLog.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace orva::platform::midi {
namespace {

// What a log writes for a script of steps, closed by its destructor (as at
// the end of the process) before the file is.
std::string Written(const std::function<void(WireLog&)>& steps) {
    // The stream collects its bytes in a buffer the C library allocates; buffer and size hold the
    // full text only once the stream is closed, so they are read after fclose below.
    char* buffer = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&buffer, &size);
    {
        // The log lives in its own block so its destructor writes any pending run of real-time
        // bytes before the file is closed; closing the file first would lose that last line, as
        // the "written when the log is closed" case shows.
        WireLog log(out);
        steps(log);
    }
    std::fclose(out);
    std::string text(buffer, size);
    // The buffer from open_memstream belongs to the caller and is released with free once its text
    // has been copied.
    std::free(buffer);
    return text;
}

// Each piece goes through the static Tap entry point with the log as its context, as a wire tap
// would call it; fromHost true gives "sent:" lines and false gives "recv:" lines.
std::string Logged(bool fromHost, const std::vector<std::vector<uint8_t>>& pieces) {
    return Written([&](WireLog& log) {
        for (const auto& piece : pieces) WireLog::Tap(&log, fromHost, piece.data(), piece.size());
    });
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
    // Traced: the split sysex still becomes one line; an F8 inside a sysex gets its own line ahead
    // of it while the sysex stays whole around it; a second F0 before any F7 ends the first
    // message as far as it got, "F0 01", and starts another.
    for (const auto& c : cases) EXPECT_EQ(Logged(c.fromHost, c.pieces), c.text) << c.name;
}

// The bytes are taken by value so that a brace list can be passed directly.
void Receive(WireLog& log, std::vector<uint8_t> bytes) { log.received(bytes.data(), bytes.size()); }
void Send(WireLog& log, std::vector<uint8_t> bytes, bool accepted = true) {
    log.sent(bytes.data(), bytes.size(), accepted);
}

TEST(WireLog, RepeatsOfARealTimeByteAreOneLineWithTheirCount) {
    const std::vector<uint8_t> clock(1200, 0xF8);
    const struct {
        const char* name;
        std::function<void(WireLog&)> steps;
        std::string text;
    } cases[] = {
        {"a flood, in pieces, ended by a message",
         [&](WireLog& log) {
             Receive(log, clock);
             // With these two the run reaches 1202 bytes; the sysex that follows ends it and
             // writes its count.
             Receive(log, {0xF8, 0xF8});
             Receive(log, {0xF0, 0x01, 0xF7});
         },
         "recv: F8 (x1202)\nrecv: F0 01 F7\n"},
        {"written when the log is closed", [&](WireLog& log) { Receive(log, clock); }, "recv: F8 (x1200)\n"},
        {"a single one as before",
         [](WireLog& log) {
             Receive(log, {0xFE, 0x90, 0x3C, 0x40});
         },
         "recv: FE\nrecv: 90 3C 40\n"},
        {"another real-time byte starts a run of its own",
         [](WireLog& log) {
             // Traced: the two F8s make one run with "(x2)"; FE ends it and, being single, is
             // written without a count; the last F8 starts a new run of one, also written without
             // a count.
             Receive(log, {0xF8, 0xF8, 0xFE, 0xF8});
         },
         "recv: F8 (x2)\nrecv: FE\nrecv: F8\n"},
        {"inside a sysex, before its line",
         [](WireLog& log) {
             // The run is written as soon as the sysex needs its line at F7, so it comes first.
             Receive(log, {0xF0, 0x01, 0xF8, 0xF8, 0x02, 0xF7});
         },
         "recv: F8 (x2)\nrecv: F0 01 02 F7\n"},
        {"a message sent ends a run received",
         [](WireLog& log) {
             Receive(log, {0xFE, 0xFE, 0xFE});
             // The send ends the pending received run, so "recv: FE (x3)" precedes "sent:" and the
             // next FE starts a run of its own.
             Send(log, {0xF0, 0x06, 0xF7});
             Receive(log, {0xFE});
         },
         "recv: FE (x3)\nsent: F0 06 F7\nrecv: FE\n"},
        {"closed twice, and used after closing",
         [](WireLog& log) {
             Receive(log, {0xF8, 0xF8});
             // The first close writes the pending run and the second writes nothing; the F8
             // received afterwards is still logged, written when the destructor runs.
             log.close();
             log.close();
             Receive(log, {0xF8});
         },
         "recv: F8 (x2)\nrecv: F8\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Written(c.steps), c.text) << c.name;
}

TEST(WireLog, ARefusedSendIsMarkedFailed) {
    const struct {
        const char* name;
        std::function<void(WireLog&)> steps;
        std::string text;
    } cases[] = {
        {"refused, then taken",
         [](WireLog& log) {
             // Passing false as accepted gives the "sent (failed):" prefix.
             Send(log, {0xF0, 0x06, 0xF7}, false);
             Send(log, {0xF0, 0x07, 0xF7});
         },
         "sent (failed): F0 06 F7\nsent: F0 07 F7\n"},
        // A System Exclusive message sent in packets: one refused packet fails it all.
        {"a piece refused",
         [](WireLog& log) {
             Send(log, {0xF0, 0x01});
             // The refusal of this middle packet marks the whole message, which is written as a
             // single line only at its F7; the next message is not affected.
             Send(log, {0x02, 0x03}, false);
             Send(log, {0x04, 0xF7});
             Send(log, {0xF0, 0x05, 0xF7});
         },
         "sent (failed): F0 01 02 03 04 F7\nsent: F0 05 F7\n"},
        {"a refused piece that ends one message and begins the next",
         [](WireLog& log) {
             Send(log, {0xF0, 0x01});
             // This packet holds the F7 that ends the first message and the F0 that starts the
             // second, so both lines are marked failed, even though the F7 closing the second was
             // accepted.
             Send(log, {0xF7, 0xF0, 0x02}, false);
             Send(log, {0xF7});
         },
         "sent (failed): F0 01 F7\nsent (failed): F0 02 F7\n"},
        {"a refused piece that ends its message leaves the next one alone",
         [](WireLog& log) {
             Send(log, {0xF0, 0x01});
             // The refused F7 completes the first message only, so the failure stays with that
             // message.
             Send(log, {0xF7}, false);
             Send(log, {0xF0, 0x02, 0xF7});
         },
         "sent (failed): F0 01 F7\nsent: F0 02 F7\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(Written(c.steps), c.text) << c.name;
}

// A reply that comes while its command is being handed over (the send has not
// yet said whether it took it) is written after the command's line.
TEST(WireLog, WhatIsReceivedDuringASendFollowsItsLine) {
    const std::string text = Written([](WireLog& log) {
        Receive(log, {0xF8, 0xF8});
        {
            // While this guard lives, received messages are held back until the send writes its
            // line; the F8 run from before the guard is written ahead of everything.
            const WireLog::Sending sending(log);
            Receive(log, {0xF0, 0x00, 0x06, 0xF7});
            Receive(log, {0xFE, 0x90, 0x3C, 0x40});
            Send(log, {0xF0, 0x00, 0x06, 0xF7});
            Receive(log, {0xF0, 0x00, 0x08, 0xF7});
        }
        Receive(log, {0xF0, 0x00, 0x09, 0xF7});
    });
    EXPECT_EQ(text,
              "recv: F8 (x2)\n"
              "sent: F0 00 06 F7\n"
              "recv: F0 00 06 F7\n"
              "recv: FE\n"
              "recv: 90 3C 40\n"
              "recv: F0 00 08 F7\n"
              "recv: F0 00 09 F7\n");
}

TEST(WireLog, AnOversizedMessageIsCutWithItsLength) {
    // The message is ten bytes over the limit; traced, the line shows its first kMaxMessage bytes,
    // F0 then the 01s, and " ... (N bytes)" with the full length, so the closing F7 never appears.
    std::vector<uint8_t> message(WireLog::kMaxMessage + 10, 0x01);
    message.front() = 0xF0;
    message.back() = 0xF7;
    // The FE that follows shows that the log reads the next message normally after the cut.
    const std::string text = Logged(false, {message, {0xFE}});
    std::string expected = "recv: F0";
    for (size_t i = 1; i < WireLog::kMaxMessage; ++i) expected += " 01";
    expected += " ... (" + std::to_string(message.size()) + " bytes)\nrecv: FE\n";
    EXPECT_EQ(text, expected);
}

}  // namespace
}  // namespace orva::platform::midi
