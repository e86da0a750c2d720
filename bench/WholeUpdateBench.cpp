// Whole updates on the system clock against the emulated device, under three
// link models, next to the floor that no correct implementation of the same
// sequences can beat.
//
// Runs orva-updater's engine (search, connect, upgrade) for a standard and a
// TL8 device, and the programmer's ProgramFirmware, each on real threads: the
// caller is the worker, a timeline thread is the MIDI input thread and a loop
// thread is the main thread. Between host and device sits a link that carries
// the host's bytes at the link's speed before the device sees them; the device
// itself models its reply latency, its flash times and the way back.
//
// The floor of one run adds up, from the traffic the run really had:
//   - every exchange whose reply is awaited: its message to the device and its
//     reply back at the link's speed and the device's latency and flash time,
//     rounded up to whole 1 ms polls and never less than one, since every wait
//     and every SysEx send polls in 1 ms sleeps (a reply can be there at the
//     wait's first look when the send already polled for its completion, so the
//     polls and the device's time overlap rather than add up);
//   - every message that is not answered (the resets): its bytes on the wire;
//   - every fixed delay the sequences must make: 3000 x 1 ms after the standard
//     reset, 50 ms per checksum fill step, TL8's 1000 x 1 ms finishing steps and
//     its one-second reboot polls until the device is back.
// It prints, per run: measured time, floor, their ratio, and the CPU time of
// the process as a share of the wall time; at the end the peak resident memory.
//
// The real path ("orva-updater, standard, raw MIDI") runs the same standard
// update through the kernel's interface instead: the raw MIDI backend opens a
// pseudo-terminal laid out as a USB-MIDI device under a scratch root, and
// orva-device's serving loop plays the device on its own thread, on the
// no-latency link only (a pseudo-terminal has no link model). Its traffic for
// the floor is read back from a wire log of the run.
//
//   whole_update_bench [--quick] [--verbose] [--only standard|raw|tl8|programmer]
//                      [--link none|usb|din] [--repeat N] [--no-baseline]
//                      [--flash-write-us N] [--timer-slack-us N]
#include "Common/Update/Midi.h"
#include "Common/Update/ServicesScope.h"
#include "Common/Update/StandardOutput.h"
#include "Common/Update/Updater.h"
#include "Common/Update/protocol/Protocol.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedMidiDevice.h"
#include "emulator/EmulatedWinMMDevice.h"
#include "emulator/PatternImages.h"
#include "emulator/device/DeviceServer.h"
#include "platform/Platform.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/drivers/DriverRegistry.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/LogSink.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/midi/wirelog/WireLogServices.h"
#include "platform/midi/rawmidi/RawMidiServices.h"
#include "platform/midi/stream/MidiStreamDecoder.h"
#include "platform/midi/stream/WireLog.h"
#include "platform/midi/virtual/VirtualMidiServices.h"
#include "platform/win32ui/UserInterface.h"
#include "platform/winmm/VirtualWinMM.h"
#include "windows-programmer/MidiPort.h"
#include "windows-programmer/ProgramFirmware.h"
#include "windows-programmer/ProgrammerState.h"

#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace orva;
namespace pm = platform::midi;
namespace proto = protocol;

// ---- Link models -------------------------------------------------------------------

struct LinkModel {
    const char* name;
    uint64_t latencyUs;      // device: from a whole command to its reply leaving
    uint32_t bytesPerSecond; // each way; 0: no transfer time
};

