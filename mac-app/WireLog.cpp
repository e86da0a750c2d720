#include "mac-app/WireLog.h"

namespace orva::app {

void WireLog::append(Assembler& a, uint8_t byte) {
    if (a.length < kMaxMessage) a.message[a.length++] = byte;
    ++a.total;
}

void WireLog::writeOne(const char* direction, const uint8_t* bytes, size_t length, size_t total) {
    if (total == 0) return;
    std::fprintf(out_, "%s:", direction);
    for (size_t i = 0; i < length; ++i) std::fprintf(out_, " %02X", bytes[i]);
    if (total > length) std::fprintf(out_, " ... (%zu bytes)", total);
    std::fputc('\n', out_);
}

void WireLog::flush(Assembler& a, const char* direction) {
    writeOne(direction, a.message, a.length, a.total);
    a.length = 0;
    a.total = 0;
    a.inSysex = false;
}

void WireLog::feed(Assembler& a, const char* direction, const uint8_t* bytes, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = bytes[i];
        if (byte >= 0xF8) {
            // Real-time bytes may come between any two bytes of another message.
            writeOne(direction, &byte, 1, 1);
        } else if (byte == 0xF0) {
            flush(a, direction);
            a.inSysex = true;
            append(a, byte);
        } else if (byte == 0xF7 && a.inSysex) {
            append(a, byte);
            flush(a, direction);
        } else if (byte & 0x80) {
            // Any other status byte ends what came before and begins a new message.
            flush(a, direction);
            append(a, byte);
        } else {
            append(a, byte);
        }
    }
    // Messages other than System Exclusive arrive whole; write them now.
    if (!a.inSysex) flush(a, direction);
    std::fflush(out_);
}

} // namespace orva::app
