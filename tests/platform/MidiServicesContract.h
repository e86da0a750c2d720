/*
 * A harness plays the devices while Services is tested through the fixture. The fixture owns one
 * harness per test and offers helpers to reach a device's first source and destination, to create
 * a client, and to send a SysEx and run the harness until that request is marked complete. Reader
 * gathers the bytes that read procedures receive on the MIDI input thread, guarded by a mutex, so
 * tests can poll it with runUntil. Each test plugs devices in, drives traffic both ways, and
 * checks results, statuses, and what failing calls leave in their outputs.
 */
#pragma once
// What every MIDI backend promises through `Services`, as one typed suite. A
// backend's test file defines a harness that plays the devices on the far
// side and instantiates the suite with it:
//
//   INSTANTIATE_TYPED_TEST_SUITE_P(Virtual, MidiServicesContract, VirtualHarness);
//
// A harness is default-constructible and offers:
//   Services& services();
//   Ref plugIn(product, vendorID, productID);  // one port; returns once listed
//   void unplug(Ref device);   // the device goes away; returns once seen
//   void replug(Ref device);   // the same device comes back; returns once seen
//   void deviceSends(Ref device, const Bytes& bytes);
//   Bytes deviceReceived(Ref device, size_t atLeast);  // waits for that many
//   bool runUntil(std::function<bool()> done);  // runs the notification queue
//                                               // and whatever falls due
// Waits are bounded; on simulated time they cost nothing, on real time they
// end as soon as their condition holds.
#include "platform/midi/MidiServices.h"
#include "tests/platform/NotificationRecorder.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orva::platform::midi::contract {

using Bytes = std::vector<uint8_t>;

// Records what one read procedure saw; the procedure runs on the MIDI input
// thread, the test reads on its own.
struct Reader {
    // Guards every field below; read() writes them on the input thread while the test reads them
    // on its own.
    std::mutex mutex;
    Bytes bytes;
    size_t calls = 0;
    void* readRefCon = nullptr;
    void* connRefCon = nullptr;
    // The read refCon must be this Reader, since it is cast back to one; each packet's bytes are
    // appended in list order, so bytes holds everything delivered so far, end to end.
    static void read(const PacketList& list, void* readRefCon, void* connRefCon) {
        auto* self = static_cast<Reader*>(readRefCon);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->calls;
        // Keeps the refCons of the latest call, for tests to compare with what they passed in.
        self->readRefCon = readRefCon;
        self->connRefCon = connRefCon;
        list.forEach([&](const Packet& p) { self->bytes.insert(self->bytes.end(), p.data, p.data + p.length); });
    }
    // Returns a copy taken under the lock, so the test never reads while the input thread appends.
    Bytes all() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes.size();
    }
};

using orva::test::Notified;

// Frames a SysEx: 0xF0, payload bytes counting up from start, then 0xF7. The & 0x7F keeps each
// payload byte below 0x80, so the count wraps at 128: sysex(300) is 302 bytes whose payload runs
// 0..127, 0..127, 0..43.
inline Bytes sysex(size_t payload, uint8_t start = 0) {
    Bytes b{0xF0};
    for (size_t i = 0; i < payload; ++i) b.push_back(static_cast<uint8_t>((start + i) & 0x7F));
    b.push_back(0xF7);
    return b;
}

template <class Harness>
class MidiServicesContract : public ::testing::Test {
protected:
    Harness harness;
    Services& midi() { return harness.services(); }
    // Entity 0 and source 0; the tests show an index past the end yields 0.
    Ref firstSource(Ref device) { return midi().source(midi().entity(device, 0), 0); }
    Ref firstDestination(Ref device) { return midi().destination(midi().entity(device, 0), 0); }
    // With a recorder, its midi pointer is set before the client exists, and Notified::notify is
    // passed with the recorder as refCon; without one, no callback is passed. A failed create is
    // only reported, and the returned ref may then be 0.
    Ref client(Notified* notified = nullptr) {
        Ref c = 0;
        if (notified != nullptr) notified->midi = &midi();
        EXPECT_EQ(midi().clientCreate("ROVO Vude", notified != nullptr ? &Notified::notify : nullptr, notified, &c),
                  kOk);
        return c;
    }
    // Sends one SysEx and waits for its completion; returns the send's status.
    Status sendSysexAndWait(Ref destination, const Bytes& bytes, int* completions) {
        struct Done {
            // Counts completions through the int that completionRefCon points to.
            static void proc(SysexSendRequest* r) { ++*static_cast<int*>(r->completionRefCon); }
        };
        SysexSendRequest req;
        req.destination = destination;
        req.data = bytes.data();
        req.bytesToSend = static_cast<uint32_t>(bytes.size());
        req.completionProc = &Done::proc;
        req.completionRefCon = completions;
        // The returned status is the immediate one from sendSysex; the wait below still runs when
        // it is an error, because a gone device must complete the request too.
        const Status s = midi().sendSysex(&req);
        // req lives on this stack frame, so the helper must not return before the backend has
        // marked it complete.
        EXPECT_TRUE(harness.runUntil([&] { return req.complete.load(); }));
        return s;
    }
};

