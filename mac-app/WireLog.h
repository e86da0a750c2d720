#pragma once
// Writes every MIDI message that crosses the wire between the host and a device,
// in hex, one message per line, marked with its direction:
//   sent: F0 00 06 ... F7      (host to device)
//   recv: F0 00 06 ... F7      (device to host)
// Messages may arrive split over several calls; System Exclusive messages are
// collected from F0 to F7, real-time bytes (F8..FF) are messages of their own
// even inside a System Exclusive, and other messages run from their status byte
// to the next. Buffers are fixed: a message longer than kMaxMessage bytes is
// written cut, with its full length noted.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace orva::app {

class WireLog {
public:
    static constexpr size_t kMaxMessage = 4096;

    // Writes to `out`, which the caller keeps open.
    explicit WireLog(std::FILE* out) : out_(out) {}

    void sent(const uint8_t* bytes, size_t length) { feed(host_, "sent", bytes, length); }
    void received(const uint8_t* bytes, size_t length) { feed(device_, "recv", bytes, length); }

private:
    struct Assembler {
        uint8_t message[kMaxMessage];
        size_t length = 0;      // bytes kept
        size_t total = 0;       // bytes of the message, kept or not
        bool inSysex = false;
    };
    void feed(Assembler& a, const char* direction, const uint8_t* bytes, size_t length);
    void append(Assembler& a, uint8_t byte);
    void flush(Assembler& a, const char* direction);
    void writeOne(const char* direction, const uint8_t* bytes, size_t length, size_t total);

    std::FILE* out_;
    std::mutex mutex_;
    Assembler host_;
    Assembler device_;
};

} // namespace orva::app
