#include "Common/Update/Midi.h"

#include "Common/Update/Log.h"
#include "Common/Update/stop/StopPoint.h"
#include "platform/Platform.h"
#include "platform/clock/Clock.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace orva::update {

namespace pm = platform::midi;

std::mutex MidiMutex;
uint8_t ReplyBuffer[kReplyBufferSize];
int32_t ReplyByteCount = 0;
bool ReplyComplete = false;

namespace {

// Handles of the module. Written by the thread that opens or closes them; the
// notification procedure reads the opened device on the main thread.
std::atomic<pm::Ref> gClient{0};
std::atomic<pm::Ref> gOutputPort{0};
std::atomic<pm::Ref> gDestination{0};
std::atomic<pm::Ref> gInputPort{0};
std::atomic<pm::Ref> gSource{0};
std::atomic<pm::Ref> gOpenedDevice{0};

// The SysEx requests, each with the buffer its bytes are copied into. A request
// is free until it is sent and again once the platform has completed it: one
// given up on stays taken, with its bytes untouched, until its own completion
// comes. Worker thread only.
struct SysexSlot {
    pm::SysexSendRequest request;
    bool sent = false;
    uint8_t bytes[kReplyBufferSize];
};
SysexSlot gSysexSlots[kSysexRequests];

SysexSlot* FreeSysexSlot() {
    for (SysexSlot& slot : gSysexSlots) {
        if (!slot.sent || slot.request.complete.load(std::memory_order_acquire)) return &slot;
    }
    return nullptr;
}

// Why the port pair could not be opened; written by the worker, read by the
// window's thread after the report.
std::mutex gPortFailureMutex;
std::string gPortFailure;

void SetPortFailure(std::string text) {
    std::lock_guard<std::mutex> lock(gPortFailureMutex);
    gPortFailure = std::move(text);
}

// An endpoint that could not be opened: what the system says about it, or
// failing that which direction it was.
void RecordPortFailure(pm::Services& s, pm::Ref endpoint, const char* direction) {
    std::string why;
    if (s.getStringProperty(endpoint, pm::kPropertyOpenFailure, &why) != pm::kOk || why.empty()) {
        why = std::string("The device's MIDI ") + direction + " could not be opened.";
    }
    LogError(kMidiLogLabel, 180, "%s %s", "InitMIDIGlobalsForDeviceID", why.c_str());
    SetPortFailure(std::move(why));
}

// The TL8 wait's copy of the reply.
uint8_t gReplyCopy[kReplyBufferSize];

pm::Services* services() { return platform::current().midi; }

void SysexCompletionProc(pm::SysexSendRequest*) {}

// The polls of the current exchange: a send that polls for its completion and
// the wait for the reply right after it keep one schedule, counted from the
// send. Worker thread only.
SleepSchedule gExchangePolls{SleepSchedule::NotStarted{}};

bool WaitForReplyComplete(uint32_t timeoutMs) {
    const auto start = static_cast<uint32_t>(GetTimeMs());
    if (static_cast<uint32_t>(GetTimeMs()) - start > timeoutMs) return false;
    gExchangePolls.Resume();
    for (;;) {
        if (GetReplyComplete()) return true;
        gExchangePolls.SleepMs(1);
        if (static_cast<uint32_t>(GetTimeMs()) - start > timeoutMs) return false;
    }
}

void sendPacketList(const char* name, const uint8_t* bytes, size_t length, uint64_t timeStamp) {
    pm::Services* s = services();
    uint8_t buffer[kPacketListBufferSize];
    pm::PacketList list;
    list.init(buffer, sizeof buffer);
    if (!list.add(timeStamp, bytes, length)) {
        LogError(kMidiLogLabel, 290, "%s packet of %u bytes does not fit the packet list", name,
                 static_cast<unsigned>(length));
        return;
    }
    const pm::Status status = s ? s->send(gOutputPort.load(), gDestination.load(), list) : pm::kErrInvalid;
    if (status != pm::kOk) {
        LogError(kMidiLogLabel, 306, "%s status:0x%X", name, static_cast<unsigned>(status));
    }
}

}  // namespace

// ---- Reply state ----------------------------------------------------------------

void SetReplyComplete(bool complete) {
    std::lock_guard<std::mutex> lock(MidiMutex);
    ReplyComplete = complete;
}

bool GetReplyComplete() {
    std::lock_guard<std::mutex> lock(MidiMutex);
    return ReplyComplete;
}

void SetReplyByteCount(int32_t count) {
    std::lock_guard<std::mutex> lock(MidiMutex);
    ReplyByteCount = count;
}

void IncReplyByteCount() {
    std::lock_guard<std::mutex> lock(MidiMutex);
    ++ReplyByteCount;
}

int32_t GetReplyByteCount() {
    std::lock_guard<std::mutex> lock(MidiMutex);
    return ReplyByteCount;
}

