#pragma once
// What every whole-update run of the benchmark shares: the link models, the
// traffic a run had and the floor it allows, the link that carries the host's
// bytes to the device, the engine's quiet stand-ins, and one run's figures.
//
// The floor of one run adds up, from the traffic the run really had:
//   - every exchange whose reply is awaited: its message to the device and its
//     reply back at the link's speed and the device's latency and flash time,
//     rounded up to whole 1 ms polls and never less than one, since every wait
//     and every SysEx send polls in 1 ms sleeps (a reply can be there at the
//     wait's first look when the send already polled for its completion, so the
//     polls and the device's time overlap rather than add up);
//   - every message that is not answered (the resets): its bytes on the wire;
//   - every fixed delay the sequences must make, taken from the engine's and
//     the programmer's own constants: the pause after each checksum fill step
//     and the wait after the standard reset, TL8's finishing steps and its
//     reboot polls until the device is back.
#include "Common/Update/Updater.h"
#include "bench/ProcessFigures.h"
#include "emulator/EmulatedDevice.h"
#include "platform/Platform.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/drivers/DriverRegistry.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/LogSink.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/midi/stream/MidiStreamDecoder.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orva::bench {

// ---- Link models ---------------------------------------------------------------------

struct LinkModel {
    const char* name;
    const char* option;       // --link
    uint64_t latencyUs;       // device: from a whole command to its reply leaving
    uint32_t bytesPerSecond;  // each way; 0: no transfer time
};

