/*
 * Shared machinery for the whole-update benches. Host bytes pass through MessageSplitter into
 * Traffic and, in parallel, into UpstreamLink. UpstreamLink keeps copies in a ring and posts each
 * one for delivery on a timeline at its arrival time. Device replies are recorded by length. After
 * a run, exchangesFloorUs pairs each answered message with the next reply in order, rounds each
 * exchange up to whole 1 ms polls and adds the fixed sleeps. EngineHost provides the updater's
 * platform with a loop thread as its main queue, FinalOnly follows the engine's progress, and the
 * remaining helpers build bundles, handle files and print results.
 */
#include "bench/WholeUpdateSupport.h"

#include "Common/Update/UpdaterReboot.h"
#include "Common/Update/protocol/Protocol.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/PatternImages.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace orva::bench {

namespace proto = protocol;

// Per-block flash write time; --flash-write-us replaces it before any run.
uint64_t gFlashWriteUs = 1'000;
bool gVerbose = false;

emu::Timing DeviceTiming(const LinkModel& link) {
    emu::Timing timing;
    // The device's reply latency and return speed come from the link; erase, flash write and reset
    // times are shared by all links.
    timing.replyLatencyUs = link.latencyUs;
    timing.linkBytesPerSecond = link.bytesPerSecond;
    timing.eraseUs = kEraseUs;
    timing.flashWriteUs = gFlashWriteUs;
    timing.onlineAfterResetUs = kOnlineAfterResetUs;
    return timing;
}

// ---- Traffic and floor ----------------------------------------------------------------

Traffic::Traffic(bool tl8) : tl8_(tl8) {
    // Reserved up front so that recording during a run does not reallocate while holding the lock.
    messages_.reserve(32768);
    replies_.reserve(32768);
}

void Traffic::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.clear();
    replies_.clear();
}

void Traffic::message(const uint8_t* bytes, size_t length) {
    uint8_t code = 0;
    // The command code is the first decoded byte for TL8 and byte 2 for standard frames; a message
    // too short to have one records code 0.
    if (tl8_) {
        uint8_t payload[proto::kTl8MaxDecoded];
        if (proto::DecodeSysexTL8(bytes, length, payload) >= 1) code = payload[0];
    } else if (length > 2) {
        code = bytes[2];
    }
    // Only a reset goes unanswered; every other code, including 0, expects one reply.
    const bool answered = tl8_ ? code != proto::CMDRESET : code != proto::CMD_RESET;
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({static_cast<uint32_t>(length), code, answered});
}

void Traffic::reply(size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(static_cast<uint32_t>(length));
}

uint64_t Traffic::deviceTimeUs(const Message& m) const {
    // Erase and write keep the device busy for their modelled time; every other command costs
    // nothing on the device side.
    if (tl8_) return m.code == proto::CMDERASE ? kEraseUs : m.code == proto::CMDWRITE ? gFlashWriteUs : 0;
    return m.code == proto::CMD_ERASE ? kEraseUs : m.code == proto::CMD_WRITE ? gFlashWriteUs : 0;
}

// Example: up 300 µs, latency 0, write 1000 µs and down 200 µs make a chain of 1500 µs, which
// rounds up to 2 polls, or 2000 µs. A chain of 0 still counts one poll, and an unanswered message
// adds only its upload time.
uint64_t Traffic::exchangesFloorUs(const LinkModel& link, size_t* unpaired) {
    constexpr uint64_t kPollUs = 1000;
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t total = 0;
    size_t r = 0;
    for (const Message& m : messages_) {
        const uint64_t up = emu::TransferUs(link.bytesPerSecond, m.length);
        if (!m.answered) {
            total += up;
            continue;
        }
        // Replies are paired with answered messages in order; one with no reply left counts 0 for
        // its return trip.
        const uint64_t down = r < replies_.size() ? emu::TransferUs(link.bytesPerSecond, replies_[r]) : 0;
        ++r;
        // Sends and waits poll in 1 ms sleeps, so with perfect timers an
        // exchange lasts a whole number of polls: at least one, and no less
        // than its time on the wire and in the device. (The reply may already
        // be there at the wait's first look when the send polled for its
        // completion, so the poll does not come on top of that time.)
        const uint64_t chain = up + link.latencyUs + deviceTimeUs(m) + down;
        total += std::max<uint64_t>(1, (chain + kPollUs - 1) / kPollUs) * kPollUs;
    }
    *unpaired = r > replies_.size() ? r - replies_.size() : replies_.size() - r;
    return total;
}