size_t CopyReply(uint8_t* out, size_t capacity, bool consume) {
    std::lock_guard<std::mutex> lock(MidiMutex);
    size_t n = ReplyByteCount > 0 ? static_cast<size_t>(ReplyByteCount) : 0;
    if (n > kReplyBufferSize) n = kReplyBufferSize;
    if (n > capacity) n = capacity;
    if (n != 0 && out != nullptr) std::memcpy(out, ReplyBuffer, n);
    if (consume) ReplyByteCount = 0;
    return n;
}

// ---- Client and ports ----------------------------------------------------------

bool StartMidiClient() {
    // MidiMutex lives for the whole process, so there is nothing to initialise
    // that could fail.
    pm::Services* s = services();
    pm::Ref client = 0;
    if (s != nullptr) s->clientCreate(kMidiClientName, MidiNotifyProc, nullptr, &client);
    if (client == 0) return false;
    gClient.store(client);
    LogMessage("%s MIDI client started", "StartMidiClient");
    return true;
}

void StopMidiClient() {
    const pm::Ref client = gClient.exchange(0);
    if (client == 0) return;
    if (pm::Services* s = services()) s->clientDispose(client);
}

bool InitMIDIGlobalsForDeviceID(int32_t uniqueId) {
    pm::Services* s = services();
    if (s == nullptr) return false;
    pm::Ref device = 0;
    pm::ObjectType type = pm::ObjectType::Other;
    s->findByUniqueID(uniqueId, &device, &type);
    if (device == 0) return false;

    const size_t entities = s->numberOfEntities(device);
    LogMessage("%s Device:0x%X Unique ID:0x%X Entities:%d", "InitMIDIGlobalsForDeviceID", static_cast<unsigned>(device),
               static_cast<unsigned>(uniqueId), static_cast<int>(entities));
    if (entities == 0) return false;

    const pm::Ref entity = s->entity(device, 0);
    const size_t sourceCount = s->numberOfSources(entity);
    const size_t destinationCount = s->numberOfDestinations(entity);
    LogMessage("%s sourceCount:%d destinationCount:%d", "InitMIDIGlobalsForDeviceID", static_cast<int>(sourceCount),
               static_cast<int>(destinationCount));
    if (sourceCount != 1 || destinationCount != 1) return false;

    // A port pair still open from an earlier call is closed first, so that no
    // reply reaches the collector twice.
    StopMidiInput();
    StopMidiOutput();

    SetPortFailure(std::string());
    pm::Ref outputPort = 0;
    s->outputPortCreate(gClient.load(), kMidiOutputPortName, &outputPort);
    gOutputPort.store(outputPort);
    const pm::Ref destination = s->destination(entity, 0);
    gDestination.store(destination);
    // Both directions are opened before anything is sent: a command whose
    // answer can never be heard could leave the device in its bootloader. An
    // empty packet list opens the way out without sending.
    uint8_t none[pm::PacketList::kHeaderSize];
    pm::PacketList nothing;
    nothing.init(none, sizeof none);
    if (s->send(outputPort, destination, nothing) != pm::kOk) {
        RecordPortFailure(*s, destination, "output");
        gDestination.store(0);
        StopMidiOutput();
        return false;
    }

    pm::Ref inputPort = 0;
    s->inputPortCreate(gClient.load(), kMidiInputPortName, MidiReadProc, nullptr, &inputPort);
    gInputPort.store(inputPort);
    const pm::Ref source = s->source(entity, 0);
    gSource.store(source);
    if (s->portConnectSource(inputPort, source, nullptr) != pm::kOk) {
        RecordPortFailure(*s, source, "input");
        gSource.store(0);
        gDestination.store(0);
        StopMidiInput();
        StopMidiOutput();
        return false;
    }

    gOpenedDevice.store(device);
    return true;
}

std::string PortOpenFailure() {
    std::lock_guard<std::mutex> lock(gPortFailureMutex);
    return gPortFailure;
}

void StopMidiInput() {
    pm::Services* s = services();
    const pm::Ref source = gSource.exchange(0);
    const pm::Ref port = gInputPort.exchange(0);
    if (s == nullptr) return;
    if (source != 0) s->portDisconnectSource(port, source);
    if (port != 0) s->portDispose(port);
}

void StopMidiOutput() {
    const pm::Ref port = gOutputPort.exchange(0);
    if (port == 0) return;
    if (pm::Services* s = services()) s->portDispose(port);
}

