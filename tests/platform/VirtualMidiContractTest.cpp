// The Services contract run against the virtual backend, on simulated time.
#include "tests/platform/MidiServicesContract.h"

#include "platform/clock/SimClock.h"
#include "platform/dispatch/TimelineQueue.h"
#include "platform/midi/virtual/VirtualMidiServices.h"

#include <map>
#include <memory>

namespace orva::platform::midi::contract {
namespace {

// Runs the shared contract tests against VirtualMidiServices on a SimClock. Plugging in adds a
// described device with a recording peer, unplugging only marks it offline, and every wait runs
// simulated time until no task is pending.
class VirtualHarness {
public:
    Services& services() { return midi_; }

    Ref plugIn(const std::string& product, uint16_t vendorID, uint16_t productID) {
        VirtualMidiServices::DeviceInfo info;
        info.name = product;
        info.model = product;
        // Vendor ID in the high 16 bits and product ID in the low 16, so 0x1F3A and 0x0001 give
        // 0x1F3A0001; widening to uint32_t first keeps the shift out of int.
        info.usbVendorProduct = static_cast<int32_t>(uint32_t{vendorID} << 16 | productID);
        const Ref dev = midi_.addDevice(info);
        auto peer = std::make_unique<Peer>();
        midi_.attachPeer(dev, peer.get());
        peers_[dev] = std::move(peer);
        return dev;
    }
    // The device stays listed while offline, so replug brings back the same Ref.
    void unplug(Ref device) { midi_.setOffline(device, true); }
    void replug(Ref device) { midi_.setOffline(device, false); }
    void deviceSends(Ref device, const Bytes& bytes) {
        // Stamped with the present time, so the reply is due at once but reaches read procedures
        // only when the clock next runs.
        midi_.toHost(device, bytes.data(), bytes.size(), clock_.nowUs());
    }
    Bytes deviceReceived(Ref device, size_t atLeast) {
        // Runs every pending task first, so sends and transfers already started are finished
        // before the peer's bytes are read; EXPECT_GE records a shortfall but still returns the
        // bytes for the caller's own checks.
        clock_.runUntilIdle();
        const Bytes& got = peers_.at(device)->received;
        EXPECT_GE(got.size(), atLeast);
        return got;
    }
    bool runUntil(const std::function<bool()>& done) {
        clock_.runUntilIdle();
        return done();
    }

private:
    struct Peer final : VirtualMidiServices::Peer {
        Bytes received;
        void fromHost(const uint8_t* bytes, size_t length) override {
            received.insert(received.end(), bytes, bytes + length);
        }
        // 320 µs per byte, so a 10-byte message takes 3200 µs of simulated time.
        uint64_t transferUs(size_t length) const override { return 320 * length; }
    };

    // Declared first because mainQueue_ and midi_ take it in their initializers, and members are
    // built in declaration order; the one SimClock serves both as clock and as timeline.
    SimClock clock_;
    TimelineQueue mainQueue_{clock_, clock_};
    std::map<Ref, std::unique_ptr<Peer>> peers_;  // outlive the services
    VirtualMidiServices midi_{clock_, clock_, mainQueue_};
};

// Registers every test of the typed contract suite for this harness under the prefix Virtual.
INSTANTIATE_TYPED_TEST_SUITE_P(Virtual, MidiServicesContract, VirtualHarness);

}  // namespace
}  // namespace orva::platform::midi::contract
