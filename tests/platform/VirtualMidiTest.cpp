/*
 * Checks VirtualMidiServices on simulated time: hand-described devices and their properties, the
 * device, entity and endpoint tree with its unique IDs, SysEx sends reaching a peer and completing
 * after its transfer time, timed replies to read procedures, the bounded pool for replies,
 * notifications through the main queue, teardown, and the wire-log decorator. The fixture's
 * SimClock drives both the main TimelineQueue and the services' timeline, so nothing queued runs
 * until a test calls sleepUs or runUntilIdle. RecordingPeer captures what the host hands to a
 * device and Reader captures what reaches an input port, so tests compare bytes and times exactly.
 */
#include "platform/clock/SimClock.h"
#include "platform/dispatch/TimelineQueue.h"
#include "platform/midi/stream/WireLog.h"
#include "platform/midi/virtual/VirtualMidiServices.h"
#include "platform/midi/wirelog/WireLogServices.h"
#include "tests/platform/NotificationRecorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

using namespace orva::platform;
using namespace orva::platform::midi;

namespace {

using Bytes = std::vector<uint8_t>;

// The far end of a device: records what the host sent, one entry per hand-over.
struct RecordingPeer final : VirtualMidiServices::Peer {
    // One entry per fromHost call, so the count shows hand-overs: a send and a SysEx send give
    // two.
    std::vector<Bytes> received;
    // Zero by default, making every transfer take no time; the SysEx test sets 320, so five bytes
    // take 1600 µs.
    uint64_t usPerByte = 0;
    void fromHost(const uint8_t* bytes, size_t length) override { received.emplace_back(bytes, bytes + length); }
    uint64_t transferUs(size_t length) const override { return usPerByte * length; }
    // Joins the hand-overs in order, for tests that only care about the bytes.
    Bytes all() const {
        Bytes out;
        for (const auto& r : received) out.insert(out.end(), r.begin(), r.end());
        return out;
    }
};

// What one read procedure call saw.
struct Delivery {
    // Read from the clock inside the call, so it records the simulated time of delivery.
    uint64_t atUs;
    std::vector<Bytes> packets;
    void* readRefCon;
    void* connRefCon;
};

// readRefCon must point at the Reader itself, since read casts it back, and clock must be set
// before any delivery.
struct Reader {
    Clock* clock = nullptr;
    std::vector<Delivery> deliveries;
    // Copies each packet's bytes into a Delivery so they can be checked after the call returns;
    // one Delivery per call keeps list boundaries visible.
    static void read(const PacketList& list, void* readRefCon, void* connRefCon) {
        auto* self = static_cast<Reader*>(readRefCon);
        Delivery d{self->clock->nowUs(), {}, readRefCon, connRefCon};
        list.forEach([&](const Packet& p) { d.packets.emplace_back(p.data, p.data + p.length); });
        self->deliveries.push_back(std::move(d));
    }
    // Flattens every packet of every delivery, ignoring how replies were split.
    Bytes all() const {
        Bytes out;
        for (const auto& d : deliveries) {
            for (const auto& p : d.packets) out.insert(out.end(), p.begin(), p.end());
        }
        return out;
    }
};

using orva::test::Notified;

// Consecutive bytes wrapping at 256: sequence(4, 0x10) is 10 11 12 13, and sequence(1300) wraps
// after FF back to 00.
Bytes sequence(size_t n, uint8_t start = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i);
    return b;
}

// Each test gets a fresh SimClock, main queue and services; the member order matters because each
// one is built from those above it.
class VirtualMidi : public ::testing::Test {
protected:
    SimClock clock;
    TimelineQueue mainQueue{clock, clock};
    VirtualMidiServices midi{clock, clock, mainQueue};

    // The model is derived from the name, so a test can tell the two properties apart.
    VirtualMidiServices::DeviceInfo info(const std::string& name, int32_t vidPid, int32_t uniqueID = 0) {
        VirtualMidiServices::DeviceInfo s;
        s.name = name;
        s.model = name + " model";
        s.usbVendorProduct = vidPid;
        s.uniqueID = uniqueID;
        return s;
    }
    // A default description gives one entity with one source and one destination, as the count in
    // EntitiesEndpointsAndUniqueIDs shows.
    Ref firstSource(Ref device) { return midi.source(midi.entity(device, 0), 0); }
    Ref firstDestination(Ref device) { return midi.destination(midi.entity(device, 0), 0); }
    // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions
    // returning void.
    Ref client() {
        Ref c = 0;
        EXPECT_EQ(midi.clientCreate("test", nullptr, nullptr, &c), kOk);
        return c;
    }
};

