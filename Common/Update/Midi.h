#pragma once
// The MIDI module of orva-updater: one client, one port pair to the device being
// updated and one reply buffer, all process-wide; sending in the two ways the
// bootloader protocol needs; the reply collector fed by the MIDI input thread;
// time-limited waits; the offline notification; device matching by USB
// identifiers (MidiMatching.cpp). The bootloader command transport built on all
// of this is Transport.h.
#include "platform/midi/MidiServices.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace orva::update {

inline constexpr const char* kMidiLogLabel = "Common/Update/Midi";
inline constexpr const char* kMidiClientName = "ROVO Vude";
inline constexpr const char* kMidiOutputPortName = "Orva Output";
inline constexpr const char* kMidiInputPortName = "Orva Input";
// Posted on the main thread when the opened device goes offline or comes back;
// its user information holds kMidiOfflineKey.
inline constexpr const char* kMidiOfflineNotification = "OrvaMidiDeviceOfflineStatus";
inline constexpr const char* kMidiOfflineKey = "offline";

inline constexpr size_t kReplyBufferSize = 2048;
inline constexpr size_t kSplitPacketSize = 250;
inline constexpr size_t kPacketListBufferSize = 1024;
// How long SendSysex waits for the platform to report a SysEx send complete.
inline constexpr uint32_t kSysexSendGiveUpMs = 5000;
// SysEx requests: a send given up on keeps its request until it completes.
inline constexpr size_t kSysexRequests = 4;

// ---- Reply state ----------------------------------------------------------
// ReplyBuffer holds the current reply from its 0xF0 on; ReplyByteCount is the
// number of bytes stored (0: no reply being collected); ReplyComplete is set when
// 0xF7 arrived. All three are guarded by MidiMutex: use the accessors below.
// A reply longer than the buffer keeps its first 2048 bytes; the rest is
// dropped, and its 0xF7 still completes it.
extern std::mutex MidiMutex;
extern uint8_t ReplyBuffer[kReplyBufferSize];
extern int32_t ReplyByteCount;
extern bool ReplyComplete;

void SetReplyComplete(bool complete);
bool GetReplyComplete();
void SetReplyByteCount(int32_t count);
void IncReplyByteCount();
int32_t GetReplyByteCount();
// Copies the current reply (at most capacity bytes) under MidiMutex and returns
// its length; with consume the byte count is set to 0 in the same step.
size_t CopyReply(uint8_t* out, size_t capacity, bool consume);

// ---- Client and ports -------------------------------------------------------
bool StartMidiClient();
void StopMidiClient();
// Also false, with both ports closed and nothing sent, when either direction
// of the device cannot be opened (another program holds it, or no access).
bool InitMIDIGlobalsForDeviceID(int32_t uniqueId);
// Why the last InitMIDIGlobalsForDeviceID could not open the port pair, as the
// system said it for the person; empty when it opened them or nothing said why.
std::string PortOpenFailure();
void StopMidiInput();
void StopMidiOutput();
// Returns every process-wide item of the module to its start-up state (tests).
void ResetMidiModule();

// ---- Sending ------------------------------------------------------------------
// One whole SysEx message; returns once the platform has delivered it, or false
// (with an error line) when it did not within kSysexSendGiveUpMs. A send given
// up on keeps its request and bytes until the platform completes it; a send
// that finds every request still taken waits for one within the same time.
bool SendSysex(const uint8_t* bytes, size_t length);
// Consecutive packets of at most 250 bytes, without waiting for delivery.
void SendSplitSysex(const uint8_t* bytes, size_t length);
void send_packet(const uint8_t* bytes, size_t length);
void SendPacketWithTimeStamp(const uint8_t* bytes, size_t length, uint64_t timeStamp);

// ---- Receiving ----------------------------------------------------------------
void MidiReadProc(const platform::midi::PacketList& packets, void* readRefCon, void* connRefCon);
void ReceiveMidiByte(uint8_t byte);

// ---- Waiting ------------------------------------------------------------------
// True once a complete reply is seen, false when the time-out passes first.
bool WaitMIDIReply(uint32_t timeoutMs);
// The same wait; then yields a copy of the reply (valid until the next call) and
// its byte count, and sets the count to 0. nullptr after "%s TIME OUT!".
const uint8_t* WaitForReplyAndGetBufferTL8(uint32_t timeoutMs, int32_t* byteCount);

// ---- Clock --------------------------------------------------------------------
// Every time and sleep is that of platform::current().clock; without one
// installed the process aborts (a programming error).
uint64_t GetTimeMs();
// Sleeps 1 ms count times, on one schedule (below).
void SleepMs(int32_t count);

// The sleeps of one loop that polls or paces itself, on one schedule: the n-th
// millisecond slept ends n ms after the schedule began, so the few tens of
// microseconds by which every real sleep overruns do not add up over the loop
// (a 3000-step wait stays 3 s, 830 checksum steps of 50 ms stay 41.5 s). A
// thread that comes back late catches up: a sleep already due does not sleep.
// The milliseconds of one call are slept in one go (nothing is looked at in
// between). On simulated time each call sleeps exactly its milliseconds.
class SleepSchedule {
public:
    SleepSchedule();  // begins now
    // Begins at its first Restart or Resume (a schedule that outlives the clock).
    struct NotStarted {};
    explicit SleepSchedule(NotStarted) {}
    void SleepMs(int32_t count);
    // Begins again from now.
    void Restart();
    // Keeps the schedule for a caller back within a millisecond of the last
    // sleep's end (the same run of polls); begins again from now otherwise.
    void Resume();

private:
    static constexpr uint64_t kUs = 1000;
    uint64_t deadlineUs_ = 0;
};

// ---- Notifications ------------------------------------------------------------
void MidiNotifyProc(const platform::midi::Notification& notification, void* refCon);

// ---- Device matching ----------------------------------------------------------
// 0: exactly one online device carries vendorId/productId (nameOut gets its model
// name in Mac Roman, uniqueIdOut its unique ID); 1: none; 2: more than one.
int MidiDeviceMatchingVidPid(char* nameOut, size_t nameCapacity, int32_t* uniqueIdOut, uint16_t vendorId,
                             uint16_t productId);

}  // namespace orva::update