void ResetMidiModule() {
    {
        std::lock_guard<std::mutex> lock(MidiMutex);
        std::memset(ReplyBuffer, 0, sizeof ReplyBuffer);
        ReplyByteCount = 0;
        ReplyComplete = false;
    }
    gClient.store(0);
    gOutputPort.store(0);
    gDestination.store(0);
    gInputPort.store(0);
    gSource.store(0);
    gOpenedDevice.store(0);
    SetPortFailure(std::string());
    for (SysexSlot& slot : gSysexSlots) {
        slot.sent = false;
        slot.request.destination = 0;
        slot.request.data = nullptr;
        slot.request.bytesToSend = 0;
        slot.request.complete.store(false);
    }
}

// ---- Sending -------------------------------------------------------------------

bool SendSysex(const uint8_t* bytes, size_t length) {
    if (length > kReplyBufferSize || (bytes == nullptr && length != 0)) {
        LogError(kMidiLogLabel, 250, "%s message of %u bytes not sent", "SendSysex", static_cast<unsigned>(length));
        return false;
    }
    // With every request still on its way the send first waits for one; its
    // give-up then counts from here.
    uint64_t start = GetTimeMs();
    SysexSlot* slot = FreeSysexSlot();
    const bool waited = slot == nullptr;
    if (waited) gExchangePolls.Restart();
    while (slot == nullptr) {
        gExchangePolls.SleepMs(1);
        if (GetTimeMs() - start > kSysexSendGiveUpMs) {
            LogError(kMidiLogLabel, 262, "%s earlier sends still not completed after %u ms", "SendSysex",
                     static_cast<unsigned>(kSysexSendGiveUpMs));
            return false;
        }
        slot = FreeSysexSlot();
    }
    pm::SysexSendRequest& request = slot->request;
    if (length != 0) std::memcpy(slot->bytes, bytes, length);
    request.destination = gDestination.load();
    request.data = slot->bytes;
    request.bytesToSend = static_cast<uint32_t>(length);
    request.complete.store(false);
    request.completionProc = SysexCompletionProc;
    request.completionRefCon = nullptr;
    request.result = pm::kOk;
    slot->sent = true;

    SetReplyByteCount(0);
    SetReplyComplete(false);

    const stop::MessageInFlight inFlight;  // until the system has taken it whole
    pm::Services* s = services();
    if (s != nullptr) s->sendSysex(&request);

    if (!waited) start = GetTimeMs();
    gExchangePolls.Restart();
    while (!request.complete.load(std::memory_order_acquire)) {
        gExchangePolls.SleepMs(1);
        if (GetTimeMs() - start > kSysexSendGiveUpMs) {
            LogError(kMidiLogLabel, 270, "%s send not completed after %u ms", "SendSysex",
                     static_cast<unsigned>(kSysexSendGiveUpMs));
            return false;
        }
    }
    // Completed is not sent: the system may have discarded the bytes.
    if (request.result != pm::kOk) {
        LogError(kMidiLogLabel, 276, "%s message of %u bytes was not sent", "SendSysex", static_cast<unsigned>(length));
        return false;
    }
    return true;
}

void SendSplitSysex(const uint8_t* bytes, size_t length) {
    {
        std::lock_guard<std::mutex> lock(MidiMutex);
        ReplyByteCount = 0;
        ReplyComplete = false;
    }
    if (bytes == nullptr) return;
    const stop::MessageInFlight inFlight;  // every packet of the message, or none
    for (size_t at = 0; at < length; at += kSplitPacketSize) {
        const size_t n = length - at < kSplitPacketSize ? length - at : kSplitPacketSize;
        send_packet(bytes + at, n);
    }
    // The wait for the reply polls on a schedule counted from when the last
    // packet was handed over, as SendSysex's is.
    gExchangePolls.Restart();
}

void send_packet(const uint8_t* bytes, size_t length) { sendPacketList("send_packet", bytes, length, 0); }

void SendPacketWithTimeStamp(const uint8_t* bytes, size_t length, uint64_t timeStamp) {
    sendPacketList("SendPacketWithTimeStamp", bytes, length, timeStamp);
}

// ---- Receiving -----------------------------------------------------------------

void MidiReadProc(const pm::PacketList& packets, void*, void*) {
    packets.forEach([](const pm::Packet& packet) {
        for (uint16_t i = 0; i < packet.length; ++i) ReceiveMidiByte(packet.data[i]);
    });
}

void ReceiveMidiByte(uint8_t byte) {
    // One access under MidiMutex per byte: the reply state never shows a
    // half-handled byte to the waiting thread.
    std::lock_guard<std::mutex> lock(MidiMutex);
    if (byte == 0xF0) {
        ReplyByteCount = 0;
        ReplyComplete = false;
    } else if (ReplyByteCount == 0) {
        return;  // not inside a reply
    }
    if (ReplyByteCount >= 0 && static_cast<size_t>(ReplyByteCount) < kReplyBufferSize) {
        ReplyBuffer[ReplyByteCount] = byte;
        ++ReplyByteCount;
    }
    if (byte == 0xF7) ReplyComplete = true;
}

