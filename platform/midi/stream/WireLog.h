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
// A message that the MIDI system refused to take for sending is written as
// "sent (failed):" instead of "sent:" (a System Exclusive message sent in
// pieces is failed when any of its pieces was refused).
//
// Repeats of one real-time byte in one direction (a device's clock or active
// sensing) make one line with their count, "recv: F8 (x1200)", written when
// another message comes or when the log is closed; a single one is written as
// "recv: F8".
//
// Either direction may be fed from its own thread; lines never mix. While a
// send is being handed over (Sending), the lines of what is received wait and
// follow the line of what was sent, so a reply is never written before its
// command.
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
    ~WireLog();  // close()
    WireLog(const WireLog&) = delete;
    WireLog& operator=(const WireLog&) = delete;

    // What the program handed over for sending; `accepted` false when the MIDI
    // system refused it.
    void sent(const uint8_t* bytes, size_t length, bool accepted = true);
    void received(const uint8_t* bytes, size_t length);
    // Writes an open run of real-time bytes. Call before the file is closed;
    // the log may go on being used, and what comes later starts afresh.
    void close();

    // Held around handing a message over: the lines of what is received in the
    // meantime are kept back until its line has been written.
    class Sending {
    public:
        explicit Sending(WireLog& log);
        ~Sending();
        Sending(const Sending&) = delete;
        Sending& operator=(const Sending&) = delete;

    private:
        WireLog& log_;
    };

    // For byte taps of the shape (context, fromHost, bytes, length), called
    // for what was taken for sending and what was received; the context is a
    // WireLog.
    static void Tap(void* log, bool fromHost, const uint8_t* bytes, size_t length);
    // close() for actions of the shape (context), such as those run when the
    // process ends; the context is a WireLog.
    static void Close(void* log);

private:
    struct Direction {
        explicit Direction(const char* label, const char* failedLabel) : name(label), failedName(failedLabel) {}
        const char* name;
        const char* failedName;
        MidiStreamDecoderWithBuffer<kMaxMessage> decoder;
        // The first piece of a message longer than the decoder's buffer.
        uint8_t head[kMaxMessage] = {};
        size_t headLength = 0;
        // A piece of the System Exclusive message still open was refused.
        bool openMessageRefused = false;
    };
    // Repeats of one real-time byte not yet written.
    struct Run {
        const char* name = nullptr;  // null: no run
        uint8_t byte = 0;
        uint64_t count = 0;
    };
    // The longest line: a label, kMaxMessage bytes, the full length and a
    // run's count (names and suffixes are this file's own, all short).
    static constexpr size_t kLineMax = 32 + 3 * kMaxMessage + 64;
    // Room for the lines kept back during a send; beyond it they are written
    // at once, out of order rather than lost.
    static constexpr size_t kHeldBytes = 4 * kLineMax;

    void feed(Direction& d, const uint8_t* bytes, size_t length, bool accepted);
    void message(const char* name, const uint8_t* bytes, size_t length, size_t total);
    void writeRun();
    // Formats one line into line_; returns its length.
    size_t format(const char* name, const uint8_t* bytes, size_t length, size_t total, const char* suffix);
    // One line, to the file or, during a send, to the held lines when it is received.
    void line(const char* name, const uint8_t* bytes, size_t length, size_t total, const char* suffix);
    void writeHeld();
    bool holding(const char* name) const { return sending_ > 0 && name == device_.name; }

    std::FILE* out_;
    std::mutex mutex_;
    Direction host_{"sent", "sent (failed)"};
    Direction device_{"recv", "recv"};
    Run run_;
    int sending_ = 0;
    char line_[kLineMax] = {};
    char held_[kHeldBytes] = {};
    size_t heldLength_ = 0;
};

}  // namespace orva::platform::midi
