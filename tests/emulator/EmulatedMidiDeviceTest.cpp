// The emulated device seen through the virtual MIDI services, as the updater
// sees it: a device in the list with its identity, a source feeding an input
// port, a destination taking SysEx and packets, and an offline property that
// follows the device's reset.
#include "emulator/EmulatedMidiDevice.h"

#include "Common/Update/protocol/Protocol.h"
#include "platform/clock/SimClock.h"
#include "platform/dispatch/LoopQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace orva::emu;
namespace midi = orva::platform::midi;
namespace pr = orva::protocol;

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a standard frame in a buffer of kStandardFrameMax bytes, then shrinks it to the length
// BuildStandardFrame returns. Empty data is passed as nullptr with size 0 rather than as a pointer
// into an empty vector.
Bytes Frame(uint8_t command, uint32_t address, const Bytes& data = {}) {
    Bytes out(pr::kStandardFrameMax);
    out.resize(pr::BuildStandardFrame(command, address, data.empty() ? nullptr : data.data(), data.size(), out.data(),
                                      out.size()));
    return out;
}

// One packet read on the input port, stamped with the simulated time of its delivery, so reply
// timing can be checked to the microsecond.
struct Arrival {
    Bytes bytes;
    uint64_t atUs;
};

class MidiAttachment : public ::testing::Test {
protected:
    // These identity values are what the first test reads back as properties. The device is built
    // before the attachment because the attachment is given a reference to it.
    MidiAttachment() {
        identity.vendorID = 0x1F3A;
        identity.productID = 0x0042;
        identity.name = "Orva Q7";
        identity.model = "Q7";
        identity.uniqueID = 0x13572468;
        device = std::make_unique<EmulatedDevice>(Protocol::Standard, identity, clock);
        attachment = std::make_unique<EmulatedMidiDevice>(services, clock, *device);
    }

    // Long enough for any command and its reply to cross a 3125-byte/s link,
    // short of the 200 ms a reset takes to go offline.
    static constexpr uint64_t kExchangeUs = 190'000;

    // A client with an input port on the device's source and an output port.
    void openPorts() {
        // Order matters: the input port can only connect to the source once the client exists. The
        // destination ref is taken from the same entity 0, so sends and replies use one entity.
        ASSERT_EQ(services.clientCreate("test", &MidiAttachment::onNotify, this, &client), midi::kOk);
        const midi::Ref entity = services.entity(attachment->ref(), 0);
        ASSERT_EQ(services.inputPortCreate(client, "in", &MidiAttachment::onRead, this, &in), midi::kOk);
        ASSERT_EQ(services.portConnectSource(in, services.source(entity, 0), nullptr), midi::kOk);
        ASSERT_EQ(services.outputPortCreate(client, "out", &out), midi::kOk);
        destination = services.destination(entity, 0);
    }

    // Advances the clock by kExchangeUs so the send finishes and any reply arrives before this
    // returns. After that, completion of the request is expected.
    void sendSysex(const Bytes& message) {
        midi::SysexSendRequest request;
        request.destination = destination;
        request.data = message.data();
        request.bytesToSend = static_cast<uint32_t>(message.size());
        ASSERT_EQ(services.sendSysex(&request), midi::kOk);
        clock.advanceTo(clock.nowUs() + kExchangeUs);
        EXPECT_TRUE(request.complete.load());
    }

    // The message in packets of at most 250 bytes, as plain MIDI.
    void sendPackets(const Bytes& message) {
        // The packet list is laid out in this 2048-byte buffer. Both init and each add are
        // asserted, so a message that does not fit fails the test instead of going out cut short.
        std::vector<uint8_t> buffer(2048);
        midi::PacketList list;
        ASSERT_TRUE(list.init(buffer.data(), buffer.size()));
        // Slices the message into packets of 250 bytes and a remainder; a 300-byte message goes
        // out as 250 then 50.
        for (size_t at = 0; at < message.size(); at += 250) {
            ASSERT_TRUE(list.add(0, message.data() + at, std::min<size_t>(250, message.size() - at)));
        }
        ASSERT_EQ(services.send(out, destination, list), midi::kOk);
        clock.advanceTo(clock.nowUs() + kExchangeUs);
    }

