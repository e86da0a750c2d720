/*
 * Each direction feeds its bytes through its own MIDI stream decoder, and every decoded message
 * becomes a text line in line_. A line goes to the file, except that received lines wait in held_
 * while a Sending is alive. Real-time bytes are not written at once: they gather in the shared
 * run_, which goes out before any other message, when a Sending starts and on close(). All private
 * helpers run with mutex_ held, taken by feed, close or Sending.
 */
#include "platform/midi/stream/WireLog.h"

#include <cinttypes>
#include <cstring>

namespace orva::platform::midi {

WireLog::WireLog(std::FILE* out) : out_(out) {}

WireLog::~WireLog() { close(); }

void WireLog::sent(const uint8_t* bytes, size_t length, bool accepted) { feed(host_, bytes, length, accepted); }

void WireLog::received(const uint8_t* bytes, size_t length) { feed(device_, bytes, length, true); }

void WireLog::close() {
    std::lock_guard<std::mutex> lock(mutex_);
    // With no run open there is nothing to write, and the file is not flushed either.
    if (run_.name == nullptr) return;
    writeRun();
    std::fflush(out_);
}

WireLog::Sending::Sending(WireLog& log) : log_(log) {
    std::lock_guard<std::mutex> lock(log_.mutex_);
    // What came before the send is written before it.
    if (log_.sending_ == 0 && log_.run_.name != nullptr) {
        log_.writeRun();
        std::fflush(log_.out_);
    }
    ++log_.sending_;
}

WireLog::Sending::~Sending() {
    std::lock_guard<std::mutex> lock(log_.mutex_);
    // Sendings nest, so held lines go out only when the last one ends.
    if (--log_.sending_ == 0) {
        log_.writeHeld();
        std::fflush(log_.out_);
    }
}

void WireLog::Close(void* log) { static_cast<WireLog*>(log)->close(); }

void WireLog::Tap(void* log, bool fromHost, const uint8_t* bytes, size_t length) {
    auto* self = static_cast<WireLog*>(log);
    if (fromHost) {
        // Bytes from a tap are always logged as accepted.
        self->sent(bytes, length);
    } else {
        self->received(bytes, length);
    }
}

void WireLog::feed(Direction& d, const uint8_t* bytes, size_t length, bool accepted) {
    if (bytes == nullptr || length == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool refused = !accepted;
    d.decoder.feed(bytes, length, [&](const MidiMessage& m) {
        // A message that finishes a System Exclusive message marked refused takes the failed label
        // too. Runs compare the label by pointer.
        const char* name = (refused || d.openMessageRefused) ? d.failedName : d.name;
        if (m.kind == MidiMessageKind::RealTime) {
            if (run_.name == name && run_.byte == m.bytes[0]) {
                ++run_.count;
                return;
            }
            writeRun();
            run_ = Run{name, m.bytes[0], 1};
            return;
        }
        // Suppose the decoder's pieces are 4096 bytes and a 10000-byte message arrives. It is
        // reported as 4096 (first), 4096 (middle, ignored) and 1808 (last, total 10000). One line
        // then shows the first 4096 bytes followed by " ... (10000 bytes)".
        if (m.first && m.last) {
            message(name, m.bytes, m.length, m.total);
            d.openMessageRefused = false;
        } else if (m.first) {
            // Only the head of an oversized message is written, once its length is known.
            std::memcpy(d.head, m.bytes, m.length);
            d.headLength = m.length;
        } else if (m.last) {
            message(name, d.head, d.headLength, m.total);
            d.openMessageRefused = false;
        }
    });
    // A refused piece marks the System Exclusive message it leaves open.
    d.openMessageRefused = (d.openMessageRefused || refused) && d.decoder.inSysex();
    std::fflush(out_);
}

void WireLog::message(const char* name, const uint8_t* bytes, size_t length, size_t total) {
    writeRun();
    line(name, bytes, length, total, "");
}

void WireLog::writeRun() {
    if (run_.name == nullptr) return;
    char count[32] = "";
    if (run_.count > 1) std::snprintf(count, sizeof count, " (x%" PRIu64 ")", run_.count);
    line(run_.name, &run_.byte, 1, 1, count);
    run_ = Run{};
}

size_t WireLog::format(const char* name, const uint8_t* bytes, size_t length, size_t total, const char* suffix) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    size_t at = 0;
    const auto put = [&](const char* text) {
        const size_t n = std::strlen(text);
        std::memcpy(line_ + at, text, n);
        at += n;
    };
    put(name);
    put(":");
    for (size_t i = 0; i < length; ++i) {
        line_[at++] = ' ';
        line_[at++] = kHex[bytes[i] >> 4];
        line_[at++] = kHex[bytes[i] & 0x0F];
    }
    // Only a cut message shows its full length; for a whole message, total equals length.
    if (total > length) {
        char full[48];
        std::snprintf(full, sizeof full, " ... (%zu bytes)", total);
        put(full);
    }
    put(suffix);
    line_[at++] = '\n';
    return at;
}

void WireLog::line(const char* name, const uint8_t* bytes, size_t length, size_t total, const char* suffix) {
    const size_t n = format(name, bytes, length, total, suffix);
    if (holding(name)) {
        // When held_ is full, it is written first and then this line. Received lines keep their
        // own order but come before the send's line.
        if (heldLength_ + n <= sizeof held_) {
            std::memcpy(held_ + heldLength_, line_, n);
            heldLength_ += n;
            return;
        }
        writeHeld();
    }
    std::fwrite(line_, 1, n, out_);
}

void WireLog::writeHeld() {
    if (heldLength_ == 0) return;
    std::fwrite(held_, 1, heldLength_, out_);
    heldLength_ = 0;
}

}  // namespace orva::platform::midi