// Every TYPED_TEST_P below must also be listed in REGISTER_TYPED_TEST_SUITE_P at the end;
// googletest reports an error for one that is defined but not listed.
TYPED_TEST_SUITE_P(MidiServicesContract);

TYPED_TEST_P(MidiServicesContract, ListsDevicesWithTheirIdentity) {
    const Ref q5 = this->harness.plugIn("Orva Q5", 0x1F3A, 0x0001);
    const Ref other = this->harness.plugIn("Other Keys", 0x1234, 0x0002);
    Services& midi = this->midi();
    ASSERT_NE(q5, 0u);
    ASSERT_NE(other, 0u);
    ASSERT_EQ(midi.numberOfDevices(), 2u);
    EXPECT_EQ((std::set<Ref>{midi.device(0), midi.device(1)}), (std::set<Ref>{q5, other}));
    // An index past the last device yields 0, not an error.
    EXPECT_EQ(midi.device(2), 0u);

    int32_t v = 0;
    std::string s;
    EXPECT_EQ(midi.getIntegerProperty(q5, kPropertyUSBVendorProduct, &v), kOk);
    // Vendor in the high 16 bits, product in the low 16: 0x1F3A and 0x0001 give 0x1F3A0001.
    EXPECT_EQ(v, 0x1F3A0001);
    EXPECT_EQ(midi.getIntegerProperty(other, kPropertyUSBVendorProduct, &v), kOk);
    EXPECT_EQ(v, 0x12340002);
    // A device that is plugged in reads as not offline.
    EXPECT_EQ(midi.getIntegerProperty(q5, kPropertyOffline, &v), kOk);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(midi.getStringProperty(q5, kPropertyModel, &s), kOk);
    EXPECT_EQ(s, "Orva Q5");
    EXPECT_EQ(midi.getStringProperty(q5, kPropertyName, &s), kOk);
    EXPECT_EQ(s, "Orva Q5");

    // One entity with one source and one destination; every object its own
    // ref and unique ID, and findByUniqueID leads back to it with its type.
    std::set<Ref> refs;
    std::set<int32_t> ids;
    for (Ref d : {q5, other}) {
        ASSERT_EQ(midi.numberOfEntities(d), 1u);
        const Ref en = midi.entity(d, 0);
        EXPECT_EQ(midi.entity(d, 1), 0u);
        ASSERT_EQ(midi.numberOfSources(en), 1u);
        ASSERT_EQ(midi.numberOfDestinations(en), 1u);
        EXPECT_EQ(midi.source(en, 1), 0u);
        EXPECT_EQ(midi.destination(en, 1), 0u);
        // Pairs each object with the type findByUniqueID must report for it.
        const std::pair<Ref, ObjectType> objects[] = {{d, ObjectType::Device},
                                                      {en, ObjectType::Entity},
                                                      {midi.source(en, 0), ObjectType::Source},
                                                      {midi.destination(en, 0), ObjectType::Destination}};
        for (const auto& [ref, type] : objects) {
            ASSERT_NE(ref, 0u);
            refs.insert(ref);
            int32_t id = 0;
            ASSERT_EQ(midi.getIntegerProperty(ref, kPropertyUniqueID, &id), kOk);
            EXPECT_NE(id, 0);
            ids.insert(id);
            Ref found = 0;
            ObjectType foundType = ObjectType::Other;
            EXPECT_EQ(midi.findByUniqueID(id, &found, &foundType), kOk);
            EXPECT_EQ(found, ref);
            EXPECT_EQ(foundType, type);
        }
    }
    // Two devices with four objects each (device, entity, source, destination) make 8, so both
    // sets prove that no ref and no ID repeats.
    EXPECT_EQ(refs.size(), 8u);
    EXPECT_EQ(ids.size(), 8u);

    // Failures leave the output alone or cleared, never half-written.
    v = 77;
    // Asking for a string property as an integer fails as an unknown object, the same status as an
    // unknown ref.
    EXPECT_EQ(midi.getIntegerProperty(q5, kPropertyModel, &v), kErrUnknownObject);
    EXPECT_EQ(v, 77);
    EXPECT_EQ(midi.getStringProperty(q5, kPropertyOffline, &s), kErrUnknownObject);
    EXPECT_EQ(midi.getIntegerProperty(0xDEAD, kPropertyOffline, &v), kErrUnknownObject);
    EXPECT_EQ(midi.getIntegerProperty(q5, kPropertyOffline, nullptr), kErrInvalid);
    EXPECT_EQ(midi.getStringProperty(q5, nullptr, &s), kErrInvalid);
    // Both outputs start non-zero so the clearing on failure can be seen.
    Ref found = 99;
    ObjectType type = ObjectType::Device;
    EXPECT_EQ(midi.findByUniqueID(-5, &found, &type), kErrUnknownObject);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(type, ObjectType::Other);
    // With both outputs null the call is refused.
    EXPECT_EQ(midi.findByUniqueID(1, nullptr, nullptr), kErrInvalid);
    // Counting on an unknown ref yields 0 rather than a status.
    EXPECT_EQ(midi.numberOfEntities(0xDEAD), 0u);
}