constexpr LinkModel kNoLatency{"no latency", 0, 0};
constexpr LinkModel kUsbFullSpeed{"USB full speed", 1000, 300'000};
constexpr LinkModel kDin{"DIN 31250 baud", 0, 3125};

// The device's own times, the same on every link.
constexpr uint64_t kEraseUs = 50'000;
// A block's flash write; --flash-write-us sets another. At 1 ms a write's
// reply is due exactly when the waiting thread polls, which makes the
// no-latency figures a race between two threads waking at the same moment.
uint64_t gFlashWriteUs = 1'000;
constexpr uint64_t kOnlineAfterResetUs = 2'000'000;

uint64_t TransferUs(const LinkModel& link, size_t bytes)
{
    if (link.bytesPerSecond == 0) return 0;
    return (static_cast<uint64_t>(bytes) * 1'000'000 + link.bytesPerSecond - 1) / link.bytesPerSecond;
}

// ---- Traffic --------------------------------------------------------------------------

// Messages to the device and replies from it, in order, with what the floor
// needs of each. Room is reserved up front so that recording does not allocate.
struct Traffic {
    struct Message {
        uint32_t length;
        uint8_t code;       // standard command code, or TL8 payload byte 0
        bool answered;      // a reply is awaited
    };
    std::vector<Message> messages;
    std::vector<uint32_t> replies;
    std::mutex mutex;
    bool tl8 = false;

    Traffic()
    {
        messages.reserve(32768);
        replies.reserve(32768);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.clear();
        replies.clear();
    }
    void message(const uint8_t* bytes, size_t length)
    {
        uint8_t code = 0;
        if (tl8) {
            uint8_t payload[proto::kTl8MaxDecoded];
            if (proto::DecodeSysexTL8(bytes, length, payload) >= 1) code = payload[0];
        } else if (length > 2) {
            code = bytes[2];
        }
        const bool answered = tl8 ? code != proto::CMDRESET : code != proto::CMD_RESET;
        std::lock_guard<std::mutex> lock(mutex);
        messages.push_back({static_cast<uint32_t>(length), code, answered});
    }
    void reply(size_t length)
    {
        std::lock_guard<std::mutex> lock(mutex);
        replies.push_back(static_cast<uint32_t>(length));
    }

    uint64_t deviceTimeUs(const Message& m) const
    {
        if (tl8) return m.code == proto::CMDERASE ? kEraseUs : m.code == proto::CMDWRITE ? gFlashWriteUs : 0;
        return m.code == proto::CMD_ERASE ? kEraseUs : m.code == proto::CMD_WRITE ? gFlashWriteUs : 0;
    }

    // The floor of the exchanges (see the top of the file), in microseconds.
    static constexpr uint64_t kPollUs = 1000;
    uint64_t exchangesFloorUs(const LinkModel& link, size_t* unpaired)
    {
        std::lock_guard<std::mutex> lock(mutex);
        uint64_t total = 0;
        size_t r = 0;
        for (const Message& m : messages) {
            const uint64_t up = TransferUs(link, m.length);
            if (!m.answered) {
                total += up;
                continue;
            }
            const uint64_t down = r < replies.size() ? TransferUs(link, replies[r]) : 0;
            ++r;
            // Sends and waits poll in 1 ms sleeps, so with perfect timers an
            // exchange lasts a whole number of polls: at least one, and no less
            // than its time on the wire and in the device. (The reply may already
            // be there at the wait's first look when the send polled for its
            // completion, so the poll does not come on top of that time.)
            const uint64_t chain = up + link.latencyUs + deviceTimeUs(m) + down;
            total += std::max<uint64_t>(1, (chain + kPollUs - 1) / kPollUs) * kPollUs;
        }
        *unpaired = r > replies.size() ? r - replies.size() : replies.size() - r;
        return total;
    }
};

// ---- The link between host and device ---------------------------------------------------

// Carries the host's bytes to the device at the link's speed, one piece after
// the other, and hands each piece to `deliver` on the timeline when its last
// byte has arrived. Pieces wait in fixed rings.
class UpstreamLink {
public:
    // atUs: when the piece's last byte reached the device (the timeline may
    // run the delivery a little later).
    using Deliver = void (*)(void* context, const uint8_t* bytes, size_t length, uintptr_t tag, uint64_t atUs);

    UpstreamLink(platform::Clock& clock, platform::Timeline& timeline, const LinkModel& link)
        : clock_(clock), timeline_(timeline), link_(link)
    {
    }
    ~UpstreamLink() { timeline_.cancel(this); }

    void setDeliver(Deliver deliver, void* context)
    {
        deliver_ = deliver;
        context_ = context;
    }

    // Queues a piece; returns the time its last byte reaches the device.
    uint64_t send(const uint8_t* bytes, size_t length, uintptr_t tag)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t now = clock_.nowUs();
        const uint64_t arrive = std::max(now, freeAtUs_) + TransferUs(link_, length);
        freeAtUs_ = arrive;
        const size_t slot = head_ % kSlots;
        Piece& p = pieces_[slot];
        if (length > sizeof p.bytes || head_ - tail_ >= kSlots) {
            std::fprintf(stderr, "link: piece of %zu bytes does not fit\n", length);
            std::abort();
        }
        std::memcpy(p.bytes, bytes, length);
        p.length = length;
        p.tag = tag;
        p.arriveUs = arrive;
        ++head_;
        timeline_.postAt(arrive, &UpstreamLink::arrived, this, slot);
        return arrive;
    }
    uint64_t busyForUs()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const uint64_t now = clock_.nowUs();
        return freeAtUs_ > now ? freeAtUs_ - now : 0;
    }

private:
    static constexpr size_t kSlots = 64;
    struct Piece {
        uint8_t bytes[1024];
        size_t length = 0;
        uintptr_t tag = 0;
        uint64_t arriveUs = 0;
    };
    static void arrived(void* context, uint64_t slot)
    {
        auto* self = static_cast<UpstreamLink*>(context);
        Piece& p = self->pieces_[slot];
        self->deliver_(self->context_, p.bytes, p.length, p.tag, p.arriveUs);
        std::lock_guard<std::mutex> lock(self->mutex_);
        ++self->tail_;
    }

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
    void feed(const uint8_t* bytes, size_t length)
    {
        decoder_.feed(bytes, length, [this](const platform::midi::MidiMessage& m) {
            if (m.kind == platform::midi::MidiMessageKind::Sysex && m.whole()) traffic_.message(m.bytes, m.length);
        });
    }

