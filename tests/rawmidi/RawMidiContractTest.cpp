// The Services contract run against the raw MIDI backend on real time: each
// device is a pseudo-terminal behind a sound card laid out as the kernel lays
// it out (sysfs, device node, proc) under a scratch root.
#include "tests/platform/MidiServicesContract.h"
#include "tests/rawmidi/PtyDevice.h"

#include "emulator/orva-device/SoundCardTree.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/midi/rawmidi/RawMidiServices.h"
#include "tests/support/SimWorld.h"
#include "tests/support/WaitUntil.h"

#include <chrono>
#include <map>
#include <memory>

namespace orva::platform::midi::contract {
namespace {

using rawmidi::RawMidiServices;
using rawmidi::Roots;

// Harness for the typed contract suite. It owns a scratch folder, a LoopQueue and one
// RawMidiServices rooted at sys, dev/snd and proc in that folder, and it turns plug, unplug and
// replug into sound-card trees backed by pseudo-terminals.
class RawHarness {
public:
    RawHarness() {
        // Error messages are dropped. Work the services post to queue_ runs only when runUntil
        // drains it.
        midi_ = RawMidiServices::create(Roots{folder_.file("sys"), folder_.file("dev/snd"), folder_.file("proc")},
                                        queue_, [](const std::string&) {});
    }
    // Destroys the services before any member goes, while queue_, the pseudo-terminals and the
    // folder still exist.
    ~RawHarness() { midi_.reset(); }

    Services& services() { return *midi_; }

    Ref plugIn(const std::string& product, uint16_t vendorID, uint16_t productID) {
        Plugged p;
        p.pty = std::make_unique<test::PtyDevice>();
        EXPECT_TRUE(p.pty->ok());
        p.tree.root = folder_.path();
        p.tree.usb = emu::UsbDeviceEntry{
            1, std::to_string(nextPort_++), vendorID, productID, std::nullopt, product, std::nullopt};
        p.tree.card = nextCard_++;
        p.tree.shortName = product;
        p.tree.nodeTargets = {p.pty->nodeTarget()};
        EXPECT_EQ(emu::LayOut(p.tree), "");
        // Vendor in the high 16 bits, product in the low: 0x1F3A and 0x0001 give 0x1F3A0001, the
        // form kPropertyUSBVendorProduct is compared in.
        const int32_t vidPid = static_cast<int32_t>(uint32_t{vendorID} << 16 | productID);
        Ref found = 0;
        // The loop keeps the last match, so among devices with the same IDs the highest index
        // wins. If none appears, found stays 0 and the device is stored under Ref 0.
        EXPECT_TRUE(runUntil([&] {
            for (size_t i = 0; i < midi_->numberOfDevices(); ++i) {
                int32_t v = 0;
                if (midi_->getIntegerProperty(midi_->device(i), kPropertyUSBVendorProduct, &v) == kOk && v == vidPid) {
                    found = midi_->device(i);
                }
            }
            return found != 0;
        }));
        plugged_[found] = std::move(p);
        return found;
    }
    void unplug(Ref device) {
        Plugged& p = plugged_.at(device);
        emu::Remove(p.tree, true);
        p.pty->unplug();
        EXPECT_TRUE(runUntil([&] { return offline(device) == 1; }));
    }
    // The Ref and tree stay the same while the pty and card number are new, so the wait passes
    // only if the backend brings the old device back online.
    void replug(Ref device) {
        Plugged& p = plugged_.at(device);
        p.pty = std::make_unique<test::PtyDevice>();
        p.tree.card = nextCard_++;  // the kernel rarely gives the same number back
        p.tree.cardId.clear();
        p.tree.nodeTargets = {p.pty->nodeTarget()};
        EXPECT_EQ(emu::LayOut(p.tree), "");
        EXPECT_TRUE(runUntil([&] { return offline(device) == 0; }));
    }
    void deviceSends(Ref device, const Bytes& bytes) { plugged_.at(device).pty->send(bytes); }
    Bytes deviceReceived(Ref device, size_t atLeast) { return plugged_.at(device).pty->received(atLeast); }
    // Drains queue_ before each check, so callbacks the services queued run on this thread between
    // checks.
    bool runUntil(const std::function<bool()>& done) {
        return orva::test::WaitUntil([&] {
            queue_.drain();
            return done();
        });
    }

private:
    // Returns -1 when getIntegerProperty leaves v unwritten.
    int32_t offline(Ref device) {
        int32_t v = -1;
        midi_->getIntegerProperty(device, kPropertyOffline, &v);
        return v;
    }

    struct Plugged {
        emu::SoundCardTree tree;
        std::unique_ptr<test::PtyDevice> pty;
    };

    test::TempFolder folder_;
    LoopQueue queue_;
    std::map<Ref, Plugged> plugged_;
    std::unique_ptr<RawMidiServices> midi_;
    // Card and port numbers count up from 1 and are never reused within one harness.
    int nextCard_ = 1;
    int nextPort_ = 1;
};

INSTANTIATE_TYPED_TEST_SUITE_P(RawMidi, MidiServicesContract, RawHarness);

}  // namespace
}  // namespace orva::platform::midi::contract
