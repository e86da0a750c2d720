#pragma once
// Turns a MIDI 1.0 byte stream, handed over in pieces of any size, into
// messages. Every place that reads MIDI bytes (the MIDI backends, the emulated
// device's intake, the wire logs, the benchmark's link) feeds one of these; it
// makes no system call and never allocates, so it may run on a MIDI input thread.
//
// The rules it follows:
// - A system real-time byte (0xF8-0xFF) is a message of its own wherever it
//   comes, also between two bytes of a System Exclusive message or of a channel
//   message, and is never part of the message around it.
// - A System Exclusive message runs from 0xF0 to 0xF7. Any other status byte
//   (0x80-0xF6, or another 0xF0) ends an unfinished one: that message is
//   reported as broken and the status byte begins the next message; nothing of
//   the broken message is glued onto the next.
// - Channel messages (0x80-0xEF) take their data bytes by their status
//   (two, or one for 0xC0-0xDF); running status is resolved, so each message is
//   reported with its status byte. System common messages (0xF1-0xF6) take
//   their own counts and cancel running status. Data bytes with no status to
//   belong to, and a 0xF7 outside System Exclusive, are dropped and counted.
// - Capacity: the caller's buffer bounds one piece of System Exclusive. A
//   longer message is reported in consecutive pieces of at most that many
//   bytes, flagged first/last, with the running total; a consumer that wants
//   whole messages only keeps its capacity above the longest message it accepts
//   and treats a message that is not `first && last` as oversized.
#include <cstddef>
#include <cstdint>

namespace orva::platform::midi {

enum class MidiMessageKind : uint8_t {
    Sysex,         // a System Exclusive message or a piece of one
    Channel,       // 0x80-0xEF with its data bytes
    SystemCommon,  // 0xF1-0xF6 with its data bytes
    RealTime,      // one byte, 0xF8-0xFF
};

struct MidiMessage {
    MidiMessageKind kind = MidiMessageKind::Channel;
    const uint8_t* bytes = nullptr;  // valid only during the call that reports it
    size_t length = 0;
    // System Exclusive only (true for every other kind):
    bool first = true;    // this piece begins with 0xF0
    bool last = true;     // the message ends with this piece
    bool broken = false;  // with last: it ended without its 0xF7 (the piece
                          // may then be empty)
    size_t total = 0;     // bytes of the message up to the end of this piece

    bool whole() const { return first && last && !broken; }
};

class MidiStreamDecoder {
public:
    // The buffer holds one piece of System Exclusive; it must hold at least
    // kMinCapacity bytes and outlive the decoder.
    static constexpr size_t kMinCapacity = 3;
    MidiStreamDecoder(uint8_t* buffer, size_t capacity);

    // Reports every message completed by these bytes to sink(const MidiMessage&),
    // in stream order.
    template <class Sink>
    void feed(const uint8_t* bytes, size_t length, Sink&& sink) {
        for (size_t i = 0; i < length; ++i) {
            if (step(bytes[i])) sink(static_cast<const MidiMessage&>(out_));
            if (pendingAfter_) {
                pendingAfter_ = false;
                sink(static_cast<const MidiMessage&>(after_));
            }
            // A 0xF0 that broke off the previous message starts its own only
            // now, as the broken piece lay in the same buffer.
            if (pendingSysexStart_) beginSysex();
        }
    }

    // Reports the part of an unfinished System Exclusive message collected so
    // far as a piece of its own (not last), for a consumer that passes bytes on
    // as they come rather than when a piece fills up.
    template <class Sink>
    void flush(Sink&& sink) {
        if (inSysex_ && used_ > 0) {
            takePiece();
            sink(static_cast<const MidiMessage&>(out_));
        }
    }

    // Ends the stream (the device went away): an unfinished System Exclusive
    // message is reported as broken; a partial channel message is dropped.
    template <class Sink>
    void finish(Sink&& sink) {
        if (endSysex(true)) sink(static_cast<const MidiMessage&>(out_));
        reset();
    }

    // Forgets everything collected so far, reporting nothing.
    void reset();

    // Whether a System Exclusive message has begun and not yet ended.
    bool inSysex() const { return inSysex_; }
    // Bytes dropped because they belonged to no message.
    size_t strayBytes() const { return strayBytes_; }

private:
    // Takes one byte; true when out_ holds a message to report. after_ may hold
    // a second one (a status byte that ended a System Exclusive message and is
    // itself a whole message, such as 0xF6).
    bool step(uint8_t byte);
    bool endSysex(bool broken);
    void beginSysex();
    bool appendSysex(uint8_t byte);
    // Moves the collected bytes of System Exclusive into out_ as a piece that is not the last.
    void takePiece();
    // Starts a channel or system common message; true when it is already whole.
    bool beginShort(uint8_t status, MidiMessage& into);
    bool takeData(uint8_t byte);
    void reportShort(MidiMessage& into);

    uint8_t* buffer_;
    size_t capacity_;
    // System Exclusive state.
    bool inSysex_ = false;
    bool sysexFirst_ = true;
    size_t used_ = 0;
    size_t total_ = 0;
    bool pendingSysexStart_ = false;
    // Channel and system common state: short_[0] is the status (kept between
    // channel messages for running status), shortNeeded_ the message's length,
    // 0 when no status is in force.
    uint8_t short_[3] = {};
    size_t shortUsed_ = 0;
    size_t shortNeeded_ = 0;
    uint8_t shortReport_[3] = {};
    size_t strayBytes_ = 0;
    uint8_t realTime_ = 0;

    MidiMessage out_;
    MidiMessage after_;
    bool pendingAfter_ = false;
};

// A decoder with its own buffer.
template <size_t Capacity>
class MidiStreamDecoderWithBuffer : public MidiStreamDecoder {
    static_assert(Capacity >= kMinCapacity);

public:
    MidiStreamDecoderWithBuffer() : MidiStreamDecoder(storage_, Capacity) {}
    MidiStreamDecoderWithBuffer(const MidiStreamDecoderWithBuffer&) = delete;
    MidiStreamDecoderWithBuffer& operator=(const MidiStreamDecoderWithBuffer&) = delete;

private:
    uint8_t storage_[Capacity];
};

}  // namespace orva::platform::midi
