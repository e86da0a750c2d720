#include "windows-programmer/MidiPort.h"

#include "Common/Update/protocol/Protocol.h"
#include "Common/Update/stop/StopPoint.h"
#include "windows-programmer/ProgrammerState.h"

#include <cstring>

namespace orva::programmer {

namespace mm = platform::winmm;
namespace ui = platform::win32ui;

namespace {

mm::PortHandle g_hMidiOut = 0;
mm::PortHandle g_hMidiIn = 0;

uint8_t g_RecvBuffer[kReceiveBufferSize];
mm::MidiHeader g_RecvHeader;
// Written by MidiInProc on the system's thread, polled and cleared here.
std::atomic<uint8_t> g_ReplyArrived{0};

uint8_t g_SendBuffer[kSendBufferSize];
// Kept for the life of the process: a long message that is not reported done
// in time may still be read by the system after SendFrame has returned.
mm::MidiHeader g_SendHeader;

constexpr uint32_t kSendPolls = 200;

mm::WinMM& Midi() { return *Services().midi; }

void ShowPortError(const char* text) {
    Services().ui->messageBox(text, g_State.szPortName, ui::Buttons::Ok, ui::Icon::Warning);
}

// The highest-numbered port whose whole name equals the stored port name,
// ignoring case; false when there is none.
template <typename NumDevs, typename DevCaps>
bool FindPortByName(NumDevs numDevs, DevCaps devCaps, uint32_t* found) {
    const uint32_t count = numDevs();
    bool any = false;
    for (uint32_t device = 0; device < count; ++device) {
        mm::PortCaps caps;
        if (devCaps(device, &caps) != mm::kOk) continue;
        caps.name[sizeof caps.name - 1] = '\0';
        if (EqualIgnoringCase(caps.name, g_State.szPortName)) {
            *found = device;
            any = true;
        }
    }
    return any;
}

const char* OutputOpenErrorText(mm::Result result) {
    switch (result) {
    case mm::kErrBadDeviceId: return "MMSYSERR_BADDEVICEID";
    case mm::kErrAllocated: return "MMSYSERR_ALLOCATED";
    case mm::kErrNoMem: return "MMSYSERR_NOMEM";
    case mm::kErrInvalidParam: return "MMSYSERR_INVALPARAM";
    case mm::kErrNoDevice: return "MIDIERR_NODEVICE";
    default: return "Error opening midi device.";
    }
}

void QueueReceiveBuffer() {
    g_RecvHeader.data = g_RecvBuffer;
    g_RecvHeader.bufferLength = kReceiveBufferSize;
    Midi().inPrepareHeader(g_hMidiIn, &g_RecvHeader);
    Midi().inAddBuffer(g_hMidiIn, &g_RecvHeader);
}

// Steps 1-3 of every wait: poll the flag until it is set or the time-out has
// passed, then take the receive buffer back. True when a reply arrived.
bool AwaitReply(uint32_t timeoutMs) {
    const uint32_t start = Midi().tickCount();
    if (g_ReplyArrived.load(std::memory_order_acquire) == 0) {
        for (;;) {
            if (static_cast<uint32_t>(Midi().tickCount() - start) > timeoutMs) break;
            Midi().sleep(1);
            if (g_ReplyArrived.load(std::memory_order_acquire) != 0) break;
        }
    }
    Midi().inUnprepareHeader(g_hMidiIn, &g_RecvHeader);
    return g_ReplyArrived.load(std::memory_order_acquire) != 0;
}

// The length of the reply in the receive buffer, never more than the buffer.
size_t ReplyLength() {
    const uint32_t recorded = g_RecvHeader.bytesRecorded;
    return recorded < kReceiveBufferSize ? recorded : kReceiveBufferSize;
}

// A byte as a reply carries it: the high nibble at `at`, shifted left by four,
// with the byte at `at + 1` or-ed in, taken as 8 bits.
uint8_t NibblePair(size_t at) { return static_cast<uint8_t>((g_RecvBuffer[at] << 4) | g_RecvBuffer[at + 1]); }

// Step 5 of every wait, whatever its outcome.
void EndWait() {
    g_ReplyArrived.store(0, std::memory_order_release);
    QueueReceiveBuffer();
}

}  // namespace

bool OpenMidiOutput() {
    uint32_t device = 0;
    if (!FindPortByName([] { return Midi().outNumDevs(); },
                        [](uint32_t d, mm::PortCaps* c) { return Midi().outDevCaps(d, c); }, &device)) {
        ShowPortError("Error initialising midi device.");
        return false;
    }
    const mm::Result result = Midi().outOpen(&g_hMidiOut, device);
    if (result != mm::kOk) {
        g_hMidiOut = 0;
        ShowPortError(OutputOpenErrorText(result));
        return false;
    }
    return true;
}

bool OpenMidiInput() {
    uint32_t device = 0;
    if (!FindPortByName([] { return Midi().inNumDevs(); },
                        [](uint32_t d, mm::PortCaps* c) { return Midi().inDevCaps(d, c); }, &device)) {
        ShowPortError("Error initialising midi device.");
        return false;
    }
    if (Midi().inOpen(&g_hMidiIn, device, &MidiInProc, 0) != mm::kOk) {
        g_hMidiIn = 0;
        ShowPortError("Error opening midi device.");
        return false;
    }
    QueueReceiveBuffer();
    Midi().inStart(g_hMidiIn);
    return true;
}

void CloseMidiInput() {
    Midi().inUnprepareHeader(g_hMidiIn, &g_RecvHeader);
    Midi().inStop(g_hMidiIn);
    Midi().inReset(g_hMidiIn);
    Midi().inClose(g_hMidiIn);
    g_hMidiIn = 0;
}

void CloseMidiOutput() {
    Midi().outReset(g_hMidiOut);
    Midi().outClose(g_hMidiOut);
    g_hMidiOut = 0;
}

void MidiInProc(mm::PortHandle, uint32_t message, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
    if (message == mm::kMsgInLongData) g_ReplyArrived.store(1, std::memory_order_release);
}

void SendCommand(uint8_t code, uint32_t parameter, const uint8_t* data, size_t length) {
    uint8_t frame[1024];
    const size_t frameLength = protocol::BuildStandardFrame(code, parameter, data, length, frame, sizeof frame);
    if (frameLength == 0) return;  // more data than a frame can carry: nothing is sent
    SendFrame(frame, frameLength);
}

void SendFrame(const uint8_t* bytes, size_t length) {
    if (length > sizeof g_SendBuffer) return;
    const stop::MessageInFlight inFlight;  // until the system reports it done
    std::memcpy(g_SendBuffer, bytes, length);
    g_SendHeader.data = g_SendBuffer;
    g_SendHeader.bufferLength = static_cast<uint32_t>(length);
    g_SendHeader.bytesRecorded = static_cast<uint32_t>(length);
    g_SendHeader.flags.store(0);
    Midi().outPrepareHeader(g_hMidiOut, &g_SendHeader);
    Midi().outLongMsg(g_hMidiOut, &g_SendHeader);
    for (uint32_t poll = 0; poll < kSendPolls && (Midi().headerFlags(&g_SendHeader) & mm::kHeaderDone) == 0; ++poll) {
        Midi().sleep(1);
    }
    Midi().outUnprepareHeader(g_hMidiOut, &g_SendHeader);
}

bool WaitMIDIReply(uint32_t timeoutMs) {
    bool acknowledged = false;
    if (AwaitReply(timeoutMs)) {
        acknowledged = ReplyLength() >= 2 && g_RecvBuffer[0] == 0xF0 && g_RecvBuffer[1] == 0x00;
    }
    EndWait();
    return acknowledged;
}

bool WaitMIDIReplyAndCompare(uint32_t timeoutMs, const uint8_t* expected, size_t count) {
    bool matches = false;
    if (AwaitReply(timeoutMs)) {
        // A reply too short for the bytes compared fails rather than comparing
        // what an earlier reply left in the buffer.
        if (count == 0) {
            matches = true;
        } else if (count <= (kReceiveBufferSize - 3) / 2 && ReplyLength() >= 3 + 2 * count) {
            matches = true;
            for (size_t i = 0; i < count && matches; ++i) matches = NibblePair(3 + 2 * i) == expected[i];
        }
    }
    EndWait();
    return matches;
}

bool WaitMIDIReplyVersion(uint32_t timeoutMs, uint8_t* major, uint8_t* minor, uint8_t* build, uint16_t* productId) {
    bool decoded = false;
    if (AwaitReply(timeoutMs)) {
        // Product identifier in bytes 3-6, major, minor and build in 7-12; a
        // shorter reply is no version reply.
        if (ReplyLength() >= 13) {
            *productId = static_cast<uint16_t>((g_RecvBuffer[3] << 12) | (g_RecvBuffer[4] << 8) |
                                               (g_RecvBuffer[5] << 4) | g_RecvBuffer[6]);
            *major = NibblePair(7);
            *minor = NibblePair(9);
            *build = NibblePair(11);
            decoded = true;
        }
    }
    EndWait();
    return decoded;
}

const std::atomic<uint8_t>& ReplyArrivedFlag() { return g_ReplyArrived; }
const mm::MidiHeader& ReceiveHeader() { return g_RecvHeader; }

void ResetMidiPort() {
    g_hMidiOut = 0;
    g_hMidiIn = 0;
    std::memset(g_RecvBuffer, 0, sizeof g_RecvBuffer);
    std::memset(g_SendBuffer, 0, sizeof g_SendBuffer);
    g_RecvHeader.data = nullptr;
    g_RecvHeader.bufferLength = 0;
    g_RecvHeader.bytesRecorded = 0;
    g_RecvHeader.flags.store(0);
    g_SendHeader.data = nullptr;
    g_SendHeader.bufferLength = 0;
    g_SendHeader.bytesRecorded = 0;
    g_SendHeader.flags.store(0);
    g_ReplyArrived.store(0);
}

}  // namespace orva::programmer