TEST_F(VirtualMidi, DeviceListAndProperties) {
    auto a = info("Orva Q5", 0x1F3A0001, 0x51A0C0DE);
    auto b = info("Other", 0x12340002);
    // Without USB identity, the vendor-product read on devB must fail; offline is set before
    // adding, so the device starts offline.
    b.hasUSBVendorProduct = false;
    b.offline = true;
    const Ref devA = midi.addDevice(a);
    const Ref devB = midi.addDevice(b);
    // What every backend lists (devices, identity, wrong kinds of property,
    // bad arguments) the contract suite checks on these services too; here,
    // what only devices described by hand have: the order they were added in,
    // a unique ID of their own choosing, a model apart from the name, no USB
    // identity, offline from the start.
    ASSERT_NE(devA, 0u);
    // device(i) indexes in the order devices were added.
    EXPECT_EQ(midi.device(0), devA);
    EXPECT_EQ(midi.device(1), devB);
    int32_t v = 0;
    std::string s;
    EXPECT_EQ(midi.getIntegerProperty(devA, kPropertyUniqueID, &v), kOk);
    EXPECT_EQ(v, 0x51A0C0DE);
    EXPECT_EQ(midi.getStringProperty(devA, kPropertyModel, &s), kOk);
    EXPECT_EQ(s, "Orva Q5 model");

    EXPECT_EQ(midi.getIntegerProperty(devB, kPropertyOffline, &v), kOk);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(midi.getIntegerProperty(devB, kPropertyUniqueID, &v), kOk);
    EXPECT_NE(v, 0);
    // A property the device does not have fails and leaves the output alone.
    v = 77;
    EXPECT_EQ(midi.getIntegerProperty(devB, kPropertyUSBVendorProduct, &v), kErrUnknownObject);
    EXPECT_EQ(v, 77);

    // failProperty hits one property of one object, and can be lifted.
    midi.failProperty(devA, kPropertyOffline, true);
    midi.failProperty(devA, kPropertyModel, true);
    EXPECT_EQ(midi.getIntegerProperty(devA, kPropertyOffline, &v), kErrUnknownObject);
    EXPECT_EQ(midi.getStringProperty(devA, kPropertyModel, &s), kErrUnknownObject);
    EXPECT_EQ(midi.getIntegerProperty(devA, kPropertyUSBVendorProduct, &v), kOk);
    EXPECT_EQ(midi.getIntegerProperty(devB, kPropertyOffline, &v), kOk);
    midi.failProperty(devA, kPropertyOffline, false);
    EXPECT_EQ(midi.getIntegerProperty(devA, kPropertyOffline, &v), kOk);

    // Offline devices stay in the list; setters change what is read.
    midi.setOffline(devA, true);
    EXPECT_EQ(midi.numberOfDevices(), 2u);
    EXPECT_EQ(midi.getIntegerProperty(devA, kPropertyOffline, &v), kOk);
    EXPECT_EQ(v, 1);
    // The final false sends no notification, as the quiet setter in the notification test shows.
    midi.setIntegerProperty(devA, kPropertyUSBVendorProduct, 0x1F3A0009, false);
    // Written while the model read is still made to fail; lifting the failure reveals the new
    // value, so failing reads do not block writes.
    midi.setStringProperty(devA, kPropertyModel, "Q5 mk2", false);
    EXPECT_EQ(midi.getIntegerProperty(devA, kPropertyUSBVendorProduct, &v), kOk);
    EXPECT_EQ(v, 0x1F3A0009);
    midi.failProperty(devA, kPropertyModel, false);
    EXPECT_EQ(midi.getStringProperty(devA, kPropertyModel, &s), kOk);
    EXPECT_EQ(s, "Q5 mk2");
}