// ---- Waiting -------------------------------------------------------------------

bool WaitMIDIReply(uint32_t timeoutMs) { return WaitForReplyComplete(timeoutMs); }

const uint8_t* WaitForReplyAndGetBufferTL8(uint32_t timeoutMs, int32_t* byteCount) {
    if (!WaitForReplyComplete(timeoutMs)) {
        LogMessage("%s TIME OUT!", "WaitForReplyAndGetBufferTL8");
        return nullptr;
    }
    const size_t n = CopyReply(gReplyCopy, sizeof gReplyCopy, true);
    if (byteCount != nullptr) *byteCount = static_cast<int32_t>(n);
    return gReplyCopy;
}

// ---- Clock ---------------------------------------------------------------------

namespace {

// Every time and sleep is the installed clock's: running without one is a
// programming error, in every build.
platform::Clock& InstalledClock() {
    platform::Clock* clock = platform::current().clock;
    if (clock == nullptr) {
        std::fputs("orva: no clock installed in platform::current()\n", stderr);
        std::abort();
    }
    return *clock;
}

}  // namespace

uint64_t GetTimeMs() { return InstalledClock().nowUs() / 1000; }

SleepSchedule::SleepSchedule() { Restart(); }

void SleepSchedule::Restart() { deadlineUs_ = InstalledClock().nowUs(); }

void SleepSchedule::Resume() {
    const uint64_t now = InstalledClock().nowUs();
    if (now < deadlineUs_ || now - deadlineUs_ >= kUs) deadlineUs_ = now;
}

void SleepSchedule::SleepMs(int32_t count) {
    if (count <= 0) return;
    // Nothing is looked at between the milliseconds of one call, so they are
    // slept in one go: the same end, without a wake-up every millisecond.
    deadlineUs_ += static_cast<uint64_t>(count) * kUs;
    platform::Clock& clock = InstalledClock();
    const uint64_t now = clock.nowUs();
    if (now >= deadlineUs_) return;
    clock.sleepUs(deadlineUs_ - now);
}

void SleepMs(int32_t count) {
    if (count <= 0) return;
    SleepSchedule schedule;
    schedule.SleepMs(count);
}

// ---- Notifications -------------------------------------------------------------

void MidiNotifyProc(const pm::Notification& n, void*) {
    const char* name = "MidiNotifyProc";
    LogMessage("%s messageID:%d", name, n.messageID);
    switch (n.messageID) {
    case pm::kMsgSetupChanged: LogMessage("%s kMIDIMsgSetupChanged (%d) No data", name, n.messageID); break;
    case pm::kMsgObjectAdded:
        LogMessage("%s kMIDIMsgObjectAdded parent:0x%X parentType:%d child:0x%X childType:%d", name,
                   static_cast<unsigned>(n.parent), n.parentType, static_cast<unsigned>(n.child), n.childType);
        break;
    case pm::kMsgObjectRemoved:
        LogMessage("%s kMIDIMsgObjectRemoved (%d) Size:%u", name, n.messageID, n.messageSize);
        break;
    case pm::kMsgPropertyChanged: {
        const char* property = n.propertyName ? n.propertyName : "";
        LogMessage("%s kMIDIMsgPropertyChanged object:0x%X objectType:%d propertyName:%s", name,
                   static_cast<unsigned>(n.object), n.objectType, property);
        const pm::Ref opened = gOpenedDevice.load();
        if (opened == 0 || n.object != opened || std::strcmp(property, pm::kPropertyOffline) != 0) break;
        pm::Services* s = services();
        int32_t value = -1;
        if (s == nullptr || s->getIntegerProperty(n.object, pm::kPropertyOffline, &value) != pm::kOk) break;
        LogMessage("%s kMIDIMsgPropertyChanged Offline:%d", name, value);
        if (platform::foundation::NotificationCenter* center = platform::current().notifications) {
            platform::foundation::PropertyList info = platform::foundation::PropertyList::newDictionary();
            info.setBool(kMidiOfflineKey, value != 0);
            center->post(kMidiOfflineNotification, nullptr, info.root());
        }
        break;
    }
    case pm::kMsgThruConnectionsChanged:
        LogMessage("%s kMIDIMsgThruConnectionsChanged (%d) Size:%u", name, n.messageID, n.messageSize);
        break;
    case pm::kMsgSerialPortOwnerChanged:
        LogMessage("%s kMIDIMsgSerialPortOwnerChanged (%d) Size:%u", name, n.messageID, n.messageSize);
        break;
    case pm::kMsgIOError: LogMessage("%s kMIDIMsgIOError (%d) Size:%u", name, n.messageID, n.messageSize); break;
    default: LogMessage("%s Unknown Notification (%d)", name, n.messageID); break;
    }
}

}  // namespace orva::update