TYPED_TEST_P(MidiServicesContract, SysexReachesTheDeviceAndCompletesOnce) {
    const Ref dev = this->harness.plugIn("Orva Q5", 0x1F3A, 0x0001);
    // 300 payload bytes plus the two framing bytes make 302.
    const Bytes msg = sysex(300);
    int completions = 0;
    EXPECT_EQ(this->sendSysexAndWait(this->firstDestination(dev), msg, &completions), kOk);
    EXPECT_EQ(this->harness.deviceReceived(dev, msg.size()), msg);
    // An always-true condition runs what is pending, so a stray second completion would be counted
    // before the check.
    this->harness.runUntil([] { return true; });
    EXPECT_EQ(completions, 1);

    // Refs that name nothing, or the wrong kind, are refused and never complete.
    static const uint8_t bytes[] = {0xF0, 0x01, 0xF7};
    struct Case {
        const char* what;
        Ref destination;
        const uint8_t* data;
        Status status;
    };
    const Case cases[] = {
        {"unknown destination", 0xDEAD, bytes, kErrUnknownObject},
        {"a source is no destination", this->firstSource(dev), bytes, kErrInvalid},
        {"bytes missing", this->firstDestination(dev), nullptr, kErrInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SysexSendRequest req;
        req.destination = c.destination;
        req.data = c.data;
        // Three bytes in every case, even where data is null.
        req.bytesToSend = sizeof bytes;
        EXPECT_EQ(this->midi().sendSysex(&req), c.status);
        this->harness.runUntil([] { return true; });
        // A refused request is never marked complete, unlike a send to a gone device.
        EXPECT_FALSE(req.complete.load());
    }
    EXPECT_EQ(this->midi().sendSysex(nullptr), kErrInvalid);
    // With atLeast 0 the call returns what has arrived so far; it still equals msg, so no refused
    // send added bytes.
    EXPECT_EQ(this->harness.deviceReceived(dev, 0), msg);
}

TYPED_TEST_P(MidiServicesContract, PacketsReachTheDeviceInOrder) {
    const Ref dev = this->harness.plugIn("Orva Q5", 0x1F3A, 0x0001);
    const Ref other = this->harness.plugIn("Other Keys", 0x1234, 0x0002);
    Services& midi = this->midi();
    const Ref c = this->client();
    Ref out = 0;
    ASSERT_EQ(midi.outputPortCreate(c, "Orva Output", &out), kOk);

    // A 528-byte write as the updater splits it: 250 + 250 + 28, then a SysEx
    // send behind it on the same destination keeps its place.
    const Bytes whole = sysex(526);
    uint8_t buffer[1024];
    // At 0, 250 and 500: chunks of 250, 250 and 528 − 500 = 28 bytes.
    for (size_t at = 0; at < whole.size(); at += 250) {
        // A fresh one-packet list per chunk, each with timestamp 0.
        PacketList list;
        ASSERT_TRUE(list.init(buffer, sizeof buffer));
        ASSERT_TRUE(list.add(0, whole.data() + at, std::min<size_t>(250, whole.size() - at)));
        ASSERT_EQ(midi.send(out, this->firstDestination(dev), list), kOk);
    }
    const Bytes tail = sysex(5, 0x40);
    int completions = 0;
    // Sent after the three packet sends, so its bytes must land after theirs.
    EXPECT_EQ(this->sendSysexAndWait(this->firstDestination(dev), tail, &completions), kOk);
    Bytes expected = whole;
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(this->harness.deviceReceived(dev, expected.size()), expected);
    // Sends reach only the named destination, never the other device.
    EXPECT_TRUE(this->harness.deviceReceived(other, 0).empty());

    // Refusals: wrong kinds, unknown objects, a disposed port.
    PacketList one;
    ASSERT_TRUE(one.init(buffer, sizeof buffer));
    ASSERT_TRUE(one.add(0, tail.data(), tail.size()));
    Ref in = 0;
    // Never connected, so its read procedure and null refCon are never used; it serves only as a
    // port of the wrong kind.
    ASSERT_EQ(midi.inputPortCreate(c, "Orva Input", &Reader::read, nullptr, &in), kOk);
    // An input port cannot send, and a source is no destination: both are refused as invalid.
    EXPECT_EQ(midi.send(in, this->firstDestination(dev), one), kErrInvalid);
    EXPECT_EQ(midi.send(out, this->firstSource(dev), one), kErrInvalid);
    EXPECT_EQ(midi.send(0xDEAD, this->firstDestination(dev), one), kErrUnknownObject);
    EXPECT_EQ(midi.portDispose(out), kOk);
    // Once disposed, the port is unknown both to send and to a second dispose.
    EXPECT_EQ(midi.send(out, this->firstDestination(dev), one), kErrUnknownObject);
    EXPECT_EQ(midi.portDispose(out), kErrUnknownObject);
    this->harness.runUntil([] { return true; });
    // Still the same bytes, so none of the refused sends reached the device.
    EXPECT_EQ(this->harness.deviceReceived(dev, 0), expected);
}

TYPED_TEST_P(MidiServicesContract, DeviceBytesReachEveryConnectedReadProcedureInOrder) {
    const Ref dev = this->harness.plugIn("Orva Q5", 0x1F3A, 0x0001);
    const Ref other = this->harness.plugIn("Other Keys", 0x1234, 0x0002);
    Services& midi = this->midi();
    const Ref c = this->client();
    Reader first;
    Reader second;
    Reader otherReader;
    Ref p1 = 0, p2 = 0, p3 = 0;
    // Two ports on the first device's source, one on the other device's source.
    ASSERT_EQ(midi.inputPortCreate(c, "Orva Input", &Reader::read, &first, &p1), kOk);
    ASSERT_EQ(midi.inputPortCreate(c, "Second", &Reader::read, &second, &p2), kOk);
    ASSERT_EQ(midi.inputPortCreate(c, "Other", &Reader::read, &otherReader, &p3), kOk);
    int connTag = 0;
    // The tag's address is the connection refCon; the test checks that it comes back in every read
    // for this connection.
    ASSERT_EQ(midi.portConnectSource(p1, this->firstSource(dev), &connTag), kOk);
    ASSERT_EQ(midi.portConnectSource(p2, this->firstSource(dev), nullptr), kOk);
    ASSERT_EQ(midi.portConnectSource(p3, this->firstSource(other), nullptr), kOk);
    // Connecting a destination as a source is refused.
    EXPECT_EQ(midi.portConnectSource(p1, this->firstDestination(dev), nullptr), kErrInvalid);
    EXPECT_EQ(midi.portConnectSource(0xDEAD, this->firstSource(dev), nullptr), kErrUnknownObject);

    // A 1302-byte SysEx followed by a three-byte note-on; both readers must receive all 1305
    // bytes, in this order.
    const Bytes reply = sysex(1300);
    const Bytes note{0x90, 0x3C, 0x40};
    this->harness.deviceSends(dev, reply);
    this->harness.deviceSends(dev, note);
    Bytes expected = reply;
    expected.insert(expected.end(), note.begin(), note.end());
    ASSERT_TRUE(
        this->harness.runUntil([&] { return first.size() >= expected.size() && second.size() >= expected.size(); }));
    EXPECT_EQ(first.all(), expected);
    EXPECT_EQ(second.all(), expected);
    EXPECT_EQ(first.connRefCon, &connTag);
    EXPECT_EQ(second.connRefCon, nullptr);
    // Only ports connected to a source get its bytes.
    EXPECT_EQ(otherReader.size(), 0u);

    // A disconnected or disposed port gets nothing more; the others go on.
    EXPECT_EQ(midi.portDisconnectSource(p2, this->firstSource(dev)), kOk);
    // The connection is gone, so a second disconnect finds nothing.
    EXPECT_EQ(midi.portDisconnectSource(p2, this->firstSource(dev)), kErrUnknownObject);
    const Bytes more = sysex(4, 0x20);
    this->harness.deviceSends(dev, more);
    expected.insert(expected.end(), more.begin(), more.end());
    ASSERT_TRUE(this->harness.runUntil([&] { return first.size() >= expected.size(); }));
    EXPECT_EQ(first.all(), expected);
    // Second stays at the 1305 bytes from before it was disconnected.
    EXPECT_EQ(second.size(), reply.size() + note.size());

    EXPECT_EQ(midi.portDispose(p1), kOk);
    this->harness.deviceSends(dev, more);
    this->harness.deviceSends(other, more);
    // The disposed port gives nothing to wait for, so the other device's delivery is the point to
    // wait for.
    ASSERT_TRUE(this->harness.runUntil([&] { return otherReader.size() >= more.size(); }));
    EXPECT_EQ(first.all(), expected);
    EXPECT_EQ(otherReader.all(), more);
    // A disposed port is unknown, so it cannot be connected again.
    EXPECT_EQ(midi.portConnectSource(p1, this->firstSource(dev), nullptr), kErrUnknownObject);
}

TYPED_TEST_P(MidiServicesContract, GoneDeviceStaysListedAndComesBackUnderItsIdentity) {
    Notified notified;
    // The client exists before the device, so the recorder sees everything about it.
    const Ref c = this->client(&notified);
    const Ref dev = this->harness.plugIn("Orva Q5", 0x1F3A, 0x0001);
    Services& midi = this->midi();
    int32_t id = 0;
    ASSERT_EQ(midi.getIntegerProperty(dev, kPropertyUniqueID, &id), kOk);
    const Ref src = this->firstSource(dev);
    const Ref dst = this->firstDestination(dev);
    Reader reader;
    Ref in = 0, out = 0;
    ASSERT_EQ(midi.inputPortCreate(c, "Orva Input", &Reader::read, &reader, &in), kOk);
    ASSERT_EQ(midi.outputPortCreate(c, "Orva Output", &out), kOk);
    ASSERT_EQ(midi.portConnectSource(in, src, nullptr), kOk);
    // Runs what the setup produced, then clears it so that only the unplug's notifications are
    // counted.
    this->harness.runUntil([] { return true; });
    notified.seen.clear();

    this->harness.unplug(dev);
    // Waits for the recorder to report the device going offline, with the value 1 that the
    // property is checked for next.
    ASSERT_TRUE(this->harness.runUntil([&] { return notified.sawOffline(dev, 1); }));
    int32_t v = 0;
    EXPECT_EQ(midi.getIntegerProperty(dev, kPropertyOffline, &v), kOk);
    EXPECT_EQ(v, 1);
    // A gone device stays listed, under the same ref and unique ID.
    ASSERT_EQ(midi.numberOfDevices(), 1u);
    EXPECT_EQ(midi.device(0), dev);
    Ref found = 0;
    // A null type output is accepted as long as the ref output is given.
    EXPECT_EQ(midi.findByUniqueID(id, &found, nullptr), kOk);
    EXPECT_EQ(found, dev);

    // Nothing reaches a gone device, and a SysEx send to it still completes,
    // once, so that no caller waits for ever.
    uint8_t buffer[64];
    PacketList list;
    list.init(buffer, sizeof buffer);
    const Bytes msg = sysex(3);
    list.add(0, msg.data(), msg.size());
    // A gone device refuses packets as not permitted rather than as unknown.
    EXPECT_EQ(midi.send(out, dst, list), kErrNotPermitted);
    int completions = 0;
    // The SysEx is refused with the same status, yet still completes, exactly once.
    EXPECT_EQ(this->sendSysexAndWait(dst, msg, &completions), kErrNotPermitted);
    this->harness.runUntil([] { return true; });
    EXPECT_EQ(completions, 1);

    notified.seen.clear();
    this->harness.replug(dev);
    ASSERT_TRUE(this->harness.runUntil([&] { return notified.sawOffline(dev, 0); }));
    EXPECT_EQ(midi.numberOfDevices(), 1u);
    EXPECT_EQ(midi.device(0), dev);
    // After replug, the unique ID, source and destination are those from before.
    EXPECT_EQ(midi.getIntegerProperty(dev, kPropertyUniqueID, &v), kOk);
    EXPECT_EQ(v, id);
    EXPECT_EQ(this->firstSource(dev), src);
    EXPECT_EQ(this->firstDestination(dev), dst);

    // Under the same refs it works again, the connection made before included.
    EXPECT_EQ(this->sendSysexAndWait(dst, msg, &completions), kOk);
    EXPECT_EQ(this->harness.deviceReceived(dev, msg.size()), msg);
    const Bytes reply = sysex(6, 0x30);
    this->harness.deviceSends(dev, reply);
    ASSERT_TRUE(this->harness.runUntil([&] { return reader.size() >= reply.size(); }));
    // Equal to reply alone, so the connection made before the unplug delivers again.
    EXPECT_EQ(reader.all(), reply);
}

TYPED_TEST_P(MidiServicesContract, NotificationsGoThroughTheQueueUntilTheClientIsDisposed) {
    Notified notified;
    const Ref c = this->client(&notified);
    const Ref dev = this->harness.plugIn("Orva Q5", 0x1F3A, 0x0001);
    // Plugging in produces at least two notifications: object added, then setup changed.
    ASSERT_TRUE(this->harness.runUntil([&] { return notified.seen.size() >= 2; }));
    EXPECT_EQ(notified.seen[0].messageID, kMsgObjectAdded);
    EXPECT_EQ(notified.seen[1].messageID, kMsgSetupChanged);
    // Notifications run on the thread that calls runUntil, which is the test thread.
    for (const auto& s : notified.seen) EXPECT_EQ(s.thread, std::this_thread::get_id());  // the queue's thread

    EXPECT_EQ(this->midi().clientDispose(c), kOk);
    // A disposed client is unknown to a second dispose.
    EXPECT_EQ(this->midi().clientDispose(c), kErrUnknownObject);
    notified.seen.clear();
    this->harness.unplug(dev);
    this->harness.replug(dev);
    this->harness.runUntil([] { return true; });
    // After dispose the recorder gets nothing, whatever the devices do.
    EXPECT_TRUE(notified.seen.empty());
}

TYPED_TEST_P(MidiServicesContract, RefusesBadArguments) {
    Services& midi = this->midi();
    Ref c = 0;
    // A null output ref is refused.
    EXPECT_EQ(midi.clientCreate("ROVO Vude", nullptr, nullptr, nullptr), kErrInvalid);
    ASSERT_EQ(midi.clientCreate("ROVO Vude", nullptr, nullptr, &c), kOk);
    Ref port = 5;
    // A null read procedure is refused, and the port output is cleared from 5 to 0.
    EXPECT_EQ(midi.inputPortCreate(c, "in", nullptr, nullptr, &port), kErrInvalid);
    EXPECT_EQ(port, 0u);
    EXPECT_EQ(midi.outputPortCreate(0xDEAD, "out", &port), kErrUnknownObject);
    EXPECT_EQ(midi.outputPortCreate(c, "out", nullptr), kErrInvalid);
    // A client ref is not a port, so disposing it as one is invalid.
    EXPECT_EQ(midi.portDispose(c), kErrInvalid);
    // No device has been plugged in, so there are none to list.
    EXPECT_EQ(midi.numberOfDevices(), 0u);
    EXPECT_EQ(midi.device(0), 0u);
}

// A read procedure may dispose of its own port (a reader that has heard what
// it waited for): the call returns, and the port gets nothing more.
TYPED_TEST_P(MidiServicesContract, AReadProcedureMayDisposeOfItsOwnPort) {
    const Ref dev = this->harness.plugIn("Orva Q5", 0x1F3A, 0x0001);
    Services& midi = this->midi();
    const Ref c = this->client();
    // Counts its calls and disposes of its own port on the first call that finds the port set.
    struct SelfDisposing {
        Services* midi = nullptr;
        Ref port = 0;
        std::mutex mutex;
        size_t calls = 0;
        bool disposed = false;
        static void read(const PacketList&, void* refCon, void*) {
            auto* self = static_cast<SelfDisposing*>(refCon);
            Ref port = 0;
            {
                // Takes the port and clears it under the lock, so only one call disposes; later
                // calls are only counted.
                std::lock_guard<std::mutex> lock(self->mutex);
                ++self->calls;
                port = self->port;
                self->port = 0;
            }
            // Zero means the port was already taken or was never set.
            if (port == 0) return;
            // Called outside the lock, so done() and count() on the test thread are not held up
            // while the dispose runs.
            const Status s = self->midi->portDispose(port);
            std::lock_guard<std::mutex> lock(self->mutex);
            // Counts as done only when the dispose succeeded.
            self->disposed = s == kOk;
        }
        bool done() {
            std::lock_guard<std::mutex> lock(mutex);
            return disposed;
        }
        size_t count() {
            std::lock_guard<std::mutex> lock(mutex);
            return calls;
        }
    } reader;
    reader.midi = &midi;
    Ref port = 0;
    ASSERT_EQ(midi.inputPortCreate(c, "Orva Input", &SelfDisposing::read, &reader, &port), kOk);
    {
        std::lock_guard<std::mutex> lock(reader.mutex);
        // Stored before the port is connected below; connecting first could let a read find 0 and
        // never dispose.
        reader.port = port;
    }
    ASSERT_EQ(midi.portConnectSource(port, this->firstSource(dev), nullptr), kOk);
    this->harness.deviceSends(dev, sysex(4));
    ASSERT_TRUE(this->harness.runUntil([&] { return reader.done(); }));
    // The count at the moment the dispose finished; later traffic must not raise it.
    const size_t calls = reader.count();

    // Bytes sent now reach a port that is still connected, never the disposed one.
    Reader other;
    Ref second = 0;
    // A second port on the same source gives a delivery to wait for, which marks when bytes for
    // the disposed port would have arrived.
    ASSERT_EQ(midi.inputPortCreate(c, "Second", &Reader::read, &other, &second), kOk);
    ASSERT_EQ(midi.portConnectSource(second, this->firstSource(dev), nullptr), kOk);
    const Bytes more = sysex(6, 0x30);
    this->harness.deviceSends(dev, more);
    ASSERT_TRUE(this->harness.runUntil([&] { return other.size() >= more.size(); }));
    EXPECT_EQ(reader.count(), calls);
    // The port was disposed by its own read procedure, so it is unknown now.
    EXPECT_EQ(midi.portDispose(port), kErrUnknownObject);
}

// Each backend instantiates the suite under its own prefix with its harness type.
REGISTER_TYPED_TEST_SUITE_P(MidiServicesContract, ListsDevicesWithTheirIdentity, SysexReachesTheDeviceAndCompletesOnce,
                            PacketsReachTheDeviceInOrder, DeviceBytesReachEveryConnectedReadProcedureInOrder,
                            AReadProcedureMayDisposeOfItsOwnPort, GoneDeviceStaysListedAndComesBackUnderItsIdentity,
                            NotificationsGoThroughTheQueueUntilTheClientIsDisposed, RefusesBadArguments);

}  // namespace orva::platform::midi::contract
