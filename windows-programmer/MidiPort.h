#pragma once
// The programmer's MIDI port: one output port for the command frames, one input
// port with a single queued receive buffer for the replies, both opened by the
// port name in the state record.
#include "platform/winmm/WinMM.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace orva::programmer {

inline constexpr size_t kReceiveBufferSize = 1024;
inline constexpr size_t kSendBufferSize = 1024;

// Open the port of the stored name; on failure the error box has been shown.
bool OpenMidiOutput();
bool OpenMidiInput();
void CloseMidiInput();
void CloseMidiOutput();

// The input callback: a completed receive buffer sets the reply-arrived flag.
void MidiInProc(platform::winmm::PortHandle port, uint32_t message, std::uintptr_t instance, std::uintptr_t param1,
                std::uintptr_t param2);

// Builds one command frame and sends it.
void SendCommand(uint8_t code, uint32_t parameter, const uint8_t* data, size_t length);
// Sends one complete frame as a long message.
void SendFrame(const uint8_t* bytes, size_t length);

// The three waits: each ends with the receive buffer queued again.
// Acknowledged: a reply beginning F0 00.
bool WaitMIDIReply(uint32_t timeoutMs);
// A read-back reply whose `count` nibble pairs from byte 3 equal `expected`.
bool WaitMIDIReplyAndCompare(uint32_t timeoutMs, const uint8_t* expected, size_t count);
// A version reply: product identifier, major, minor, build.
bool WaitMIDIReplyVersion(uint32_t timeoutMs, uint8_t* major, uint8_t* minor, uint8_t* build, uint16_t* productId);

// Seen by tests: the flag, the receive header and the send buffer.
const std::atomic<uint8_t>& ReplyArrivedFlag();
const platform::winmm::MidiHeader& ReceiveHeader();

// Closed ports, cleared buffers and flag (ResetProgrammerState).
void ResetMidiPort();

}  // namespace orva::programmer