    // Joins every arrival in order and clears them, so a reply spread over several packets
    // compares as one message.
    Bytes take() {
        Bytes all;
        for (const Arrival& a : arrivals) all.insert(all.end(), a.bytes.begin(), a.bytes.end());
        arrivals.clear();
        return all;
    }

    // Starts at -1 so a failed read shows as neither online (0) nor offline (1).
    int32_t offlineProperty() {
        int32_t value = -1;
        EXPECT_EQ(services.getIntegerProperty(attachment->ref(), midi::kPropertyOffline, &value), midi::kOk);
        return value;
    }

    // Each packet in the list becomes its own Arrival, timed with the simulated clock at the
    // moment of delivery.
    static void onRead(const midi::PacketList& packets, void* refCon, void*) {
        auto* self = static_cast<MidiAttachment*>(refCon);
        packets.forEach([self](const midi::Packet& p) {
            self->arrivals.push_back({Bytes(p.data, p.data + p.length), self->clock.nowUs()});
        });
    }
    // Counts only changes of the offline property; other notifications are ignored. The test
    // drains the notifications queue before it reads the count.
    static void onNotify(const midi::Notification& n, void* refCon) {
        auto* self = static_cast<MidiAttachment*>(refCon);
        if (n.messageID == midi::kMsgPropertyChanged && std::string(n.propertyName) == midi::kPropertyOffline) {
            ++self->offlineNotifications;
        }
    }

    orva::platform::SimClock clock;
    orva::platform::LoopQueue notifications;
    // Declared after clock and notifications, so both exist before the services are constructed
    // with them.
    midi::VirtualMidiServices services{clock, clock, notifications};
    Identity identity;
    std::unique_ptr<EmulatedDevice> device;
    // Declared after device, so it is destroyed first and never outlives the device it refers to.
    std::unique_ptr<EmulatedMidiDevice> attachment;
    // Zero until openPorts fills them in.
    midi::Ref client = 0, in = 0, out = 0, destination = 0;
    std::vector<Arrival> arrivals;
    int offlineNotifications = 0;
};

}  // namespace

TEST_F(MidiAttachment, AppearsWithTheDevicesIdentity) {
    ASSERT_EQ(services.numberOfDevices(), 1u);
    const midi::Ref ref = services.device(0);
    EXPECT_EQ(ref, attachment->ref());
    int32_t value = 0;
    ASSERT_EQ(services.getIntegerProperty(ref, midi::kPropertyUSBVendorProduct, &value), midi::kOk);
    // Vendor 0x1F3A and product 0x0042 come back packed into one integer, vendor in the high 16
    // bits.
    EXPECT_EQ(value, 0x1F3A0042);
    ASSERT_EQ(services.getIntegerProperty(ref, midi::kPropertyUniqueID, &value), midi::kOk);
    EXPECT_EQ(value, 0x13572468);
    EXPECT_EQ(offlineProperty(), 0);
    std::string text;
    ASSERT_EQ(services.getStringProperty(ref, midi::kPropertyModel, &text), midi::kOk);
    EXPECT_EQ(text, "Q7");
    ASSERT_EQ(services.getStringProperty(ref, midi::kPropertyName, &text), midi::kOk);
    EXPECT_EQ(text, "Orva Q7");
    ASSERT_EQ(services.numberOfEntities(ref), 1u);
    const midi::Ref entity = services.entity(ref, 0);
    EXPECT_EQ(services.numberOfSources(entity), 1u);
    EXPECT_EQ(services.numberOfDestinations(entity), 1u);
}