TEST_F(VirtualMidi, EntitiesEndpointsAndUniqueIDs) {
    auto s = info("Multi", 0x00010002, 1234);
    s.entities = 2;
    s.sourcesPerEntity = 2;
    s.destinationsPerEntity = 3;
    const Ref dev = midi.addDevice(s);
    // Asks for 1234, already taken by dev; it must receive a different ID instead.
    const Ref twin = midi.addDevice(info("Twin", 0x00010002, 1234));  // asks for a taken ID
    // Built in a lambda so bare can stay const; zero entities is a valid description.
    const Ref bare = [&] {
        auto b = info("Bare", 0);
        b.entities = 0;
        return midi.addDevice(b);
    }();
    ASSERT_NE(dev, 0u);

    EXPECT_EQ(midi.numberOfEntities(dev), 2u);
    EXPECT_EQ(midi.numberOfEntities(bare), 0u);
    // Out-of-range entity indexes, and counts for an unknown Ref, give 0.
    EXPECT_EQ(midi.entity(bare, 0), 0u);
    EXPECT_EQ(midi.entity(dev, 2), 0u);
    EXPECT_EQ(midi.numberOfEntities(0xDEAD), 0u);

    // Every object of every device: a distinct Ref and a distinct unique ID, and
    // findByUniqueID leads back to it with its type.
    struct Obj {
        Ref ref;
        ObjectType type;
    };
    std::vector<Obj> objects{{dev, ObjectType::Device}, {twin, ObjectType::Device}, {bare, ObjectType::Device}};
    for (Ref d : {dev, twin}) {
        for (size_t e = 0; e < midi.numberOfEntities(d); ++e) {
            const Ref en = midi.entity(d, e);
            objects.push_back({en, ObjectType::Entity});
            EXPECT_EQ(midi.numberOfSources(en), d == dev ? 2u : 1u);
            EXPECT_EQ(midi.numberOfDestinations(en), d == dev ? 3u : 1u);
            for (size_t i = 0; i < midi.numberOfSources(en); ++i)
                objects.push_back({midi.source(en, i), ObjectType::Source});
            for (size_t i = 0; i < midi.numberOfDestinations(en); ++i) {
                objects.push_back({midi.destination(en, i), ObjectType::Destination});
            }
            // One past the last source or destination index gives 0.
            EXPECT_EQ(midi.source(en, midi.numberOfSources(en)), 0u);
            EXPECT_EQ(midi.destination(en, midi.numberOfDestinations(en)), 0u);
        }
    }
    // Three devices; dev adds 2 × (1 entity + 2 sources + 3 destinations) = 12; twin adds its
    // entity, source and destination; bare adds nothing more: 3 + 12 + 3 = 18.
    EXPECT_EQ(objects.size(), 3u + 2u * (1 + 2 + 3) + (1 + 1 + 1));
    std::set<Ref> refs;
    std::set<int32_t> ids;
    for (const auto& o : objects) {
        ASSERT_NE(o.ref, 0u);
        refs.insert(o.ref);
        int32_t id = 0;
        ASSERT_EQ(midi.getIntegerProperty(o.ref, kPropertyUniqueID, &id), kOk);
        ids.insert(id);
        Ref found = 0;
        ObjectType type = ObjectType::Other;
        EXPECT_EQ(midi.findByUniqueID(id, &found, &type), kOk);
        EXPECT_EQ(found, o.ref);
        EXPECT_EQ(type, o.type);
    }
    // Sets drop duplicates, so matching sizes prove every Ref and every unique ID is distinct.
    EXPECT_EQ(refs.size(), objects.size());
    EXPECT_EQ(ids.size(), objects.size());

    int32_t id = 0;
    midi.getIntegerProperty(dev, kPropertyUniqueID, &id);
    EXPECT_EQ(id, 1234);  // the first one keeps what it asked for
    midi.getIntegerProperty(twin, kPropertyUniqueID, &id);
    EXPECT_NE(id, 1234);

    // Specs out of bounds are refused.
    auto bad = info("Bad", 0);
    // Negative entity counts are refused while zero (bare) is accepted.
    bad.entities = -1;
    EXPECT_EQ(midi.addDevice(bad), 0u);
    bad.entities = 1;
    // One endpoint over kMaxEndpointsPerEntity is refused.
    bad.sourcesPerEntity = VirtualMidiServices::kMaxEndpointsPerEntity + 1;
    EXPECT_EQ(midi.addDevice(bad), 0u);
    // Refused descriptions add nothing: still dev, twin and bare.
    EXPECT_EQ(midi.numberOfDevices(), 3u);
}

