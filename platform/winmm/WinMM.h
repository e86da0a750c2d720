#pragma once
// The MIDI services of the Windows multimedia system as the programmer uses
// them, behind a small interface of our own: ports enumerated with their
// names, opened by number, System Exclusive output as long messages whose
// header reports when it is done, System Exclusive input into queued buffers
// whose completion is signalled to a callback with the recorded byte count, and
// the tick counter and sleep the program polls against.
//
// Implementations: the system's own services (Windows build); a virtual one
// whose ports lead to emulated devices (tests, --emulate, the emulated Windows
// build); and one over any MIDI services (ServicesWinMM), by which the Linux
// programmer reaches the kernel's raw MIDI devices. Results are the system's result numbers: 0 is success.
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orva::platform::winmm {

using Result = uint32_t;
using PortHandle = std::uintptr_t;  // 0: no port

// Result numbers the programmer tells apart.
enum : Result {
    kOk = 0,
    kErrError = 1,  // unspecified error
    kErrBadDeviceId = 2,
    kErrNotEnabled = 3,
    kErrAllocated = 4,
    kErrInvalidHandle = 5,
    kErrNoDriver = 6,
    kErrNoMem = 7,
    kErrInvalidParam = 11,
    kErrUnprepared = 64,    // header not prepared
    kErrStillPlaying = 65,  // header still queued with the system
    kErrNoDevice = 68,
};

// Header flags.
enum : uint32_t {
    kHeaderDone = 0x1,
    kHeaderPrepared = 0x2,
    kHeaderInQueue = 0x4,
};

// Input callback messages.
enum : uint32_t {
    kMsgInOpen = 0x3C1,
    kMsgInClose = 0x3C2,
    kMsgInData = 0x3C3,      // a short message
    kMsgInLongData = 0x3C4,  // a queued buffer came back; parameter 1 is its header
    kMsgInError = 0x3C5,
    kMsgInLongError = 0x3C6,
};

// A buffer handed to the system. The program sets data and bufferLength; the
// system fills bytesRecorded and flags. flags is read by the program while the
// system may set it from another thread, hence atomic.
struct MidiHeader {
    uint8_t* data = nullptr;
    uint32_t bufferLength = 0;
    uint32_t bytesRecorded = 0;
    std::atomic<uint32_t> flags{0};
};

// What a port's capabilities tell the programmer: its name, as the system
// reports it (at most 31 characters and a terminator).
struct PortCaps {
    char name[32] = {};
};

// The input callback, called on the system's thread: (port, message,
// instance data given at open, parameter 1, parameter 2).
using InputCallback = void (*)(PortHandle port, uint32_t message, std::uintptr_t instance, std::uintptr_t param1,
                               std::uintptr_t param2);

class WinMM {
public:
    virtual ~WinMM() = default;

    // --- output ---
    virtual uint32_t outNumDevs() = 0;
    virtual Result outDevCaps(uint32_t device, PortCaps* caps) = 0;
    virtual Result outOpen(PortHandle* port, uint32_t device) = 0;  // no callback
    virtual Result outPrepareHeader(PortHandle port, MidiHeader* header) = 0;
    virtual Result outLongMsg(PortHandle port, MidiHeader* header) = 0;
    // The header's flags as the system has set them so far (kHeaderDone once a
    // long message has gone out).
    virtual uint32_t headerFlags(const MidiHeader* header) = 0;
    virtual Result outUnprepareHeader(PortHandle port, MidiHeader* header) = 0;
    virtual Result outReset(PortHandle port) = 0;
    virtual Result outClose(PortHandle port) = 0;

    // --- input ---
    virtual uint32_t inNumDevs() = 0;
    virtual Result inDevCaps(uint32_t device, PortCaps* caps) = 0;
    virtual Result inOpen(PortHandle* port, uint32_t device, InputCallback callback, std::uintptr_t instance) = 0;
    virtual Result inPrepareHeader(PortHandle port, MidiHeader* header) = 0;
    virtual Result inUnprepareHeader(PortHandle port, MidiHeader* header) = 0;
    virtual Result inAddBuffer(PortHandle port, MidiHeader* header) = 0;
    virtual Result inStart(PortHandle port) = 0;
    virtual Result inStop(PortHandle port) = 0;
    virtual Result inReset(PortHandle port) = 0;
    virtual Result inClose(PortHandle port) = 0;

    // --- time ---
    // Milliseconds since some start, wrapping at 32 bits.
    virtual uint32_t tickCount() = 0;
    // Gives up the processor for at least ms milliseconds (0: just yields).
    virtual void sleep(uint32_t ms) = 0;
};

}  // namespace orva::platform::winmm
