#pragma once
// One WinMM input port's receive side, as every implementation of our WinMM
// gives it: the buffers the program queues, filled in order by the System
// Exclusive bytes that arrive and handed back to the input callback (kMsgInLongData
// with bytesRecorded) on F7 or when full; short messages passed on as
// kMsgInData; inStop and inReset handing back what they hold. Bytes are read
// with the one MIDI stream decoder.
//
// Not thread-safe: the owner serialises every call (its port lock), and the
// callback runs inside deliver(), stop() and reset() under that lock, so it must
// not call back into the ports. Never allocates after construction.
#include "platform/midi/stream/MidiStreamDecoder.h"
#include "platform/winmm/WinMM.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace orva::platform::winmm {

// The header rules shared by every port: a buffer is prepared before use, and
// not unprepared while the system still holds it.
Result PrepareHeader(MidiHeader* header);
Result UnprepareOutputHeader(MidiHeader* header);
Result UnprepareInputHeader(MidiHeader* header);

class InputBufferQueue {
public:
    // Buffers one port holds at once; the programmer queues one.
    static constexpr size_t kMaxQueued = 16;

    // On open: forgets any earlier port's state; the callback hears kMsgInOpen.
    void open(PortHandle handle, InputCallback callback, std::uintptr_t instance);
    // The callback hears kMsgInClose and nothing more.
    void close();
    Result add(MidiHeader* header);
    void start() { started_ = true; }
    // A buffer holding part of a message comes back with what it has; timeMs
    // is the callback's time stamp.
    void stop(uint32_t timeMs);
    // Every queued buffer comes back.
    void reset(uint32_t timeMs);
    bool empty() const { return count_ == 0; }

    // Bytes from the device, in the pieces they travel in; timeMs is the
    // callback's time stamp. Nothing is taken before start().
    void deliver(const uint8_t* bytes, size_t length, uint32_t timeMs);

    uint32_t shortMessagesDelivered() const { return shortMessages_; }

private:
    struct Queued {
        MidiHeader* header = nullptr;
        uint8_t* data = nullptr;  // as the header said when it was queued
        uint32_t length = 0;
        uint32_t used = 0;
    };
    void take(const midi::MidiMessage& message, uint32_t timeMs);
    void putSysexByte(uint8_t byte, uint32_t timeMs);
    void completeFront(uint32_t timeMs);

    PortHandle handle_ = 0;
    InputCallback callback_ = nullptr;
    std::uintptr_t instance_ = 0;
    bool started_ = false;
    std::array<Queued, kMaxQueued> queue_{};
    size_t first_ = 0, count_ = 0;
    // Bytes go on into the queued buffer as they arrive, so the decoder's
    // pieces need not be large.
    midi::MidiStreamDecoderWithBuffer<256> decoder_;
    bool dropping_ = false;  // the rest of a message that found no buffer
    uint32_t shortMessages_ = 0;
};

}  // namespace orva::platform::winmm
