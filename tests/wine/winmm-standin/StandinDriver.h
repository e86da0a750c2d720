#pragma once
// The stand-in's MIDI driver: one input port and one output port, both named
// as the emulated Q5 is ("ORVA:Q5"), and the emulated device behind them.
//
// Threads: the calls come from the program's threads. The device, its
// replies and every callback of a port live on one thread of the driver's
// own (a timeline on the system clock), which runs while a port is open:
// long messages are handed to the device there and reported done there,
// replies fill the queued input buffers there. Stop, reset, open and close
// run there too and the caller waits for them, so they never cross a send
// or a delivery halfway.
//
// Callbacks: CALLBACK_NULL and CALLBACK_FUNCTION; window, thread and event
// callbacks are not offered (MMSYSERR_NOTSUPPORTED).
#include "emulator/EmulatedDevice.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/midi/stream/MidiStreamDecoder.h"
#include "tests/wine/winmm-standin/StandinSettings.h"

// windows.h first: the other Windows headers rely on its types.
#include <windows.h>

#include <mmsystem.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

namespace orva::standin {

class Driver {
public:
    // The one driver of the process: made on first use and never destroyed,
    // as a process may end with its ports open and its thread already gone.
    static Driver& Get();

    UINT numDevs() const;  // 1, or 0 when the settings are unusable
    MMRESULT inCaps(UINT_PTR device, MIDIINCAPSA* caps, UINT size) const;
    MMRESULT outCaps(UINT_PTR device, MIDIOUTCAPSA* caps, UINT size) const;

    MMRESULT inOpen(HMIDIIN* port, UINT device, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
    MMRESULT outOpen(HMIDIOUT* port, UINT device, DWORD_PTR callback, DWORD_PTR instance, DWORD flags);
    MMRESULT prepare(bool input, const void* port, MIDIHDR* header, UINT size);
    MMRESULT unprepare(bool input, const void* port, MIDIHDR* header, UINT size);
    MMRESULT addBuffer(HMIDIIN port, MIDIHDR* header, UINT size);
    MMRESULT longMsg(HMIDIOUT port, MIDIHDR* header, UINT size);
    MMRESULT inStart(HMIDIIN port);
    MMRESULT inStop(HMIDIIN port);
    MMRESULT inReset(HMIDIIN port);
    MMRESULT inClose(HMIDIIN port);
    MMRESULT outReset(HMIDIOUT port);
    MMRESULT outClose(HMIDIOUT port);

private:
    using Proc = void(CALLBACK*)(void* port, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);
    static constexpr size_t kMaxQueued = 16;   // headers queued with one port
    static constexpr size_t kReplySlots = 16;  // replies on their way to the input port
    static constexpr size_t kReplySlotBytes = 1024;

    struct Port {
        bool open = false;
        Proc proc = nullptr;
        DWORD_PTR instance = 0;
        MIDIHDR* queue[kMaxQueued] = {};
        size_t queued = 0;

        MIDIHDR* front() const { return queued > 0 ? queue[0] : nullptr; }
        void popFront();
    };
    struct Reply {
        bool busy = false;
        size_t length = 0;
        uint8_t bytes[kReplySlotBytes];
    };

    Driver();

    void* inHandle() const;
    void* outHandle() const;
    bool isPort(bool input, const void* port) const;  // with the lock held
    // Makes the device on first use and starts the thread.
    void start();
    // After the last port closed: stops the thread and writes the flash and
    // the report.
    void stopIfIdle();
    void writeOutputs();
    // Runs job on the driver's thread and returns when it has run.
    template <class Job>
    void onThread(Job&& job);
    void notify(const Port& port, void* handle, UINT message, DWORD_PTR param1, DWORD_PTR param2);
    DWORD_PTR timestampMs();

    // On the driver's thread.
    static void SendTask(void* context, uint64_t);
    static void DeliverTask(void* context, uint64_t slot);
    static void FromDevice(void* context, const uint8_t* bytes, size_t length, uint64_t atUs);
    static void PresenceChanged(void*, bool, uint64_t) {}
    void sendNext();
    void deliver(size_t slot);
    void takeSysex(const platform::midi::MidiMessage& message);
    void takeShort(const platform::midi::MidiMessage& message);
    // Stops the input and hands back queued buffers as returnInput does.
    MMRESULT stopInput(HMIDIIN port, bool all, bool onlyWithData);
    // Gives back the front input buffer, or every one (reset), as done.
    void returnInput(bool all, bool onlyWithData);

    Settings settings_;
    emu::Identity identity_;
    platform::SystemClock clock_;
    std::unique_ptr<emu::EmulatedDevice> device_;  // keeps its flash from one open to the next
    std::unique_ptr<platform::ThreadTimeline> thread_;

    std::mutex mutex_;  // the ports, their queues and the headers' flags
    Port in_;
    Port out_;
    bool started_ = false;
    uint64_t startUs_ = 0;
    uint64_t bytesLost_ = 0;  // input that found no buffer queued
    uint64_t repliesDropped_ = 0;

    // The driver's thread alone.
    platform::midi::MidiStreamDecoderWithBuffer<256> decoder_;
    Reply replies_[kReplySlots];
};

}  // namespace orva::standin