TEST_F(VirtualMidi, SysexReachesThePeerAtOnceAndCompletesAfterItsTransferTime) {
    const Ref dev = midi.addDevice(info("Q5", 1));
    RecordingPeer peer;
    peer.usPerByte = 320;
    midi.attachPeer(dev, &peer);

    // Five bytes at 320 µs per byte give a 1600 µs transfer.
    static const Bytes msg{0xF0, 0x00, 0x20, 0x06, 0xF7};
    struct Done {
        int calls = 0;
        bool completeWhenCalled = true;
        static void proc(SysexSendRequest* r) {
            auto* self = static_cast<Done*>(r->completionRefCon);
            ++self->calls;
            // Records the flag as it stood when the procedure ran, checked at the end.
            self->completeWhenCalled = r->complete.load();
        }
    } done;
    // Moves the clock off zero so the deadline is measured from the send: it falls at 2600 µs.
    clock.sleepUs(1000);
    SysexSendRequest req;
    req.destination = firstDestination(dev);
    req.data = msg.data();
    req.bytesToSend = static_cast<uint32_t>(msg.size());
    req.completionProc = &Done::proc;
    req.completionRefCon = &done;
    ASSERT_EQ(midi.sendSysex(&req), kOk);

    ASSERT_EQ(peer.received.size(), 1u);  // handed over on the sender's thread
    EXPECT_EQ(peer.received[0], msg);
    EXPECT_FALSE(req.complete.load());
    // 1599 µs after the send the request is still pending; one more microsecond reaches exactly
    // 1600.
    clock.sleepUs(5 * 320 - 1);
    EXPECT_FALSE(req.complete.load());
    EXPECT_EQ(done.calls, 0);
    clock.sleepUs(1);
    EXPECT_TRUE(req.complete.load());
    EXPECT_EQ(done.calls, 1);
    // The procedure runs while the request is still the caller's to keep.
    EXPECT_FALSE(done.completeWhenCalled);
}

TEST_F(VirtualMidi, DetachedPeerHearsNothing) {
    const Ref dev = midi.addDevice(info("Q5", 1));
    RecordingPeer peer;
    midi.attachPeer(dev, &peer);
    static const uint8_t bytes[] = {0xF0, 0x01, 0xF7};
    // A detached peer hears nothing more; the send itself still succeeds.
    midi.attachPeer(dev, nullptr);
    SysexSendRequest again;
    again.destination = firstDestination(dev);
    again.data = bytes;
    again.bytesToSend = sizeof bytes;
    EXPECT_EQ(midi.sendSysex(&again), kOk);
    // Completion still has to be run by the clock even though no peer is attached.
    clock.runUntilIdle();
    EXPECT_TRUE(again.complete.load());
    EXPECT_TRUE(peer.received.empty());
}

