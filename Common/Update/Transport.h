#pragma once
// The bootloader commands on the wire: frames built by the protocol library,
// sent and waited for through the MIDI module (Midi.h), and the interpreters of
// their replies.
#include <cstddef>
#include <cstdint>

namespace orva::update {

bool SendCommand(uint8_t command, uint32_t address, const uint8_t* data, size_t length);
bool SendSplitCommand(uint8_t command, uint32_t address, const uint8_t* data, size_t length, bool split);
bool SendCommandTL8(const uint8_t* payload, size_t length);
bool WaitMIDIReplyAndCompare(uint32_t timeoutMs, const uint8_t* expected, size_t count);
bool WaitMIDIReplyVersion(uint32_t timeoutMs, uint8_t* major, uint8_t* minor, uint8_t* build, uint16_t* productId);
bool WaitMIDIReplyTL8(uint32_t timeoutMs, uint8_t code);
bool WaitMIDIReplyVersionTL8(uint32_t timeoutMs, uint8_t* major, uint8_t* minor, uint8_t* build);
bool WaitMIDIReplyAndCompareTL8(uint32_t timeoutMs, const uint8_t* expected, size_t count);

}  // namespace orva::update