inline constexpr LinkModel kNoLatency{"no latency", "none", 0, 0};
inline constexpr LinkModel kUsbFullSpeed{"USB full speed", "usb", 1000, 300'000};
inline constexpr LinkModel kDin{"DIN 31250 baud", "din", 0, 3125};

// The device's own times, the same on every link.
inline constexpr uint64_t kEraseUs = 50'000;
inline constexpr uint64_t kOnlineAfterResetUs = 2'000'000;
// A block's flash write; --flash-write-us sets another. At 1 ms a write's
// reply is due exactly when the waiting thread polls, which makes the
// no-latency figures a race between two threads waking at the same moment.
extern uint64_t gFlashWriteUs;

// The emulated device's times on `link`.
emu::Timing DeviceTiming(const LinkModel& link);

// --verbose: the stages of each update with their times.
extern bool gVerbose;

// ---- Traffic and floor ----------------------------------------------------------------

// Messages to the device and replies from it, in order, with what the floor
// needs of each. Room is reserved up front so that recording does not allocate.
class Traffic {
public:
    explicit Traffic(bool tl8 = false);
    void clear();
    // A whole SysEx message from the host.
    void message(const uint8_t* bytes, size_t length);
    // A reply of `length` bytes from the device.
    void reply(size_t length);
    // The floor of the exchanges, in microseconds; `unpaired` tells how many
    // replies could not be paired with an awaited message.
    uint64_t exchangesFloorUs(const LinkModel& link, size_t* unpaired);

private:
    struct Message {
        uint32_t length;
        uint8_t code;   // standard command code, or TL8 payload byte 0
        bool answered;  // a reply is awaited
    };
    uint64_t deviceTimeUs(const Message& m) const;

    const bool tl8_;
    std::vector<Message> messages_;
    std::vector<uint32_t> replies_;
    std::mutex mutex_;
};

// The fixed delays of a standard update of the image at `imagePath`: a pause of
// `fillSleepMs` after each checksum fill step, then `resetWaitSteps` of 1 ms.
uint64_t StandardFixedDelaysUs(const std::string& imagePath, uint32_t fillSleepMs, int resetWaitSteps);
// The fixed delays of orva-updater's TL8 update: its finishing steps, then its
// reboot wait's polls from the start of the wait until the device is back.
uint64_t Tl8FixedDelaysUs();

// ---- The link between host and device -------------------------------------------------

// Carries the host's bytes to the device at the link's speed, one piece after
// the other, and hands each piece to `deliver` on the timeline when its last
// byte has arrived. Pieces wait in fixed rings.
class UpstreamLink {
public:
    // atUs: when the piece's last byte reached the device (the timeline may
    // run the delivery a little later).
    using Deliver = void (*)(void* context, const uint8_t* bytes, size_t length, uintptr_t tag, uint64_t atUs);

    UpstreamLink(platform::Clock& clock, platform::Timeline& timeline, const LinkModel& link);
    ~UpstreamLink();

    void setDeliver(Deliver deliver, void* context);
    // Queues a piece; returns the time its last byte reaches the device.
    uint64_t send(const uint8_t* bytes, size_t length, uintptr_t tag);
    uint64_t busyForUs();

private:
    static constexpr size_t kSlots = 64;
    struct Piece {
        uint8_t bytes[1024];
        size_t length = 0;
        uintptr_t tag = 0;
        uint64_t arriveUs = 0;
    };
    static void arrived(void* context, uint64_t slot);

    platform::Clock& clock_;
    platform::Timeline& timeline_;
    LinkModel link_;
    std::mutex mutex_;
    uint64_t freeAtUs_ = 0;
    Piece pieces_[kSlots];
    size_t head_ = 0;
    size_t tail_ = 0;
    Deliver deliver_ = nullptr;
    void* context_ = nullptr;
};

// Counts the whole SysEx messages among the pieces the host hands over.
class MessageSplitter {
public:
    explicit MessageSplitter(Traffic& traffic) : traffic_(traffic) {}
    void feed(const uint8_t* bytes, size_t length);

private:
    Traffic& traffic_;
    // Above the largest command of either protocol.
    platform::midi::MidiStreamDecoderWithBuffer<1024> decoder_;
};

// ---- Results ----------------------------------------------------------------------------

struct Result {
    std::string what;
    const LinkModel* link;
    size_t imageBytes;
    bool ok = false;
    double seconds = 0;
    double floorSeconds = 0;
    double cpuShare = 0;
    size_t unpaired = 0;
    double hostCpuShare = 0;
};

void Print(const Result& r);
void PrintMedians(const std::vector<Result>& results);

// ---- orva-updater's engine --------------------------------------------------------------

class QuietLog final : public platform::foundation::LogSink {
public:
    void writeLine(const char*) override {}
};

// What orva-updater's engine runs on besides its clock and MIDI services: the
// main queue on a thread of its own, notifications, a quiet log, the bundle in
// `folder` and an empty driver registry.
class EngineHost {
public:
    EngineHost(platform::Clock& clock, const std::string& folder);
    ~EngineHost() { stopMainThread(); }
    platform::Platform platform(platform::midi::Services& midi);
    // Once the services that use the main queue are gone.
    void stopMainThread();

    platform::LoopQueue mainQueue;

private:
    platform::Clock& clock_;
    std::thread mainThread_;
    platform::foundation::NotificationCenter notifications_;
    QuietLog log_;
    platform::foundation::Bundle bundle_;
    platform::drivers::InMemoryDriverRegistry drivers_;
};

// For the engine's standard output lines.
void Discard(void*, const char*);

// Keeps how the update ended; with --verbose prints when each stage began on `clock`.
class FinalOnly final : public update::iUpdate {
public:
    explicit FinalOnly(platform::Clock& clock) : clock_(clock) {}
    void searchEnded(const char*, update::OrvaResult r) override { search = r; }
    void connectedVersion(const char*, const char*, update::OrvaResult r) override;
    void uploadMessage(const char* m) override;
    void uploadProgress(double) override {}
    void uploadFinished(const char* m, update::OrvaResult r) override;
    void showWaitIndicator(bool) override {}
    void stage(const char* what) const;

    std::atomic<int> search{-1}, connect{-1}, final{-1}, finals{0};

private:
    platform::Clock& clock_;
    bool seenUpload_ = false;
};

// One update by orva-updater's engine on the services in place: the search and
// the opening of the ports, then connect and upgrade, timed on `clock` with the
// CPU of the process and of `deviceThread` (a timeline's or a plain thread).
// The traffic, if given, starts afresh once the device is found. `result.ok`
// when the engine reported success once. False when no device was found.
template <typename DeviceThread>
bool TimedEngineUpdate(platform::Clock& clock, DeviceThread& deviceThread, Traffic* traffic, Result& result) {
    auto delegate = std::make_shared<FinalOnly>(clock);
    update::Updater updater;
    updater.setDelegate(delegate);
    updater.start();
    const bool found = updater.findOrva() && updater.startMidiIOWithUniqueID();
    if (found) {
        if (traffic != nullptr) traffic->clear();
        const uint64_t start = clock.nowUs();
        delegate->stage("start");
        CpuWindow cpu(deviceThread);
        if (updater.connect()) updater.upgrade();
        result.seconds = static_cast<double>(clock.nowUs() - start) / 1e6;
        cpu.end(result.seconds, &result.cpuShare, &result.hostCpuShare);
        result.ok = delegate->final.load() == update::ORVA_SUCCESS && delegate->finals.load() == 1;
    }
    updater.shutdown();
    return found;
}

// A fresh folder with the resources of one model: orva.plist naming image.bin,
// and image.bin, a pattern of `imageBytes` bytes.
std::string MakeUpdaterBundle(bool tl8, size_t imageBytes);

// ---- Files ------------------------------------------------------------------------------

std::string MakeFolder();
void WriteFile(const std::string& path, const std::string& bytes);
void RemoveFolder(const std::string& folder);

}  // namespace orva::bench