TEST_F(VirtualMidi, RepliesReachTheReadProcedureAtTheirTimeAndInOrder) {
    const Ref dev = midi.addDevice(info("Q5", 1));
    const Ref other = midi.addDevice(info("Other", 2));
    const Ref c = client();
    Reader reader{&clock, {}};
    Reader second{&clock, {}};
    Ref in = 0;
    Ref in2 = 0;
    ASSERT_EQ(midi.inputPortCreate(c, "Orva Input", &Reader::read, &reader, &in), kOk);
    ASSERT_EQ(midi.inputPortCreate(c, "Second", &Reader::read, &second, &in2), kOk);
    int connTag = 0;
    // The address of connTag becomes the connection refCon, checked against the first delivery.
    ASSERT_EQ(midi.portConnectSource(in, firstSource(dev), &connTag), kOk);
    ASSERT_EQ(midi.portConnectSource(in2, firstSource(dev), nullptr), kOk);

    const Bytes late = sequence(3, 0xA0);
    const Bytes early = sequence(4, 0x10);
    const Bytes longReply = sequence(1300);  // 5 full packets and one of 20 bytes: two lists
    const Bytes stray = sequence(2, 0x70);
    // Queued out of time order, and early and longReply share time 200; deliveries come by time,
    // and for equal times in the order queued.
    midi.toHost(dev, late.data(), late.size(), 500);
    midi.toHost(dev, early.data(), early.size(), 200);
    midi.toHost(dev, longReply.data(), longReply.size(), 200);
    // No port is connected to other's source, yet droppedToHostMessages stays 0 at the end: a
    // reply nobody hears is not counted as dropped.
    midi.toHost(other, stray.data(), stray.size(), 100);  // nobody listens to that device

    // At 199 µs nothing is due; at 200 µs early arrives as one list and longReply as two.
    clock.sleepUs(199);
    EXPECT_TRUE(reader.deliveries.empty());
    clock.sleepUs(1);
    ASSERT_EQ(reader.deliveries.size(), 3u);
    EXPECT_EQ(reader.deliveries[0].packets, std::vector<Bytes>{early});
    EXPECT_EQ(reader.deliveries[0].atUs, 200u);
    EXPECT_EQ(reader.deliveries[0].readRefCon, &reader);
    EXPECT_EQ(reader.deliveries[0].connRefCon, &connTag);
    // The long reply: packets of at most 256 bytes, at most four to a list.
    ASSERT_EQ(reader.deliveries[1].packets.size(), 4u);
    ASSERT_EQ(reader.deliveries[2].packets.size(), 2u);
    for (const auto& d : {reader.deliveries[1], reader.deliveries[2]}) {
        for (const auto& p : d.packets) EXPECT_LE(p.size(), 256u);
    }
    EXPECT_EQ(reader.deliveries[2].packets[1].size(), 1300u - 5 * 256);

    // Up to 500 µs, where late is due.
    clock.sleepUs(300);
    ASSERT_EQ(reader.deliveries.size(), 4u);
    EXPECT_EQ(reader.deliveries[3].atUs, 500u);
    Bytes expected = early;
    expected.insert(expected.end(), longReply.begin(), longReply.end());
    expected.insert(expected.end(), late.begin(), late.end());
    EXPECT_EQ(reader.all(), expected);
    // Every port connected to the source gets everything.
    EXPECT_EQ(second.all(), expected);
    EXPECT_EQ(second.deliveries[0].connRefCon, nullptr);
    EXPECT_EQ(midi.droppedToHostMessages(), 0u);
}

TEST_F(VirtualMidi, DisposedOrDisconnectedPortsReceiveNothing) {
    const Ref dev = midi.addDevice(info("Q5", 1));
    const Ref c = client();
    Reader disposed{&clock, {}};
    Reader disconnected{&clock, {}};
    Reader kept{&clock, {}};
    Ref p1 = 0, p2 = 0, p3 = 0;
    midi.inputPortCreate(c, "a", &Reader::read, &disposed, &p1);
    midi.inputPortCreate(c, "b", &Reader::read, &disconnected, &p2);
    midi.inputPortCreate(c, "c", &Reader::read, &kept, &p3);
    for (Ref p : {p1, p2, p3}) ASSERT_EQ(midi.portConnectSource(p, firstSource(dev), nullptr), kOk);

    const Bytes reply{0xF0, 0x01, 0xF7};
    // Due at 50, queued while all three ports are still connected; kept must still get it and the
    // other two must not.
    midi.toHost(dev, reply.data(), reply.size(), 50);  // already on its way when the ports go
    EXPECT_EQ(midi.portDispose(p1), kOk);
    EXPECT_EQ(midi.portDisconnectSource(p2, firstSource(dev)), kOk);
    // Due at 60 after the changes; kept's count of two covers both replies.
    midi.toHost(dev, reply.data(), reply.size(), 60);
    clock.runUntilIdle();

    EXPECT_TRUE(disposed.deliveries.empty());
    EXPECT_TRUE(disconnected.deliveries.empty());
    EXPECT_EQ(kept.deliveries.size(), 2u);

    // Disposing the client ends its remaining ports too.
    midi.toHost(dev, reply.data(), reply.size(), clock.nowUs() + 10);
    EXPECT_EQ(midi.clientDispose(c), kOk);
    clock.runUntilIdle();
    EXPECT_EQ(kept.deliveries.size(), 2u);
    // The disposed client's Ref is no longer known.
    EXPECT_EQ(midi.clientDispose(c), kErrUnknownObject);
}