private:
    Traffic& traffic_;
    // Above the largest command of either protocol.
    platform::midi::MidiStreamDecoderWithBuffer<1024> decoder_;
};

// ---- Process figures ---------------------------------------------------------------------

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU time of a timeline's own thread, read there.
double TimelineCpuSeconds(platform::ThreadTimeline& timeline)
{
    struct Read {
        std::atomic<bool> done{false};
        double seconds = 0;
    } read;
    timeline.postAt(
        0,
        [](void* context, uint64_t) {
            auto* r = static_cast<Read*>(context);
            timespec ts{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
            r->seconds = static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
            r->done.store(true);
        },
        &read, 0);
    while (!read.done.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    return read.seconds;
}

// CPU shares of one update: the whole process, and the process without the
// device thread (the emulated device and the link, which a real device runs on
// its own processor).
struct CpuWindow {
    platform::ThreadTimeline& deviceThread;
    double device0 = 0, process0 = 0;
    explicit CpuWindow(platform::ThreadTimeline& t) : deviceThread(t)
    {
        device0 = TimelineCpuSeconds(deviceThread);
        process0 = CpuSeconds();
    }
    void end(double wallSeconds, double* processShare, double* hostShare)
    {
        const double process = CpuSeconds() - process0;
        const double device = TimelineCpuSeconds(deviceThread) - device0;
        *processShare = process / wallSeconds;
        *hostShare = (process - device) / wallSeconds;
    }
};

long PeakResidentKiB()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

using emu::PatternImage;

std::string MakeFolder()
{
    char pattern[] = "/tmp/orva-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made != nullptr ? made : "/tmp";
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct Result {
    std::string what;
    const LinkModel* link;
    size_t imageBytes;
    bool ok;
    double seconds;
    double floorSeconds;
    double cpuShare;
    size_t unpaired;
    double hostCpuShare = 0;
};

void Print(const Result& r)
{
    std::printf("%-31s %-15s %6zu B  %-4s measured %8.3f s  floor %8.3f s  ratio %6.4f  cpu %5.2f %%  "
                "without device %5.2f %%%s\n",
                r.what.c_str(), r.link->name, r.imageBytes, r.ok ? "ok" : "FAIL", r.seconds, r.floorSeconds,
                r.floorSeconds > 0 ? r.seconds / r.floorSeconds : 0.0, 100.0 * r.cpuShare, 100.0 * r.hostCpuShare,
                r.unpaired ? "  (replies unpaired)" : "");
    std::fflush(stdout);
}

void PrintMedians(std::vector<Result> results)
{
    auto median = [&](auto key) {
        std::vector<double> v;
        for (const Result& r : results) v.push_back(key(r));
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const Result& r = results.front();
    std::printf("%-31s %-15s %6zu B  median of %zu: measured %8.3f s  ratio %6.4f  cpu %5.2f %%  "
                "without device %5.2f %%\n",
                r.what.c_str(), r.link->name, r.imageBytes, results.size(),
                median([](const Result& x) { return x.seconds; }),
                median([](const Result& x) { return x.floorSeconds > 0 ? x.seconds / x.floorSeconds : 0.0; }),
                100.0 * median([](const Result& x) { return x.cpuShare; }),
                100.0 * median([](const Result& x) { return x.hostCpuShare; }));
    std::fflush(stdout);
}

// What 1 ms polling alone costs on this machine: a thread that does nothing
// but sleep 1 ms at a time, on the system clock, for 3 s. Every wait of the
// sequences polls like this, so no update can use less CPU than this share.
double PollingBaselineShare()
{
    double share = 0;
    std::thread([&share] {
        platform::SystemClock clock;
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        const uint64_t start = clock.nowUs();
        uint64_t next = start;
        while (clock.nowUs() < start + 3'000'000) {
            next += 1000;
            const uint64_t now = clock.nowUs();
            if (now < next) clock.sleepUs(next - now);
        }
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        const double cpu = static_cast<double>(b.tv_sec - a.tv_sec) + static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
        share = cpu / (static_cast<double>(clock.nowUs() - start) / 1e6);
    }).join();
    return share;
}

// ---- orva-updater's engine ------------------------------------------------------------------

class QuietLog final : public platform::foundation::LogSink {
public:
    void writeLine(const char*) override {}
};

bool gVerbose = false;
platform::Clock* gClock = nullptr;

// Keeps how the update ended; with --verbose prints when each stage began.
class FinalOnly final : public update::iUpdate {
public:
    void searchEnded(const char*, update::OrvaResult r) override { search = r; }
    void connectedVersion(const char*, const char*, update::OrvaResult r) override
    {
        connect = r;
        stage("connected");
    }
    void uploadMessage(const char* m) override
    {
        if (std::strncmp(m, "Firmware update in progress...", 30) == 0 && m[30] == '\0' && seenUpload_) return;
        seenUpload_ = seenUpload_ || std::strncmp(m, "Firmware update", 15) == 0;
        stage(m);
    }
    void stage(const char* what) const
    {
        if (gVerbose && gClock != nullptr) {
            std::printf("    %10.3f s  %s\n", static_cast<double>(gClock->nowUs()) / 1e6, what);
        }
    }
    bool seenUpload_ = false;
    void uploadProgress(double) override {}
    void uploadFinished(const char* m, update::OrvaResult r) override
    {
        stage(m);
        final = r;
        ++finals;
    }
    void showWaitIndicator(bool) override {}
    std::atomic<int> search{-1}, connect{-1}, final{-1}, finals{0};
};

// The device end of the link: pieces reach the emulated device when they arrive.
class LinkedPeer final : public pm::VirtualMidiServices::Peer {
public:
    LinkedPeer(UpstreamLink& link, emu::EmulatedDevice& device, Traffic& traffic)
        : link_(link), device_(device), splitter_(traffic)
    {
        link_.setDeliver(&LinkedPeer::arrive, this);
    }
    void fromHost(const uint8_t* bytes, size_t length) override
    {
        splitter_.feed(bytes, length);
        link_.send(bytes, length, 0);
    }
    // A SysEx send is complete when its bytes have reached the device.
    uint64_t transferUs(size_t) const override { return link_.busyForUs(); }

private:
    static void arrive(void* context, const uint8_t* bytes, size_t length, uintptr_t, uint64_t atUs)
    {
        static_cast<LinkedPeer*>(context)->device_.fromHostAt(bytes, length, atUs);
    }
    UpstreamLink& link_;
    emu::EmulatedDevice& device_;
    MessageSplitter splitter_;
};

struct ReplyTap {
    pm::VirtualMidiServices* midi;
    pm::Ref ref;
    Traffic* traffic;
    static void toHost(void* context, const uint8_t* bytes, size_t length, uint64_t atUs)
    {
        auto* self = static_cast<ReplyTap*>(context);
        self->traffic->reply(length);
        self->midi->toHost(self->ref, bytes, length, atUs);
    }
};

void Discard(void*, const char*) {}

Result RunUpdater(emu::Protocol protocol, const LinkModel& link, size_t imageBytes)
{
    const bool tl8 = protocol == emu::Protocol::TL8;
    Result result{tl8 ? "orva-updater, TL8" : "orva-updater, standard", &link, imageBytes, false, 0, 0, 0, 0};

    const std::string folder = MakeFolder();
    WriteFile(folder + "/orva.plist",
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>VID</key><string>0x1F3A</string><key>PIDs</key><array><dict>"
                          "<key>PID</key><string>0x0001</string><key>Binfile</key><string>image.bin</string>"
                          "<key>Version</key><string>1.0.4</string><key>TL8Protocol</key>") +
                  (tl8 ? "<true/>" : "<false/>") + "</dict></array></dict></plist>\n");
    const std::vector<uint8_t> image = PatternImage(imageBytes, 11);
    WriteFile(folder + "/image.bin", std::string(image.begin(), image.end()));

    platform::SystemClock clock;
    platform::ThreadTimeline input(clock);
    platform::ThreadTimeline deviceThread(clock);
    platform::LoopQueue mainQueue;
    std::thread mainThread([&mainQueue] { mainQueue.run(); });
    platform::foundation::NotificationCenter notifications;
    QuietLog log;
    platform::foundation::Bundle bundle(folder);
    platform::drivers::InMemoryDriverRegistry drivers;
    Traffic traffic;
    traffic.tl8 = tl8;
    {
        pm::VirtualMidiServices midi(clock, input, mainQueue);
        std::optional<update::ServicesScope> scope(
            std::in_place, platform::Platform{&clock, &mainQueue, &mainQueue, &midi, &notifications, &log, &bundle,
                                              &drivers});
        const auto previousOutput = update::SetStandardOutputWriter(Discard, nullptr);

        emu::EmulatedDevice device(protocol, emu::Identity{}, clock);
        emu::Timing timing;
        timing.replyLatencyUs = link.latencyUs;
        timing.linkBytesPerSecond = link.bytesPerSecond;
        timing.eraseUs = kEraseUs;
        timing.flashWriteUs = gFlashWriteUs;
        timing.onlineAfterResetUs = kOnlineAfterResetUs;
        device.setTiming(timing);
        device.setRecording(false);
        {
            emu::EmulatedMidiDevice attachment(midi, deviceThread, device);
            UpstreamLink upstream(clock, deviceThread, link);
            LinkedPeer peer(upstream, device, traffic);
            midi.attachPeer(attachment.ref(), &peer);
            ReplyTap tap{&midi, attachment.ref(), &traffic};
            device.setHostSink(&ReplyTap::toHost, &tap);

            auto delegate = std::make_shared<FinalOnly>();
            update::Updater updater;
            updater.setDelegate(delegate);
            updater.start();
            if (updater.findOrva() && updater.startMidiIOWithUniqueID()) {
                traffic.clear();
                gClock = &clock;
                const uint64_t start = clock.nowUs();
                delegate->stage("start");
                CpuWindow cpu(deviceThread);
                if (updater.connect()) updater.upgrade();
                const uint64_t end = clock.nowUs();
                result.seconds = static_cast<double>(end - start) / 1e6;
                cpu.end(result.seconds, &result.cpuShare, &result.hostCpuShare);
                result.ok = delegate->final.load() == update::ORVA_SUCCESS && delegate->finals.load() == 1 &&
                            (tl8 || device.checksumAccepted());
            }
            updater.shutdown();
            midi.attachPeer(attachment.ref(), nullptr);
            device.setHostSink(nullptr, nullptr);
            input.cancel(&tap);
        }

        // Fixed delays of the sequences, from the same figures the engine uses.
        uint64_t fixedUs = 0;
        if (tl8) {
            // 1000 finishing steps, then the reboot wait polls once a second
            // from its start until the device is back online.
            fixedUs += 1000 * 1000;
            const uint64_t afterFinishingUs = kOnlineAfterResetUs > 1'000'000 ? kOnlineAfterResetUs - 1'000'000 : 0;
            fixedUs += std::max<uint64_t>(1, (afterFinishingUs + 999'999) / 1'000'000) * 1'000'000;
        } else {
            std::FILE* f = std::fopen((folder + "/image.bin").c_str(), "rb");
            proto::StandardUploadPlan plan;
            proto::PlanStandardUpload(f, &plan);
            std::fclose(f);
            fixedUs += 3000 * 1000 + static_cast<uint64_t>(plan.checksumSteps) * 50'000;
        }
        result.floorSeconds = static_cast<double>(traffic.exchangesFloorUs(link, &result.unpaired) + fixedUs) / 1e6;
        update::SetStandardOutputWriter(previousOutput.writer, previousOutput.context);
        scope.reset();
    }
    mainQueue.stop();
    mainThread.join();
    deviceThread.stop();
    input.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}

// ---- orva-updater's engine over the raw MIDI backend -----------------------------------------

double ThreadCpuSeconds(std::thread& thread) {
    clockid_t id{};
    timespec ts{};
    if (pthread_getcpuclockid(thread.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The wire log's lines back into the traffic: "sent: F0 .." messages and the
// device's SysEx replies.
void ReadTraffic(std::FILE* log, Traffic& traffic) {
    std::rewind(log);
    char line[16384];
    std::vector<uint8_t> bytes;
    bytes.reserve(4096);
    while (std::fgets(line, sizeof line, log) != nullptr) {
        const bool sent = std::strncmp(line, "sent:", 5) == 0;
        if (!sent && std::strncmp(line, "recv:", 5) != 0) continue;
        bytes.clear();
        std::istringstream in(line + 5);
        unsigned value = 0;
        while (in >> std::hex >> value) bytes.push_back(static_cast<uint8_t>(value));
        if (bytes.empty() || bytes[0] != 0xF0) continue;
        if (sent)
            traffic.message(bytes.data(), bytes.size());
        else
            traffic.reply(bytes.size());
    }
}

Result RunUpdaterRaw(const LinkModel& link, size_t imageBytes) {
    Result result{"orva-updater, standard, raw MIDI", &link, imageBytes, false, 0, 0, 0, 0};
    const std::string folder = MakeFolder();
    WriteFile(folder + "/orva.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>VID</key><string>0x1F3A</string><key>PIDs</key><array><dict>"
              "<key>PID</key><string>0x0001</string><key>Binfile</key><string>image.bin</string>"
              "<key>Version</key><string>1.0.4</string><key>TL8Protocol</key><false/>"
              "</dict></array></dict></plist>\n");
    const std::vector<uint8_t> image = PatternImage(imageBytes, 11);
    WriteFile(folder + "/image.bin", std::string(image.begin(), image.end()));
    const std::string root = folder + "/root";
    std::filesystem::create_directory(root);

    // The device: orva-device's loop on a thread of its own, stopped through a
    // pipe that carries one signal record.
    emu::DeviceOptions options;
    options.root = root;
    options.timing.eraseUs = kEraseUs;
    options.timing.flashWriteUs = gFlashWriteUs;
    int stopPipe[2] = {-1, -1};
    if (pipe(stopPipe) != 0) return result;
    emu::DeviceServer server(options, emu::Identity{});
    std::thread deviceThread([&] { server.run(stopPipe[0]); });
    // Laid out once its control device is there.
    const std::string control = root + "/dev/snd/controlC1";
    for (int i = 0; i < 5000 && !std::filesystem::exists(control); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    platform::SystemClock clock;
    platform::LoopQueue mainQueue;
    std::thread mainThread([&mainQueue] { mainQueue.run(); });
    platform::foundation::NotificationCenter notifications;
    QuietLog log;
    platform::foundation::Bundle bundle(folder);
    platform::drivers::InMemoryDriverRegistry drivers;
    Traffic traffic;
    std::FILE* wireFile = std::tmpfile();
    {
        auto raw =
            pm::rawmidi::RawMidiServices::create(pm::rawmidi::Roots{root + "/sys", root + "/dev/snd", root + "/proc"},
                                                 mainQueue, [](const std::string& line) {
                                                     if (gVerbose) std::printf("    %s\n", line.c_str());
                                                 });
        pm::WireLog wire(wireFile);
        pm::WireLogServices midi(*raw, wire);
        std::optional<update::ServicesScope> scope(
            std::in_place, platform::Platform{&clock, &mainQueue, &mainQueue, &midi, &notifications, &log, &bundle,
                                              &drivers});
        const auto previousOutput = update::SetStandardOutputWriter(Discard, nullptr);
        {
            auto delegate = std::make_shared<FinalOnly>();
            update::Updater updater;
            updater.setDelegate(delegate);
            updater.start();
            if (updater.findOrva() && updater.startMidiIOWithUniqueID()) {
                gClock = &clock;
                const uint64_t start = clock.nowUs();
                delegate->stage("start");
                const double device0 = ThreadCpuSeconds(deviceThread);
                const double process0 = CpuSeconds();
                if (updater.connect()) updater.upgrade();
                const uint64_t end = clock.nowUs();
                result.seconds = static_cast<double>(end - start) / 1e6;
                const double process = CpuSeconds() - process0;
                const double device = ThreadCpuSeconds(deviceThread) - device0;
                result.cpuShare = process / result.seconds;
                result.hostCpuShare = (process - device) / result.seconds;
                result.ok = delegate->final.load() == update::ORVA_SUCCESS && delegate->finals.load() == 1;
            } else {
                std::fprintf(stderr, "raw MIDI: the device under %s was not found\n", root.c_str());
            }
            updater.shutdown();
        }
        update::SetStandardOutputWriter(previousOutput.writer, previousOutput.context);
        scope.reset();
    }
    mainQueue.stop();
    mainThread.join();
    const signalfd_siginfo stop{};
    if (write(stopPipe[1], &stop, sizeof stop) != static_cast<ssize_t>(sizeof stop)) std::abort();
    deviceThread.join();
    close(stopPipe[0]);
    close(stopPipe[1]);

    // Nothing is sent before connect(): the log holds the update's traffic alone.
    ReadTraffic(wireFile, traffic);
    std::fclose(wireFile);
    std::FILE* f = std::fopen((folder + "/image.bin").c_str(), "rb");
    proto::StandardUploadPlan plan;
    proto::PlanStandardUpload(f, &plan);
    std::fclose(f);
    const uint64_t fixedUs = 3000 * 1000 + static_cast<uint64_t>(plan.checksumSteps) * 50'000;
    result.floorSeconds = static_cast<double>(traffic.exchangesFloorUs(link, &result.unpaired) + fixedUs) / 1e6;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}

// ---- The programmer ----------------------------------------------------------------------

// Boxes answered Yes or OK at once; the dialog is not drawn.
class AnswerYes final : public platform::win32ui::UserInterface {
public:
    using Answer = platform::win32ui::Answer;
    using Buttons = platform::win32ui::Buttons;
    Answer messageBox(const char*, const char*, Buttons buttons, platform::win32ui::Icon) override
    {
        return buttons == Buttons::YesNo ? Answer::Yes : Answer::Ok;
    }
    bool initCommonControls(uint32_t, uint32_t) override { return true; }
    size_t moduleFileName(char* buffer, size_t size) override
    {
        std::snprintf(buffer, size, "/tmp/Q5 Programmer.exe");
        return std::strlen(buffer);
    }
    int loadString(unsigned, char* buffer, int size) override
    {
        std::snprintf(buffer, static_cast<size_t>(size), "Q5 Programmer");
        return static_cast<int>(std::strlen(buffer));
    }
    platform::win32ui::Window createDialog(unsigned) override { return 1; }
    void destroyWindow(platform::win32ui::Window) override {}
    platform::win32ui::Window dialogItem(platform::win32ui::Window, int id) override
    {
        return static_cast<platform::win32ui::Window>(100 + id);
    }
    void setWindowText(platform::win32ui::Window, const char*) override {}
    void setProgressRange(platform::win32ui::Window, int, int, int) override {}
    void setProgressPos(platform::win32ui::Window, int, int) override {}
    void updateWindow(platform::win32ui::Window) override {}
    bool pumpOneMessage() override { return false; }
};

// The system's output ports as the programmer sees them, with the link in
// front of the device: a long message reaches the device, and is reported
// done, when its last byte has crossed the link.
class LinkedPorts final : public platform::winmm::WinMM {
public:
    using Result = platform::winmm::Result;
    using PortHandle = platform::winmm::PortHandle;
    using MidiHeader = platform::winmm::MidiHeader;

    LinkedPorts(platform::winmm::VirtualWinMM& inner, emu::EmulatedDevice& device, UpstreamLink& link,
                Traffic& traffic)
        : inner_(inner), device_(device), link_(link), splitter_(traffic)
    {
        link_.setDeliver(&LinkedPorts::arrive, this);
    }

    Result outLongMsg(PortHandle, MidiHeader* header) override
    {
        splitter_.feed(header->data, header->bufferLength);
        sent_.fetch_add(1);
        link_.send(header->data, header->bufferLength, reinterpret_cast<uintptr_t>(header));
        return platform::winmm::kOk;
    }
    uint32_t headerFlags(const MidiHeader* header) override
    {
        const uint32_t flags = inner_.headerFlags(header) & ~platform::winmm::kHeaderDone;
        return delivered_.load() == sent_.load() ? flags | platform::winmm::kHeaderDone : flags;
    }

    uint32_t outNumDevs() override { return inner_.outNumDevs(); }
    Result outDevCaps(uint32_t d, platform::winmm::PortCaps* c) override { return inner_.outDevCaps(d, c); }
    Result outOpen(PortHandle* p, uint32_t d) override { return inner_.outOpen(p, d); }
    Result outPrepareHeader(PortHandle p, MidiHeader* h) override { return inner_.outPrepareHeader(p, h); }
    Result outUnprepareHeader(PortHandle p, MidiHeader* h) override { return inner_.outUnprepareHeader(p, h); }
    Result outReset(PortHandle p) override { return inner_.outReset(p); }
    Result outClose(PortHandle p) override { return inner_.outClose(p); }
    uint32_t inNumDevs() override { return inner_.inNumDevs(); }
    Result inDevCaps(uint32_t d, platform::winmm::PortCaps* c) override { return inner_.inDevCaps(d, c); }
    Result inOpen(PortHandle* p, uint32_t d, platform::winmm::InputCallback cb, std::uintptr_t i) override
    {
        return inner_.inOpen(p, d, cb, i);
    }
    Result inPrepareHeader(PortHandle p, MidiHeader* h) override { return inner_.inPrepareHeader(p, h); }
    Result inUnprepareHeader(PortHandle p, MidiHeader* h) override { return inner_.inUnprepareHeader(p, h); }
    Result inAddBuffer(PortHandle p, MidiHeader* h) override { return inner_.inAddBuffer(p, h); }
    Result inStart(PortHandle p) override { return inner_.inStart(p); }
    Result inStop(PortHandle p) override { return inner_.inStop(p); }
    Result inReset(PortHandle p) override { return inner_.inReset(p); }
    Result inClose(PortHandle p) override { return inner_.inClose(p); }
    uint32_t tickCount() override { return inner_.tickCount(); }
    void sleep(uint32_t ms) override { inner_.sleep(ms); }

private:
    // The message has crossed the link: the device has it from atUs on.
    static void arrive(void* context, const uint8_t* bytes, size_t length, uintptr_t, uint64_t atUs)
    {
        auto* self = static_cast<LinkedPorts*>(context);
        self->device_.fromHostAt(bytes, length, atUs);
        self->delivered_.fetch_add(1);
    }
    platform::winmm::VirtualWinMM& inner_;
    emu::EmulatedDevice& device_;
    UpstreamLink& link_;
    MessageSplitter splitter_;
    std::atomic<uint64_t> sent_{0};
    std::atomic<uint64_t> delivered_{0};
};

// Replies on their way to the programmer's input port, counted.
struct WinReplyTap {
    platform::winmm::VirtualWinMM* ports;
    uint32_t inputPort;
    Traffic* traffic;
    static void toHost(void* context, const uint8_t* bytes, size_t length, uint64_t atUs)
    {
        auto* self = static_cast<WinReplyTap*>(context);
        self->traffic->reply(length);
        self->ports->sendToInput(self->inputPort, bytes, length, atUs);
    }
};

Result RunProgrammer(const LinkModel& link, size_t imageBytes)
{
    namespace pg = programmer;
    Result result{"Q5 Programmer, ProgramFirmware", &link, imageBytes, false, 0, 0, 0, 0};
    const std::string folder = MakeFolder();
    const std::vector<uint8_t> image = PatternImage(imageBytes, 12);
    const std::string imagePath = folder + "/OrvaQ5.bvu";
    WriteFile(imagePath, std::string(image.begin(), image.end()));

    platform::SystemClock clock;
    platform::ThreadTimeline timeline(clock);
    platform::ThreadTimeline deviceThread(clock);
    Traffic traffic;
    {
        emu::EmulatedDevice device(emu::Protocol::Standard, emu::Identity{}, clock);
        emu::Timing timing;
        timing.replyLatencyUs = link.latencyUs;
        timing.linkBytesPerSecond = link.bytesPerSecond;
        timing.eraseUs = kEraseUs;
        timing.flashWriteUs = gFlashWriteUs;
        device.setTiming(timing);
        device.setRecording(false);
        platform::winmm::VirtualWinMM inner(clock, timeline);
        emu::EmulatedWinMMDevice attached(inner, device);
        WinReplyTap tap{&inner, attached.inputPort(), &traffic};
        device.setHostSink(&WinReplyTap::toHost, &tap);
        UpstreamLink upstream(clock, deviceThread, link);
        LinkedPorts ports(inner, device, upstream, traffic);
        AnswerYes ui;
        std::optional<pg::ServicesScope> scope(std::in_place, pg::ProgrammerServices{&ports, &ui});
        pg::CopyText(pg::g_State.szTitle, sizeof pg::g_State.szTitle, "Orva:Q5 Firmware Update");
        pg::CopyText(pg::g_State.szPortName, sizeof pg::g_State.szPortName, "ORVA:Q5");
        pg::CopyText(pg::g_State.szImagePath, sizeof pg::g_State.szImagePath, imagePath.c_str());
        if (pg::OpenMidiOutput() && pg::OpenMidiInput()) {
            traffic.clear();
            const uint64_t start = clock.nowUs();
            CpuWindow cpu(deviceThread);
            const pg::ProgramResult r = pg::ProgramFirmware();
            const uint64_t end = clock.nowUs();
            result.seconds = static_cast<double>(end - start) / 1e6;
            cpu.end(result.seconds, &result.cpuShare, &result.hostCpuShare);
            result.ok = r == pg::PROGRAM_SUCCEEDED && device.checksumAccepted();
            pg::CloseMidiInput();
            pg::CloseMidiOutput();
        }
        scope.reset();
        deviceThread.stop();
        timeline.stop();
        device.setHostSink(nullptr, nullptr);

        std::FILE* f = std::fopen(imagePath.c_str(), "rb");
        proto::StandardUploadPlan plan;
        proto::PlanStandardUpload(f, &plan);
        std::fclose(f);
        const uint64_t fixedUs = 3000 * 1000 + static_cast<uint64_t>(plan.checksumSteps) * 50'000;
        result.floorSeconds = static_cast<double>(traffic.exchangesFloorUs(link, &result.unpaired) + fixedUs) / 1e6;
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    int repeat = 1;
    bool baseline = true;
    std::string only;
    std::string linkName;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
        } else if (a == "--link" && i + 1 < argc) {
            linkName = argv[++i];
        } else if (a == "--repeat" && i + 1 < argc) {
            repeat = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--flash-write-us" && i + 1 < argc) {
            gFlashWriteUs = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--no-baseline") {
            baseline = false;
        } else if (a == "--verbose") {
            gVerbose = true;
        } else if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (a == "--timer-slack-us" && i + 1 < argc) {
            // How late the kernel may end a sleep (default 50 us): every 1 ms
            // sleep of the sequences overshoots by about that much.
            const unsigned long slackNs = std::strtoul(argv[++i], nullptr, 10) * 1000;
            prctl(PR_SET_TIMERSLACK, slackNs == 0 ? 1 : slackNs, 0, 0, 0);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--verbose] [--only standard|raw|tl8|programmer] [--link none|usb|din] "
                         "[--repeat N] [--no-baseline] [--flash-write-us N] [--timer-slack-us N]\n",
                         argv[0]);
            return 2;
        }
    }
    const size_t standardFull = proto::kStandardImageSize;                     // 122880
    const size_t tl8Full = proto::kTl8AddressLimit + proto::kTl8BlockSize;      // 0x70040: 7169 blocks
    const size_t dinImage = 16 * 1024;
    const size_t quickImage = 8 * 1024;

    std::printf("whole updates on the system clock; device erase %.0f ms, flash write %.3f ms per block\n",
                kEraseUs / 1000.0, static_cast<double>(gFlashWriteUs) / 1000.0);
    int failures = 0;
    // Each configuration `repeat` times; with more than one, a last line gives
    // the medians (this machine's timers are noisy from one run to the next).
    auto run = [&](auto&& once) {
        std::vector<Result> results;
        for (int i = 0; i < repeat; ++i) {
            results.push_back(once());
            Print(results.back());
            failures += results.back().ok ? 0 : 1;
        }
        if (results.size() > 1) PrintMedians(results);
    };
    for (const LinkModel* link : {&kNoLatency, &kUsbFullSpeed, &kDin}) {
        const bool din = link == &kDin;
        if (!linkName.empty() && linkName != (link == &kNoLatency ? "none" : link == &kUsbFullSpeed ? "usb" : "din")) {
            continue;
        }
        const size_t standardSize = quick ? quickImage : din ? dinImage : standardFull;
        const size_t tl8Size = quick ? quickImage : din ? dinImage : tl8Full;
        if (only.empty() || only == "standard") {
            run([&] { return RunUpdater(emu::Protocol::Standard, *link, standardSize); });
        }
        if ((only.empty() || only == "raw") && link == &kNoLatency) {
            run([&] { return RunUpdaterRaw(*link, standardSize); });
        }
        if (only.empty() || only == "tl8") run([&] { return RunUpdater(emu::Protocol::TL8, *link, tl8Size); });
        if (only.empty() || only == "programmer") run([&] { return RunProgrammer(*link, standardSize); });
    }
    if (baseline) {
        std::printf("a thread doing nothing but 1 ms sleeps on the system clock for 3 s: cpu %.2f %%\n",
                    100.0 * PollingBaselineShare());
    }
    std::printf("peak resident memory of the process: %ld KiB\n", PeakResidentKiB());
    return failures == 0 ? 0 : 1;
}
