#include "platform/midi/stream/WireLog.h"

#include <cstring>

namespace orva::platform::midi {

WireLog::WireLog(std::FILE* out) : out_(out) {}

void WireLog::sent(const uint8_t* bytes, size_t length) { feed(host_, bytes, length); }

void WireLog::received(const uint8_t* bytes, size_t length) { feed(device_, bytes, length); }

void WireLog::Tap(void* log, bool fromHost, const uint8_t* bytes, size_t length) {
    auto* self = static_cast<WireLog*>(log);
    if (fromHost) {
        self->sent(bytes, length);
    } else {
        self->received(bytes, length);
    }
}

void WireLog::feed(Direction& d, const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    d.decoder.feed(bytes, length, [&](const MidiMessage& m) {
        if (m.first && m.last) {
            write(d.name, m.bytes, m.length, m.total);
        } else if (m.first) {
            // Only the head of an oversized message is written, once its length is known.
            std::memcpy(d.head, m.bytes, m.length);
            d.headLength = m.length;
        } else if (m.last) {
            write(d.name, d.head, d.headLength, m.total);
        }
    });
    std::fflush(out_);
}

void WireLog::write(const char* name, const uint8_t* bytes, size_t length, size_t total) {
    std::fprintf(out_, "%s:", name);
    for (size_t i = 0; i < length; ++i) std::fprintf(out_, " %02X", bytes[i]);
    if (total > length) std::fprintf(out_, " ... (%zu bytes)", total);
    std::fputc('\n', out_);
}

}  // namespace orva::platform::midi