TEST_F(VirtualMidi, ToHostPoolIsBoundedAndReusable) {
    const Ref dev = midi.addDevice(info("Q5", 1));
    const Ref c = client();
    Reader reader{&clock, {}};
    Ref in = 0;
    midi.inputPortCreate(c, "in", &Reader::read, &reader, &in);
    midi.portConnectSource(in, firstSource(dev), nullptr);

    // Fill the pool with replies not yet due: whatever does not fit is dropped
    // whole, never cut short.
    const Bytes block = sequence(VirtualMidiServices::kToHostChunkBytes);
    const size_t room = VirtualMidiServices::kToHostChunks;
    // All due at 1000 so none can be delivered and free its room; the three beyond capacity are
    // dropped.
    for (size_t i = 0; i < room + 3; ++i) midi.toHost(dev, block.data(), block.size(), 1000);
    EXPECT_EQ(midi.droppedToHostMessages(), 3u);
    const Bytes big = sequence(600);
    // The pool is still full, so this 600-byte reply is dropped too, making four.
    midi.toHost(dev, big.data(), big.size(), 1000);
    EXPECT_EQ(midi.droppedToHostMessages(), 4u);
    // A reply for a device that does not exist also counts as dropped, unlike a reply to an
    // existing device nobody listens to.
    midi.toHost(0xDEAD, block.data(), block.size(), 1000);
    EXPECT_EQ(midi.droppedToHostMessages(), 5u);

    clock.runUntilIdle();
    // Exactly room full blocks arrived, so no message was cut short to fit.
    EXPECT_EQ(reader.all().size(), room * block.size());

    // Delivered messages give their room back: the pool takes as much again.
    reader.deliveries.clear();
    // Due shortly after now; the same count fits again with no new drops.
    for (size_t i = 0; i < room; ++i) midi.toHost(dev, block.data(), block.size(), clock.nowUs() + 5);
    clock.runUntilIdle();
    EXPECT_EQ(reader.all().size(), room * block.size());
    EXPECT_EQ(midi.droppedToHostMessages(), 5u);
}