uint64_t StandardFixedDelaysUs(const std::string& imagePath, uint32_t fillSleepMs, int resetWaitSteps) {
    std::FILE* f = std::fopen(imagePath.c_str(), "rb");
    // A missing image gives no fixed delay.
    if (f == nullptr) return 0;
    proto::StandardUploadPlan plan;
    proto::PlanStandardUpload(f, &plan);
    std::fclose(f);
    // With, say, 3 reset steps, 10 checksum steps and a 5 ms fill sleep, this is 3000 + 50000 µs.
    return static_cast<uint64_t>(resetWaitSteps) * 1000 +
           static_cast<uint64_t>(plan.checksumSteps) * fillSleepMs * 1000;
}

uint64_t Tl8FixedDelaysUs() {
    const uint64_t finishingUs = static_cast<uint64_t>(update::Updater::kFinishingSteps) * 1000;
    const uint64_t pollUs = static_cast<uint64_t>(update::kRebootPollMs) * 1000;
    // The reset is sent before the finishing steps: the device comes back that
    // much sooner after the reboot wait begins; the wait polls at least once.
    const uint64_t afterFinishingUs = kOnlineAfterResetUs > finishingUs ? kOnlineAfterResetUs - finishingUs : 0;
    // With, say, the device back online 3000 ms after reset, 1000 ms of finishing steps and 100 ms
    // polls, the 2000 ms remaining take 20 polls, so the total is 3000 ms. Once the finishing
    // steps cover the whole wait, one poll is still counted.
    return finishingUs + std::max<uint64_t>(1, (afterFinishingUs + pollUs - 1) / pollUs) * pollUs;
}

// ---- The link between host and device -------------------------------------------------

UpstreamLink::UpstreamLink(platform::Clock& clock, platform::Timeline& timeline, const LinkModel& link)
    : clock_(clock), timeline_(timeline), link_(link) {}

// Cancels arrivals still queued for this link, so no callback reaches it after destruction.
UpstreamLink::~UpstreamLink() { timeline_.cancel(this); }

void UpstreamLink::setDeliver(Deliver deliver, void* context) {
    deliver_ = deliver;
    context_ = context;
}

uint64_t UpstreamLink::send(const uint8_t* bytes, size_t length, uintptr_t tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = clock_.nowUs();
    // Pieces queue behind each other: if the link is busy until t=5000 and a 1000 µs piece is sent
    // at t=4000, it arrives at 6000 and the link is then busy until 6000.
    const uint64_t arrive = std::max(now, freeAtUs_) + emu::TransferUs(link_.bytesPerSecond, length);
    freeAtUs_ = arrive;
    const size_t slot = head_ % kSlots;
    Piece& p = pieces_[slot];
    // A piece larger than a slot, or a ring already holding kSlots undelivered pieces, aborts the
    // run.
    if (length > sizeof p.bytes || head_ - tail_ >= kSlots) {
        std::fprintf(stderr, "link: piece of %zu bytes does not fit\n", length);
        std::abort();
    }
    std::memcpy(p.bytes, bytes, length);
    p.length = length;
    p.tag = tag;
    p.arriveUs = arrive;
    ++head_;
    // The timeline delivers the slot at its arrival time.
    timeline_.postAt(arrive, &UpstreamLink::arrived, this, slot);
    return arrive;
}

uint64_t UpstreamLink::busyForUs() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t now = clock_.nowUs();
    // Time until the link is idle, 0 when it already is.
    return freeAtUs_ > now ? freeAtUs_ - now : 0;
}

void UpstreamLink::arrived(void* context, uint64_t slot) {
    auto* self = static_cast<UpstreamLink*>(context);
    Piece& p = self->pieces_[slot];
    // deliver_ runs without the lock. tail_ moves only afterwards, so send cannot reuse this slot
    // while it is being delivered.
    self->deliver_(self->context_, p.bytes, p.length, p.tag, p.arriveUs);
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->tail_;
}

void MessageSplitter::feed(const uint8_t* bytes, size_t length) {
    // The decoder reassembles messages split across feeds; only complete SysEx messages reach the
    // Traffic.
    decoder_.feed(bytes, length, [this](const platform::midi::MidiMessage& m) {
        if (m.kind == platform::midi::MidiMessageKind::Sysex && m.whole()) traffic_.message(m.bytes, m.length);
    });
}

// ---- orva-updater's engine --------------------------------------------------------------

EngineHost::EngineHost(platform::Clock& clock, const std::string& folder)
    : clock_(clock), mainThread_([this] { mainQueue.run(); }), bundle_(folder) {}

