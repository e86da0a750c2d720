#pragma once
// The wire log of both programs: every MIDI message sent to and received from
// the device, one line each, in the order the log is handed the bytes:
//   sent: F0 00 06 00 00 00 00 00 00 00 00 05 0A 08 08 F7
//   recv: F8
// "sent:" for host to device, "recv:" for device to host, then each byte as a
// space and two upper-case hex digits. Bytes may come in pieces of any size;
// the MIDI stream decoder makes the messages, so a real-time byte inside a
// System Exclusive message gets a line of its own before the message's line,
// and a System Exclusive message cut short by a status byte is written as far
// as it came, without its F7. A message longer than kMaxMessage bytes is written
// cut, followed by " ... (N bytes)" with its full length.
//
// Either direction may be fed from its own thread; lines never mix.
#include "platform/midi/stream/MidiStreamDecoder.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace orva::platform::midi {

class WireLog {
public:
    static constexpr size_t kMaxMessage = 4096;

    // Writes to `out`, which the caller keeps open while the log is in use.
    explicit WireLog(std::FILE* out);
    WireLog(const WireLog&) = delete;
    WireLog& operator=(const WireLog&) = delete;

    void sent(const uint8_t* bytes, size_t length);
    void received(const uint8_t* bytes, size_t length);

    // For byte taps of the shape (context, fromHost, bytes, length); the
    // context is a WireLog.
    static void Tap(void* log, bool fromHost, const uint8_t* bytes, size_t length);

private:
    struct Direction {
        explicit Direction(const char* label) : name(label) {}
        const char* name;
        MidiStreamDecoderWithBuffer<kMaxMessage> decoder;
        // The first piece of a message longer than the decoder's buffer.
        uint8_t head[kMaxMessage] = {};
        size_t headLength = 0;
    };
    void feed(Direction& d, const uint8_t* bytes, size_t length);
    void write(const char* name, const uint8_t* bytes, size_t length, size_t total);

    std::FILE* out_;
    std::mutex mutex_;
    Direction host_{"sent"};
    Direction device_{"recv"};
};

}  // namespace orva::platform::midi
