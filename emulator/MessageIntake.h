#pragma once
// The emulated device's intake: bytes from the host in pieces of any size,
// turned into whole System Exclusive messages by the one MIDI stream decoder.
// Real-time bytes and other messages are not the bootloader's; a SysEx cut
// short by a status byte, or longer than the largest command, is dropped whole.
// Internal to the emulator.
#include "Common/Update/protocol/Protocol.h"
#include "platform/midi/stream/MidiStreamDecoder.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace orva::emu::detail {

class MessageIntake {
public:
    // largestMessage: at most protocol::kStandardFrameMax.
    explicit MessageIntake(size_t largestMessage);
    MessageIntake(const MessageIntake&) = delete;
    MessageIntake& operator=(const MessageIntake&) = delete;

    // Calls onMessage(const uint8_t* bytes, size_t length) for each whole
    // message these bytes complete, 0xF0 .. 0xF7.
    template <class OnMessage>
    void feed(const uint8_t* bytes, size_t length, OnMessage&& onMessage) {
        decoder_.feed(bytes, length, [&](const platform::midi::MidiMessage& m) {
            if (m.kind == platform::midi::MidiMessageKind::Sysex && m.whole()) onMessage(m.bytes, m.length);
        });
    }
    // Forgets a message begun (the device restarts).
    void reset() { decoder_.reset(); }

private:
    std::array<uint8_t, protocol::kStandardFrameMax> buffer_{};
    platform::midi::MidiStreamDecoder decoder_;
};

}  // namespace orva::emu::detail