platform::Platform EngineHost::platform(platform::midi::Services& midi) {
    // The one loop queue serves as both queue slots of the platform.
    return platform::Platform{&clock_, &mainQueue, &mainQueue, &midi, &notifications_, &log_, &bundle_, &drivers_};
}

void EngineHost::stopMainThread() {
    // A second call does nothing, since a joined thread is no longer joinable.
    if (!mainThread_.joinable()) return;
    mainQueue.stop();
    mainThread_.join();
}

void Discard(void*, const char*) {}

void FinalOnly::connectedVersion(const char*, const char*, update::OrvaResult r) {
    connect = r;
    stage("connected");
}

void FinalOnly::uploadMessage(const char* m) {
    // After the first "Firmware update..." message, repeats of exactly "Firmware update in
    // progress..." (30 characters) are dropped.
    if (std::strncmp(m, "Firmware update in progress...", 30) == 0 && m[30] == '\0' && seenUpload_) return;
    seenUpload_ = seenUpload_ || std::strncmp(m, "Firmware update", 15) == 0;
    stage(m);
}

void FinalOnly::uploadFinished(const char* m, update::OrvaResult r) {
    stage(m);
    // finals counts every uploadFinished call, so a count above one shows the engine finished more
    // than once.
    final = r;
    ++finals;
}

void FinalOnly::stage(const char* what) const {
    // Stage lines carry the clock time in seconds and are printed only with --verbose.
    if (gVerbose) std::printf("    %10.3f s  %s\n", static_cast<double>(clock_.nowUs()) / 1e6, what);
}

std::string MakeUpdaterBundle(bool tl8, size_t imageBytes) {
    const std::string folder = MakeFolder();
    WriteFile(folder + "/orva.plist",
              std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>VID</key><string>0x1F3A</string><key>PIDs</key><array><dict>"
                          "<key>PID</key><string>0x0001</string><key>Binfile</key><string>image.bin</string>"
                          "<key>Version</key><string>1.0.4</string><key>TL8Protocol</key>") +
                  (tl8 ? "<true/>" : "<false/>") + "</dict></array></dict></plist>\n");
    // Seed 11 gives the updater's image; the plist names it as image.bin.
    const std::vector<uint8_t> image = emu::PatternImage(imageBytes, 11);
    WriteFile(folder + "/image.bin", std::string(image.begin(), image.end()));
    return folder;
}

// ---- Files ------------------------------------------------------------------------------

std::string MakeFolder() {
    char pattern[] = "/tmp/orva-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    // If mkdtemp fails, /tmp itself is returned.
    return made != nullptr ? made : "/tmp";
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void RemoveFolder(const std::string& folder) {
    std::error_code ignored;
    // The error_code overload reports failures in ignored instead of throwing.
    std::filesystem::remove_all(folder, ignored);
}

// ---- Results ----------------------------------------------------------------------------

void Print(const Result& r) {
    std::printf(
        "%-31s %-15s %6zu B  %-4s measured %8.3f s  floor %8.3f s  ratio %6.4f  cpu %5.2f %%  "
        "without device %5.2f %%%s\n",
        r.what.c_str(), r.link->name, r.imageBytes, r.ok ? "ok" : "FAIL", r.seconds, r.floorSeconds,
        r.floorSeconds > 0 ? r.seconds / r.floorSeconds : 0.0, 100.0 * r.cpuShare, 100.0 * r.hostCpuShare,
        r.unpaired ? "  (replies unpaired)" : "");
    std::fflush(stdout);
}

void PrintMedians(const std::vector<Result>& results) {
    auto median = [&](auto key) {
        std::vector<double> v;
        for (const Result& r : results) v.push_back(key(r));
        std::sort(v.begin(), v.end());
        // Median of the sorted values: the middle value for an odd count, the mean of the two
        // middle ones for an even count ({1,2,3,4} gives 2.5).
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    // Name, link and size are taken from the first result; every repeat of one configuration
    // shares them.
    const Result& r = results.front();
    std::printf(
        "%-31s %-15s %6zu B  median of %zu: measured %8.3f s  ratio %6.4f  cpu %5.2f %%  "
        "without device %5.2f %%\n",
        r.what.c_str(), r.link->name, r.imageBytes, results.size(), median([](const Result& x) { return x.seconds; }),
        median([](const Result& x) { return x.floorSeconds > 0 ? x.seconds / x.floorSeconds : 0.0; }),
        100.0 * median([](const Result& x) { return x.cpuShare; }),
        100.0 * median([](const Result& x) { return x.hostCpuShare; }));
    std::fflush(stdout);
}

}  // namespace orva::bench
