/*
 * Assembles the emulated device from its parts and forwards the public calls to them. Host bytes
 * go to the intake, which hands over whole messages. Each message is dropped while the device is
 * deaf; otherwise the fault plan counts it, the record keeps it, and, if the bootloader accepts
 * it, it is counted by code, obeyed and answered through the link. Resets and power cycles leave
 * the bootloader and schedule presence changes.
 */
#include "emulator/EmulatedDevice.h"

#include "emulator/Bootloader.h"
#include "emulator/DeviceState.h"
#include "emulator/Faults.h"
#include "emulator/LinkModel.h"
#include "emulator/MessageIntake.h"
#include "emulator/MessageRecord.h"
#include "emulator/Presence.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace orva::emu {

namespace {

// Messages the record holds from construction without allocating on the per-message path.
constexpr size_t kDefaultRecordStandard = 2048;
constexpr size_t kDefaultRecordTl8 = 8192;

}  // namespace

// The device put together from its parts: a message from the intake is
// recorded, counted by the fault plan, obeyed by the bootloader of its protocol
// and answered through the link.
struct EmulatedDevice::Impl {
    // state is declared before bootloader and link, so it is built before they are given it;
    // declaring it after them would hand them an unbuilt object.
    Impl(Protocol p, Identity id, platform::Clock& c)
        : clock(c), state(p, std::move(id)), bootloader(detail::MakeBootloader(state)),
          intake(detail::LargestCommand(p)), record(detail::LargestCommand(p)), link(state.timing) {
        record.reserve(p == Protocol::Standard ? kDefaultRecordStandard : kDefaultRecordTl8);
    }

    // Every whole message completed within this piece gets the piece's arrival time, so a split
    // message is stamped when its last piece came.
    void fromHost(const uint8_t* bytes, size_t length, uint64_t arrivedAtUs) {
        intake.feed(bytes, length, [&](const uint8_t* message, size_t n) { take(message, n, arrivedAtUs); });
    }

    void take(const uint8_t* message, size_t length, uint64_t nowUs) {
        // While deaf, a message is neither recorded nor counted by the fault plan.
        if (presence.deafAt(nowUs)) return;
        // takeMessage runs for every heard message, bad frames included, so the silent count
        // covers all messages, while the occurrence rules below see only well-formed codes.
        const bool obeying = faults.takeMessage();
        record.add(nowUs, message, length);
        const int code = bootloader->accept(message, length);
        if (code >= 0) {
            faults.count(static_cast<uint8_t>(code));
            if (obeying) answer(nowUs, static_cast<uint8_t>(code), bootloader->obey(faults, reply));
        }
        // Offline begins only after the last queued reply has reached the host: for example, now
        // at 10 ms with a reply arriving at 12 ms gives offline at 12 ms.
        if (faults.disappearsNow()) presence.disappear(std::max(nowUs, link.lastArrivalUs()));
    }

    void answer(uint64_t nowUs, uint8_t code, const detail::Answer& a) {
        // The reset runs before the withholding check, so a reset whose reply is withheld still
        // restarts the device.
        if (a.reset) reset(nowUs);
        if (a.length == 0) return;
        if (faults.withholdsReply(code)) return;
        link.send(nowUs, a, reply, faults);
    }

    // A reset counts, leaves the bootloader, clears the protocol's state, and has presence
    // schedule offline and online from the timing, or offline for good when the plan says so.
    void reset(uint64_t nowUs) {
        ++state.resets;
        state.bootloader = false;
        bootloader->restart();
        presence.reset(nowUs, state.timing, faults.plan().neverComeBackOnline);
    }

    // The plan is cleared first so neverComeBackOnline cannot outlive the cycle; the intake drops
    // any partial message. Flash and the reset and checksum counters are kept.
    void powerCycle() {
        const uint64_t nowUs = clock.nowUs();
        faults.set(FaultPlan{});
        state.bootloader = false;
        bootloader->restart();
        intake.reset();
        presence.powerCycle(nowUs);
    }

    platform::Clock& clock;
    detail::DeviceState state;
    std::unique_ptr<detail::Bootloader> bootloader;
    detail::Faults faults;
    detail::MessageIntake intake;
    detail::MessageRecord record;
    detail::Presence presence;
    detail::LinkModel link;
    detail::ReplyBuffer reply{};
};

// ---------------------------------------------------------------------------

EmulatedDevice::EmulatedDevice(Protocol protocol, Identity identity, platform::Clock& clock)
    : impl_(std::make_unique<Impl>(protocol, std::move(identity), clock)) {}

EmulatedDevice::~EmulatedDevice() = default;

void EmulatedDevice::setHostSink(HostSink sink, void* context) { impl_->link.setSink(sink, context); }

void EmulatedDevice::setPresenceSink(PresenceSink sink, void* context) { impl_->presence.setSink(sink, context); }

void EmulatedDevice::setTiming(const Timing& timing) { impl_->state.timing = timing; }

void EmulatedDevice::setFaults(const FaultPlan& faults) { impl_->faults.set(faults); }

void EmulatedDevice::fromHost(const uint8_t* bytes, size_t length) {
    if (bytes == nullptr) return;
    impl_->fromHost(bytes, length, impl_->clock.nowUs());
}

void EmulatedDevice::fromHostAt(const uint8_t* bytes, size_t length, uint64_t arrivedAtUs) {
    if (bytes == nullptr) return;
    impl_->fromHost(bytes, length, arrivedAtUs);
}

uint64_t EmulatedDevice::transferUs(size_t length) const { return impl_->link.transferUs(length); }

Protocol EmulatedDevice::protocol() const { return impl_->state.protocol; }
const Identity& EmulatedDevice::identity() const { return impl_->state.identity; }
const std::vector<uint8_t>& EmulatedDevice::flash() const { return impl_->state.flash; }

void EmulatedDevice::fillFlash(uint8_t value) {
    std::fill(impl_->state.flash.begin(), impl_->state.flash.end(), value);
}

bool EmulatedDevice::inBootloader() const { return impl_->state.bootloader; }
// Presence is judged at the clock's current time.
bool EmulatedDevice::offline() const { return impl_->presence.offlineAt(impl_->clock.nowUs()); }
bool EmulatedDevice::checksumAccepted() const { return impl_->state.checksumMatched; }
uint32_t EmulatedDevice::checksumsReceived() const { return impl_->state.checksums; }
uint32_t EmulatedDevice::resetsReceived() const { return impl_->state.resets; }
const std::vector<EmulatedDevice::Received>& EmulatedDevice::received() const { return impl_->record.messages(); }
void EmulatedDevice::clearReceived() { impl_->record.clear(); }
void EmulatedDevice::reserveRecord(size_t messages) { impl_->record.reserve(messages); }
void EmulatedDevice::setRecording(bool on) { impl_->record.setOn(on); }
void EmulatedDevice::powerCycle() { impl_->powerCycle(); }

}  // namespace orva::emu