TEST_F(MidiAttachment, UpdateExchangeThroughThePorts) {
    Timing timing;
    timing.replyLatencyUs = 1000;
    timing.linkBytesPerSecond = 3125;  // 320 us a byte
    device->setTiming(timing);
    openPorts();

    // The SysEx send completes after its own transfer; the reply comes back at
    // the device's time on the input port.
    const uint64_t sentAt = clock.nowUs();
    sendSysex(Frame(pr::CMD_BOOTLOADER, 0));
    ASSERT_EQ(arrivals.size(), 1u);
    // 1000 us reply latency plus 16 bytes at 320 us each (5120 us), so the reply lands 6120 us
    // after the send.
    EXPECT_EQ(arrivals[0].atUs, sentAt + 1000 + 16 * 320);
    EXPECT_EQ(take(), Frame(pr::CMD_BOOTLOADER, 0));

    const Bytes block(256, 0xA5);
    sendPackets(Frame(pr::CMD_WRITE, 0x100, block));
    // A write is acknowledged by a CMD_WRITE frame at address 0 carrying no data.
    EXPECT_EQ(take(), Frame(pr::CMD_WRITE, 0));
    sendPackets(Frame(pr::CMD_READ, 0x100));
    const Bytes read = take();
    // The read-back is checked with StandardReplyMatches against the 256 bytes written, not
    // compared byte for byte.
    EXPECT_TRUE(pr::StandardReplyMatches(read.data(), read.size(), block.data(), block.size()));
    // Three messages are recorded: the bootloader command, the write and the read.
    EXPECT_EQ(device->received().size(), 3u);

    // Reset: offline after 200 ms, online after 2 s, each a property change.
    notifications.drain();
    // Earlier notifications are drained first and the counter is zeroed, so only the reset's two
    // changes are counted.
    offlineNotifications = 0;
    const uint64_t resetAt = clock.nowUs();
    const Bytes reset = Frame(pr::CMD_RESET, 0);
    midi::SysexSendRequest resetRequest;
    resetRequest.destination = destination;
    resetRequest.data = reset.data();
    resetRequest.bytesToSend = static_cast<uint32_t>(reset.size());
    ASSERT_EQ(services.sendSysex(&resetRequest), midi::kOk);
    // One microsecond short of 200 ms, the device is still online and nothing has come back for
    // the reset.
    clock.advanceTo(resetAt + 199'999);
    EXPECT_EQ(offlineProperty(), 0);
    EXPECT_TRUE(arrivals.empty());
    clock.advanceTo(resetAt + 200'000);
    EXPECT_EQ(offlineProperty(), 1);
    midi::SysexSendRequest request;
    const Bytes boot = Frame(pr::CMD_BOOTLOADER, 0);
    request.destination = destination;
    request.data = boot.data();
    request.bytesToSend = static_cast<uint32_t>(boot.size());
    // While offline, sends to the destination are refused with kErrNotPermitted.
    EXPECT_EQ(services.sendSysex(&request), midi::kErrNotPermitted);
    clock.advanceTo(resetAt + 2'000'000);
    EXPECT_EQ(offlineProperty(), 0);
    notifications.drain();
    EXPECT_EQ(offlineNotifications, 2);

    // Back in its application: it answers the bootloader command again.
    sendSysex(boot);
    EXPECT_EQ(take(), Frame(pr::CMD_BOOTLOADER, 0));
}

TEST_F(MidiAttachment, GoingAwayWithdrawsTheDeviceAndItsPendingChanges) {
    openPorts();
    sendSysex(Frame(pr::CMD_BOOTLOADER, 0));
    take();
    midi::SysexSendRequest request;
    const Bytes reset = Frame(pr::CMD_RESET, 0);
    request.destination = destination;
    request.data = reset.data();
    request.bytesToSend = static_cast<uint32_t>(reset.size());
    ASSERT_EQ(services.sendSysex(&request), midi::kOk);
    const size_t pending = clock.pendingTasks();
    ASSERT_GE(pending, 2u);  // offline and online again, and whatever the send left

    attachment.reset();
    EXPECT_EQ(services.numberOfDevices(), 0u);
    // Destroying the attachment removes exactly two scheduled tasks from the clock and leaves
    // whatever the send left.
    EXPECT_EQ(clock.pendingTasks(), pending - 2);
    clock.runUntilIdle();

    // The device itself no longer talks to the services.
    const Bytes boot = Frame(pr::CMD_BOOTLOADER, 0);
    // With the attachment gone, a power cycle and a bootloader command still switch the device
    // into its bootloader. Yet nothing arrives on the port and the services count no dropped
    // message, so the device's output no longer reaches them.
    device->powerCycle();
    device->fromHost(boot.data(), boot.size());
    clock.runUntilIdle();
    EXPECT_TRUE(arrivals.empty());
    EXPECT_EQ(services.droppedToHostMessages(), 0u);
    EXPECT_TRUE(device->inBootloader());
}