TEST_F(VirtualMidi, NotificationsGoThroughTheQueueUntilTheClientIsDisposed) {
    Notified notified{&midi, {}};
    Ref c = 0;
    ASSERT_EQ(midi.clientCreate("ROVO Vude", &Notified::notify, &notified, &c), kOk);
    const Ref dev = midi.addDevice(info("Q5", 1));
    EXPECT_TRUE(notified.seen.empty());  // queued, not called on the adding thread
    // Runs the main-queue tasks due now, which is where notifications are called.
    clock.sleepUs(0);
    // Adding a device gives object added, naming it as the child, then setup changed.
    ASSERT_EQ(notified.seen.size(), 2u);
    EXPECT_EQ(notified.seen[0].messageID, kMsgObjectAdded);
    EXPECT_EQ(notified.seen[0].child, dev);
    EXPECT_EQ(notified.seen[1].messageID, kMsgSetupChanged);
    notified.seen.clear();

    // Offline and back: each change once, with the property name, and the
    // procedure can read the property back (nothing is locked around it).
    midi.setOffline(dev, true);
    midi.setOffline(dev, true);  // no change, no notification
    midi.setOffline(dev, false);
    clock.sleepUs(0);
    ASSERT_EQ(notified.seen.size(), 2u);
    for (const auto& s : notified.seen) {
        EXPECT_EQ(s.messageID, kMsgPropertyChanged);
        EXPECT_EQ(s.object, dev);
        EXPECT_EQ(s.propertyName, kPropertyOffline);
    }
    // Both ran after the second change, so both read the present value.
    EXPECT_EQ(notified.seen[0].offlineRead, 0);
    notified.seen.clear();

    // Explicit property changes and posted notifications.
    midi.setIntegerProperty(dev, "custom", 5, true);
    midi.setIntegerProperty(dev, "quiet", 5, false);
    Notification io;
    io.messageID = kMsgIOError;
    io.messageSize = 12;
    // Posted notifications go through the same queue and keep their place between property
    // changes.
    midi.postNotification(io);
    midi.failProperty(dev, kPropertyOffline, true);
    // The change is announced even though reading the property back fails.
    midi.setIntegerProperty(dev, kPropertyOffline, 1, true);
    clock.sleepUs(0);
    // Three in order: custom, the I/O error and offline; quiet is missing.
    ASSERT_EQ(notified.seen.size(), 3u);
    EXPECT_EQ(notified.seen[0].propertyName, "custom");
    EXPECT_EQ(notified.seen[1].messageID, kMsgIOError);
    EXPECT_EQ(notified.seen[2].propertyName, kPropertyOffline);
    EXPECT_EQ(notified.seen[2].offlineRead, -1);  // the read failed
    midi.failProperty(dev, kPropertyOffline, false);
    notified.seen.clear();

    // Removal: object removed + setup changed; the device and its parts are gone.
    int32_t id = 0;
    // The unique ID and source Ref are taken before removal, since afterwards firstSource can no
    // longer reach them.
    midi.getIntegerProperty(firstSource(dev), kPropertyUniqueID, &id);
    const Ref src = firstSource(dev);
    midi.removeDevice(dev);
    clock.sleepUs(0);
    ASSERT_EQ(notified.seen.size(), 2u);
    EXPECT_EQ(notified.seen[0].messageID, kMsgObjectRemoved);
    EXPECT_EQ(notified.seen[0].child, dev);
    EXPECT_EQ(notified.seen[1].messageID, kMsgSetupChanged);
    EXPECT_EQ(midi.numberOfDevices(), 0u);
    Ref found = 0;
    // A null type pointer is accepted; the removed source's ID is no longer found.
    EXPECT_EQ(midi.findByUniqueID(id, &found, nullptr), kErrUnknownObject);
    // The removed device has no entities, and its old source Ref reads nothing.
    EXPECT_EQ(midi.numberOfEntities(dev), 0u);
    EXPECT_EQ(midi.getIntegerProperty(src, kPropertyUniqueID, &id), kErrUnknownObject);
    notified.seen.clear();

    // A notification queued before the client went away is not delivered after.
    const Ref dev2 = midi.addDevice(info("Q5", 1));
    clock.sleepUs(0);
    notified.seen.clear();
    // One change queued before the client is disposed, another after; neither may reach the
    // procedure.
    midi.setOffline(dev2, true);
    EXPECT_EQ(midi.clientDispose(c), kOk);
    midi.setOffline(dev2, false);
    clock.runUntilIdle();
    EXPECT_TRUE(notified.seen.empty());
}

TEST_F(VirtualMidi, ClientCreationCanBeMadeToFail) {
    // Makes clientCreate fail until lifted; the output Ref is reset to 0, not left at 123.
    midi.failClientCreate(true);
    Ref c = 123;
    EXPECT_NE(midi.clientCreate("ROVO Vude", nullptr, nullptr, &c), kOk);
    EXPECT_EQ(c, 0u);
    Ref port = 0;
    // Port creation on the failed client's Ref is refused as unknown.
    EXPECT_EQ(midi.outputPortCreate(c, "out", &port), kErrUnknownObject);
    midi.failClientCreate(false);
    EXPECT_EQ(midi.clientCreate("ROVO Vude", nullptr, nullptr, &c), kOk);
    EXPECT_NE(c, 0u);
}

// Services destroyed with a reply, a SysEx completion and notifications still queued must leave
// nothing that runs later or touches them.
TEST(VirtualMidiLifetime, DestroyedServicesLeaveNoTaskBehind) {
    SimClock clock;
    TimelineQueue queue(clock, clock);
    Reader reader{&clock, {}};
    // midi is filled in once the services exist inside the block below.
    Notified notified;
    // Declared outside the block so the request stays valid for as long as the services might
    // reach it.
    SysexSendRequest req;
    {
        VirtualMidiServices midi(clock, clock, queue);
        notified.midi = &midi;
        Ref c = 0;
        midi.clientCreate("c", &Notified::notify, &notified, &c);
        const Ref dev = midi.addDevice(VirtualMidiServices::DeviceInfo{});
        Ref in = 0;
        midi.inputPortCreate(c, "in", &Reader::read, &reader, &in);
        midi.portConnectSource(in, midi.source(midi.entity(dev, 0), 0), nullptr);
        const uint8_t b[] = {0xF0, 0xF7};
        midi.toHost(dev, b, sizeof b, 10);
        req.destination = midi.destination(midi.entity(dev, 0), 0);
        req.data = b;
        req.bytesToSend = sizeof b;
        midi.sendSysex(&req);
    }
    // pendingTasks of 0 afterwards shows every task the services scheduled is gone or done.
    clock.runUntilIdle();  // notifications still queued find no client
    EXPECT_TRUE(reader.deliveries.empty());
    EXPECT_TRUE(notified.seen.empty());
    EXPECT_EQ(clock.pendingTasks(), 0u);
}

// The wire-log decorator writes what it hands over once the services inside
// have answered: "sent:" for what they took, "sent (failed):" for what they
// refused (here, sends to a device that has gone away).
TEST_F(VirtualMidi, TheWireLogMarksSendsTheServicesRefused) {
    const Ref dev = midi.addDevice(info("Q5", 1));
    RecordingPeer peer;
    midi.attachPeer(dev, &peer);
    char* buffer = nullptr;
    size_t size = 0;
    // POSIX open_memstream gives a stream writing into a growing buffer; buffer and size are valid
    // after fclose, and the buffer is released with free.
    std::FILE* out = open_memstream(&buffer, &size);
    {
        // Log and decorator live in an inner block so both are destroyed before the stream is
        // closed.
        WireLog log(out);
        // Ports and sends go through logged, while replies are injected straight into midi; the
        // reply still appears as a recv line because the read procedure was registered through
        // logged.
        WireLogServices logged(midi, log);
        Ref c = 0;
        ASSERT_EQ(logged.clientCreate("test", nullptr, nullptr, &c), kOk);
        Reader reader{&clock, {}};
        Ref in = 0;
        Ref outPort = 0;
        ASSERT_EQ(logged.inputPortCreate(c, "in", &Reader::read, &reader, &in), kOk);
        ASSERT_EQ(logged.portConnectSource(in, firstSource(dev), nullptr), kOk);
        ASSERT_EQ(logged.outputPortCreate(c, "out", &outPort), kOk);
        const Ref destination = firstDestination(dev);

        static const uint8_t command[] = {0xF0, 0x00, 0x06, 0xF7};
        static const uint8_t reply[] = {0xF0, 0x00, 0x16, 0xF7};
        uint8_t listBuffer[64];
        PacketList list;
        ASSERT_TRUE(list.init(listBuffer, sizeof listBuffer));
        ASSERT_TRUE(list.add(0, command, sizeof command));
        auto sysex = [&](SysexSendRequest& request) {
            request.destination = destination;
            request.data = command;
            request.bytesToSend = sizeof command;
            return logged.sendSysex(&request);
        };

        // These five calls give the five log lines in order: send, reply, SysEx, then the failed
        // send and the failed SysEx.
        EXPECT_EQ(logged.send(outPort, destination, list), kOk);
        midi.toHost(dev, reply, sizeof reply, clock.nowUs() + 10);
        clock.runUntilIdle();
        SysexSendRequest taken;
        EXPECT_EQ(sysex(taken), kOk);
        clock.runUntilIdle();
        ASSERT_EQ(peer.received.size(), 2u);

        // With the device gone its destination is unknown, so both sends below return an error.
        midi.removeDevice(dev);
        EXPECT_NE(logged.send(outPort, destination, list), kOk);
        SysexSendRequest refused;
        EXPECT_NE(sysex(refused), kOk);
        clock.runUntilIdle();
        // The two hand-overs are the send and the SysEx from before the removal.
        EXPECT_EQ(peer.received.size(), 2u) << "nothing reached the device";
        EXPECT_EQ(reader.all(), Bytes(reply, reply + sizeof reply));
    }
    std::fclose(out);
    // After fclose, size holds the number of bytes written, so the text needs no terminator.
    const std::string text(buffer, size);
    std::free(buffer);
    EXPECT_EQ(text,
              "sent: F0 00 06 F7\n"
              "recv: F0 00 16 F7\n"
              "sent: F0 00 06 F7\n"
              "sent (failed): F0 00 06 F7\n"
              "sent (failed): F0 00 06 F7\n");
}

}  // namespace
