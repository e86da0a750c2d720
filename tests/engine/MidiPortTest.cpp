// The MIDI port layer and the command transport on the simulated world: the
// reply collector, sending, waits on simulated time, notifications, opening the
// port pair, and the bounded reply interpreters.
#include "Common/Update/Log.h"
#include "Common/Update/Midi.h"
#include "Common/Update/Transport.h"
#include "Common/Update/protocol/Protocol.h"
#include "platform/Platform.h"
#include "tests/support/SimWorld.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace orva;
using namespace orva::update;
namespace pm = orva::platform::midi;
using Bytes = std::vector<uint8_t>;

namespace {

// The far end of a plain virtual device: keeps every packet as it arrived. Its
// link may be set slower than the SysEx give-up; at every send it then counts
// the earlier sends still on their way whose bytes were changed meanwhile.
class RecordingPeer final : public pm::VirtualMidiServices::Peer {
public:
    void fromHost(const uint8_t* bytes, size_t length) override {
        const uint64_t now = platform::current().clock->nowUs();
        for (const Flight& f : flights_) {
            if (f.doneUs > now && !std::equal(f.copy.begin(), f.copy.end(), f.bytes)) ++overwritten;
        }
        flights_.push_back({bytes, Bytes(bytes, bytes + length), now + transfer});
        packets.emplace_back(bytes, bytes + length);
    }
    uint64_t transferUs(size_t) const override { return transfer; }
    std::vector<Bytes> packets;
    uint64_t transfer = 0;
    int overwritten = 0;

private:
    struct Flight {
        const uint8_t* bytes;
        Bytes copy;
        uint64_t doneUs;
    };
    std::vector<Flight> flights_;
};

// The world's MIDI services with the names given to the client and the ports
// kept; either direction may be refused as a backend refuses a port that
// another program holds, saying why on the endpoint.
class NamesKept final : public pm::Services {
public:
    explicit NamesKept(pm::Services& inner) : in_(inner) {}
    std::vector<std::string> names;
    bool refuseOutput = false, refuseInput = false;
    std::string why;  // the endpoint's open failure; empty: none said
    int connects = 0;

    pm::Status clientCreate(const char* name, pm::NotifyProc proc, void* refCon, pm::Ref* out) override {
        names.emplace_back(name);
        return in_.clientCreate(name, proc, refCon, out);
    }
    pm::Status outputPortCreate(pm::Ref client, const char* name, pm::Ref* out) override {
        names.emplace_back(name);
        return in_.outputPortCreate(client, name, out);
    }
    pm::Status inputPortCreate(pm::Ref client, const char* name, pm::ReadProc proc, void* refCon,
                               pm::Ref* out) override {
        names.emplace_back(name);
        return in_.inputPortCreate(client, name, proc, refCon, out);
    }
    pm::Status clientDispose(pm::Ref c) override { return in_.clientDispose(c); }
    size_t numberOfDevices() override { return in_.numberOfDevices(); }
    pm::Ref device(size_t i) override { return in_.device(i); }
    pm::Status findByUniqueID(int32_t id, pm::Ref* o, pm::ObjectType* t) override {
        return in_.findByUniqueID(id, o, t);
    }
    size_t numberOfEntities(pm::Ref d) override { return in_.numberOfEntities(d); }
    pm::Ref entity(pm::Ref d, size_t i) override { return in_.entity(d, i); }
    size_t numberOfSources(pm::Ref e) override { return in_.numberOfSources(e); }
    size_t numberOfDestinations(pm::Ref e) override { return in_.numberOfDestinations(e); }
    pm::Ref source(pm::Ref e, size_t i) override { return in_.source(e, i); }
    pm::Ref destination(pm::Ref e, size_t i) override { return in_.destination(e, i); }
    pm::Status portConnectSource(pm::Ref p, pm::Ref s, void* c) override {
        ++connects;
        return refuseInput ? pm::kErrNotPermitted : in_.portConnectSource(p, s, c);
    }
    pm::Status portDisconnectSource(pm::Ref p, pm::Ref s) override { return in_.portDisconnectSource(p, s); }
    pm::Status portDispose(pm::Ref p) override { return in_.portDispose(p); }
    pm::Status send(pm::Ref p, pm::Ref d, const pm::PacketList& l) override {
        return refuseOutput ? pm::kErrNotPermitted : in_.send(p, d, l);
    }
    pm::Status sendSysex(pm::SysexSendRequest* r) override {
        if (!refuseOutput) return in_.sendSysex(r);
        r->complete.store(true);
        return pm::kErrNotPermitted;
    }
    pm::Status getIntegerProperty(pm::Ref o, const char* n, int32_t* v) override {
        return in_.getIntegerProperty(o, n, v);
    }
    pm::Status getStringProperty(pm::Ref o, const char* n, std::string* v) override {
        if (std::string(n) == pm::kPropertyOpenFailure) {
            if (why.empty()) return pm::kErrUnknownObject;
            *v = why;
            return pm::kOk;
        }
        return in_.getStringProperty(o, n, v);
    }

private:
    pm::Services& in_;
};

void feed(const Bytes& bytes) {
    for (uint8_t b : bytes) ReceiveMidiByte(b);
}

Bytes replyBytes() {
    Bytes out(kReplyBufferSize);
    out.resize(CopyReply(out.data(), out.size(), false));
    return out;
}

class MidiPortTest : public test::SimWorldTest {
protected:
    // A plain device with a recording far end, its ports opened.
    pm::Ref openDevice(int sources = 1, int destinations = 1, int32_t uniqueID = 0x1234) {
        pm::VirtualMidiServices::DeviceInfo info;
        info.uniqueID = uniqueID;
        info.sourcesPerEntity = sources;
        info.destinationsPerEntity = destinations;
        const pm::Ref ref = world->midi.addDevice(info);
        world->midi.attachPeer(ref, &peer);
        EXPECT_TRUE(StartMidiClient());
        return ref;
    }
    // Declared before the world goes away (TearDown), destroyed after it.
    RecordingPeer peer;
};

}  // namespace

TEST_F(MidiPortTest, CollectorKeepsOnlyTheLastReplyFromItsF0) {
    // Bytes with no 0xF0 before them are dropped.
    feed({0x01, 0x02, 0xF7});
    EXPECT_EQ(GetReplyByteCount(), 0);
    EXPECT_FALSE(GetReplyComplete());

    feed({0xF0, 0x00, 0x01, 0xF7});
    EXPECT_TRUE(GetReplyComplete());
    EXPECT_EQ(replyBytes(), (Bytes{0xF0, 0x00, 0x01, 0xF7}));

    // A second 0xF0 discards the first reply and clears completion until its own 0xF7.
    feed({0xF0, 0x05});
    EXPECT_FALSE(GetReplyComplete());
    EXPECT_EQ(replyBytes(), (Bytes{0xF0, 0x05}));
    // Bytes are not filtered: a clock byte inside a reply is stored.
    feed({0xF8, 0xF7});
    EXPECT_TRUE(GetReplyComplete());
    EXPECT_EQ(replyBytes(), (Bytes{0xF0, 0x05, 0xF8, 0xF7}));
    // Bytes after 0xF7 are appended until someone sets the count back to 0.
    feed({0x11});
    EXPECT_EQ(GetReplyByteCount(), 5);
    SetReplyByteCount(0);
    feed({0x12});
    EXPECT_EQ(GetReplyByteCount(), 0);
}

TEST_F(MidiPortTest, OversizedReplyIsCutAtTheBufferAndStillCompletes) {
    Bytes reply{0xF0, 0x00, 0x03};
    reply.resize(3000, 0x07);
    reply.push_back(0xF7);
    feed(reply);
    EXPECT_EQ(GetReplyByteCount(), static_cast<int32_t>(kReplyBufferSize));
    EXPECT_TRUE(GetReplyComplete());
    const Bytes kept = replyBytes();
    EXPECT_EQ(kept, Bytes(reply.begin(), reply.begin() + kReplyBufferSize));
    // Nothing more is stored, and the next reply starts cleanly.
    feed({0x01, 0x02});
    EXPECT_EQ(GetReplyByteCount(), static_cast<int32_t>(kReplyBufferSize));
    feed({0xF0, 0xF7});
    EXPECT_EQ(replyBytes(), (Bytes{0xF0, 0xF7}));
}

TEST_F(MidiPortTest, SplitSysexSendsPacketsOf250Bytes) {
    openDevice();
    ASSERT_TRUE(InitMIDIGlobalsForDeviceID(0x1234));
    feed({0xF0, 0xF7});  // stale reply state is cleared by the send

    Bytes message(528);
    for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i & 0x7F);
    SendSplitSysex(message.data(), message.size());
    ASSERT_EQ(peer.packets.size(), 3u);
    EXPECT_EQ(peer.packets[0].size(), 250u);
    EXPECT_EQ(peer.packets[1].size(), 250u);
    EXPECT_EQ(peer.packets[2].size(), 28u);
    Bytes joined;
    for (const auto& p : peer.packets) joined.insert(joined.end(), p.begin(), p.end());
    EXPECT_EQ(joined, message);
    EXPECT_EQ(GetReplyByteCount(), 0);
    EXPECT_FALSE(GetReplyComplete());

    peer.packets.clear();
    SendSplitSysex(message.data(), 16);
    ASSERT_EQ(peer.packets.size(), 1u);
    EXPECT_EQ(peer.packets[0].size(), 16u);
}

TEST_F(MidiPortTest, SendCommandDeliversTheWholeFrameAndLogsIt) {
    openDevice();
    ASSERT_TRUE(InitMIDIGlobalsForDeviceID(0x1234));
    feed({0xF0, 0xF7});
    const uint64_t start = world->nowMs();
    EXPECT_TRUE(SendCommand(protocol::CMD_BOOTLOADER, 0, nullptr, 0));
    EXPECT_LE(world->nowMs() - start, 2u);
    ASSERT_EQ(peer.packets.size(), 1u);
    EXPECT_EQ(peer.packets[0], (Bytes{0xF0, 0x00, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x0A, 0x08, 0x08, 0xF7}));
    EXPECT_FALSE(GetReplyComplete());
    EXPECT_TRUE(world->log.contains("SendCommand Sending midi command 6, address 0000,length 0"));

    const uint8_t payload = protocol::CMDVERSION;
    EXPECT_TRUE(SendCommandTL8(&payload, 1));
    EXPECT_EQ(peer.packets.back(), (Bytes{0xF0, 0x00, 0x00, 0x1A, 0x02, 0x07, 0x02, 0x02, 0x00, 0x08, 0x17, 0xF7}));

    // Frames that cannot be built are not sent.
    uint8_t big[300] = {};
    EXPECT_FALSE(SendSplitCommand(protocol::CMD_WRITE, 0, big, sizeof big, true));
    uint8_t huge[70] = {};
    EXPECT_FALSE(SendCommandTL8(huge, sizeof huge));
    EXPECT_EQ(peer.packets.size(), 2u);

    uint8_t block[256] = {};
    EXPECT_TRUE(SendSplitCommand(protocol::CMD_WRITE, 0x1DF00, block, sizeof block, true));
    EXPECT_EQ(world->log.lines().back(), "SendSplitCommand Sending midi command 1, address 1df00,length 256");
}

TEST_F(MidiPortTest, SysexSendGivesUpWhenNeverCompleted) {
    // No port pair: the platform refuses the request and never completes it.
    const uint64_t start = world->nowMs();
    const Bytes msg{0xF0, 0x00, 0xF7};
    EXPECT_FALSE(SendSysex(msg.data(), msg.size()));
    EXPECT_EQ(world->nowMs() - start, kSysexSendGiveUpMs + 1);
    EXPECT_TRUE(world->log.contains("ERROR: SendSysex send not completed after 5000 ms\t(Common/Update/Midi:"));
    // A packet send failure is logged with its status.
    send_packet(msg.data(), msg.size());
    EXPECT_EQ(world->log.count("ERROR: send_packet status:0x"), 1u);
    EXPECT_TRUE(world->log.contains("\t(Common/Update/Midi:306)"));
}

TEST_F(MidiPortTest, ASendGivenUpOnKeepsItsRequestAndBytesUntilItsOwnCompletion) {
    openDevice();
    ASSERT_TRUE(InitMIDIGlobalsForDeviceID(0x1234));
    peer.transfer = 6'000'000;  // longer than the give-up
    const Bytes first{0xF0, 0x01, 0xF7}, second{0xF0, 0x02, 0xF7};
    uint64_t start = world->nowMs();
    EXPECT_FALSE(SendSysex(first.data(), first.size()));
    EXPECT_EQ(world->nowMs() - start, kSysexSendGiveUpMs + 1);
    // The first send completes 999 ms into the second: that is not the second's completion.
    start = world->nowMs();
    EXPECT_FALSE(SendSysex(second.data(), second.size()));
    EXPECT_EQ(world->nowMs() - start, kSysexSendGiveUpMs + 1);
    EXPECT_EQ(peer.overwritten, 0) << "bytes still on their way were overwritten";
    EXPECT_EQ(peer.packets, (std::vector<Bytes>{first, second}));

    // Every request still on its way: a send waits for one within its give-up.
    world->runFor(10'000);
    peer.transfer = 60'000'000;
    for (size_t i = 0; i < kSysexRequests; ++i) EXPECT_FALSE(SendSysex(first.data(), first.size()));
    world->log.clear();
    start = world->nowMs();
    EXPECT_FALSE(SendSysex(second.data(), second.size()));
    EXPECT_EQ(world->nowMs() - start, kSysexSendGiveUpMs + 1);
    EXPECT_TRUE(world->log.contains("ERROR: SendSysex earlier sends still not completed after 5000 ms"));
    EXPECT_EQ(peer.packets.size(), 2 + kSysexRequests) << "nothing left without a request";
    EXPECT_EQ(peer.overwritten, 0);
    // Once one completes, sends go out again.
    world->runFor(60'000);
    peer.transfer = 0;
    EXPECT_TRUE(SendSysex(second.data(), second.size()));
}

TEST_F(MidiPortTest, WaitsPassUpToTheTimeOutOnSimulatedTime) {
    const pm::Ref ref = openDevice();
    ASSERT_TRUE(InitMIDIGlobalsForDeviceID(0x1234));
    const Bytes reply{0xF0, 0x00, 0x01, 0xF7};

    struct Case {
        uint64_t replyAfterMs;  // 0: never
        bool passes;
        uint64_t elapsedMs;
    };
    for (const Case& c : {Case{0, false, 3001}, Case{2999, true, 2999}, Case{3000, true, 3000}, Case{3001, false, 3001},
                          Case{1, true, 1}}) {
        SetReplyByteCount(0);
        SetReplyComplete(false);
        const uint64_t start = world->nowMs();
        if (c.replyAfterMs != 0) world->midi.toHost(ref, reply.data(), reply.size(), (start + c.replyAfterMs) * 1000);
        EXPECT_EQ(WaitMIDIReply(3000), c.passes) << c.replyAfterMs;
        EXPECT_EQ(world->nowMs() - start, c.elapsedMs) << c.replyAfterMs;
        world->runFor(10);
    }
    // The TL8 buffer wait logs its time-out and yields nothing.
    SetReplyComplete(false);
    int32_t count = -1;
    EXPECT_EQ(WaitForReplyAndGetBufferTL8(3000, &count), nullptr);
    EXPECT_TRUE(world->log.contains("WaitForReplyAndGetBufferTL8 TIME OUT!"));
}

TEST_F(MidiPortTest, NotificationProcedureLogsEveryKind) {
    openDevice();
    struct Case {
        pm::Notification n;
        const char* line;
    };
    pm::Notification added;
    added.messageID = pm::kMsgObjectAdded;
    added.parent = 0x10;
    added.parentType = 0;
    added.child = 0x2A;
    added.childType = 1;
    pm::Notification prop;
    prop.messageID = pm::kMsgPropertyChanged;
    prop.object = 0x33;
    prop.objectType = 0;
    prop.propertyName = "name";
    auto sized = [](int32_t id) {
        pm::Notification n;
        n.messageID = id;
        n.messageSize = 24;
        return n;
    };
    const Case cases[] = {
        {sized(1), "MidiNotifyProc kMIDIMsgSetupChanged (1) No data"},
        {added, "MidiNotifyProc kMIDIMsgObjectAdded parent:0x10 parentType:0 child:0x2A childType:1"},
        {sized(3), "MidiNotifyProc kMIDIMsgObjectRemoved (3) Size:24"},
        {prop, "MidiNotifyProc kMIDIMsgPropertyChanged object:0x33 objectType:0 propertyName:name"},
        {sized(5), "MidiNotifyProc kMIDIMsgThruConnectionsChanged (5) Size:24"},
        {sized(6), "MidiNotifyProc kMIDIMsgSerialPortOwnerChanged (6) Size:24"},
        {sized(7), "MidiNotifyProc kMIDIMsgIOError (7) Size:24"},
        {sized(42), "MidiNotifyProc Unknown Notification (42)"},
    };
    for (const Case& c : cases) {
        world->log.clear();
        world->midi.postNotification(c.n);
        world->runFor(1);
        const auto lines = world->log.lines();
        ASSERT_EQ(lines.size(), 2u) << c.line;
        EXPECT_EQ(lines[0], "MidiNotifyProc messageID:" + std::to_string(c.n.messageID));
        EXPECT_EQ(lines[1], c.line);
    }
}

TEST_F(MidiPortTest, OfflineChangesOfTheOpenedDeviceBecomeNotifications) {
    const pm::Ref opened = openDevice(1, 1, 0x1234);
    const pm::Ref other = world->midi.addDevice(pm::VirtualMidiServices::DeviceInfo{});
    ASSERT_TRUE(InitMIDIGlobalsForDeviceID(0x1234));
    std::vector<int> posted;  // 1 offline, 0 online, -1 no readable value
    int token = 0;
    world->notifications.addObserver(
        &token, kMidiOfflineNotification, [&](const platform::foundation::Notification& n) {
            bool offline = false;
            posted.push_back(n.userInfo.get(kMidiOfflineKey).boolReading(&offline) == platform::foundation::Access::Ok
                                 ? (offline ? 1 : 0)
                                 : -1);
        });

    world->midi.setOffline(opened, true);
    world->runFor(1);
    world->midi.setOffline(opened, false);
    world->runFor(1);
    EXPECT_EQ(posted, (std::vector<int>{1, 0}));
    EXPECT_TRUE(world->log.contains("MidiNotifyProc kMIDIMsgPropertyChanged Offline:1"));
    EXPECT_TRUE(world->log.contains("MidiNotifyProc kMIDIMsgPropertyChanged Offline:0"));

    // Another device, another property of the opened device, or an unreadable
    // offline property: nothing is posted.
    posted.clear();
    world->midi.setOffline(other, true);
    world->midi.setIntegerProperty(opened, "offlineish", 1, true);
    world->midi.failProperty(opened, pm::kPropertyOffline, true);
    pm::Notification n;
    n.messageID = pm::kMsgPropertyChanged;
    n.object = opened;
    n.propertyName = pm::kPropertyOffline;
    world->midi.postNotification(n);
    world->runFor(1);
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(world->log.count("kMIDIMsgPropertyChanged Offline:"), 2u);
    world->notifications.removeObserver(&token);
}

TEST_F(MidiPortTest, TheClientAndThePortsCarryTheirNames) {
    NamesKept kept(world->midi);
    platform::current().midi = &kept;
    openDevice();
    ASSERT_TRUE(InitMIDIGlobalsForDeviceID(0x1234));
    EXPECT_EQ(kept.names, (std::vector<std::string>{"ROVO Vude", "Orva Output", "Orva Input"}));
    StopMidiInput();
    StopMidiOutput();
    platform::current().midi = &world->midi;
}

// A direction that cannot be opened ends the opening at once, with both ports
// closed and nothing sent, and the system's own sentence kept for the person.
TEST_F(MidiPortTest, APortThatCannotBeOpenedFailsTheOpeningBeforeAnythingIsSent) {
    struct Case {
        const char* what;
        bool refuseOutput, refuseInput;
        const char* why;
        const char* expected;
        int connects;
    };
    const Case cases[] = {
        {"input held by another program", false, true,
         "/dev/snd/midiC1D0 is in use by another program (synth, PID 42); close that program and try again.",
         "/dev/snd/midiC1D0 is in use by another program (synth, PID 42); close that program and try again.", 1},
        {"output without access", true, false, "No permission to open /dev/snd/midiC1D0; ...",
         "No permission to open /dev/snd/midiC1D0; ...", 0},
        {"input refused without a word", false, true, "", "The device's MIDI input could not be opened.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NamesKept kept(world->midi);
        kept.refuseOutput = c.refuseOutput;
        kept.refuseInput = c.refuseInput;
        kept.why = c.why;
        platform::current().midi = &kept;
        const pm::Ref device = openDevice();
        const uint64_t start = world->nowMs();
        EXPECT_FALSE(InitMIDIGlobalsForDeviceID(0x1234));
        EXPECT_EQ(world->nowMs(), start);
        EXPECT_EQ(kept.connects, c.connects);
        EXPECT_EQ(PortOpenFailure(), c.expected);
        EXPECT_TRUE(world->log.contains(c.expected));
        // Nothing reaches the device, and no reply is collected for a port pair
        // that is not there.
        kept.refuseOutput = kept.refuseInput = false;
        const Bytes command{0xF0, 0x00, 0x06, 0xF7};
        SendSplitSysex(command.data(), command.size());
        EXPECT_TRUE(peer.packets.empty());
        const Bytes reply{0xF0, 0x00, 0xF7};
        world->midi.toHost(device, reply.data(), reply.size(), world->clock.nowUs());
        world->runFor(2);
        EXPECT_FALSE(GetReplyComplete());
        // Once the ports can be opened, the failure is forgotten.
        EXPECT_TRUE(InitMIDIGlobalsForDeviceID(0x1234));
        EXPECT_EQ(PortOpenFailure(), "");
        StopMidiInput();
        StopMidiOutput();
        platform::current().midi = &world->midi;
        StopMidiClient();
        world->log.clear();
    }
}

TEST_F(MidiPortTest, OpeningAgainClosesThePairFirstAndStoppingTheInputDisconnectsIt) {
    const pm::Ref device = openDevice();
    ASSERT_TRUE(InitMIDIGlobalsForDeviceID(0x1234));
    ASSERT_TRUE(InitMIDIGlobalsForDeviceID(0x1234));
    // A reply in two pieces: through a second input port still connected, each
    // piece would be collected twice.
    const Bytes head{0xF0, 0x01}, tail{0x02, 0xF7};
    world->midi.toHost(device, head.data(), head.size(), world->clock.nowUs());
    world->midi.toHost(device, tail.data(), tail.size(), world->clock.nowUs() + 1000);
    world->runFor(2);
    EXPECT_EQ(replyBytes(), (Bytes{0xF0, 0x01, 0x02, 0xF7}));

    StopMidiInput();
    SetReplyByteCount(0);
    SetReplyComplete(false);
    const Bytes reply{0xF0, 0x03, 0xF7};
    world->midi.toHost(device, reply.data(), reply.size(), world->clock.nowUs());
    world->runFor(1);
    EXPECT_EQ(GetReplyByteCount(), 0) << "collected after the input was stopped";
    EXPECT_FALSE(GetReplyComplete());
}

TEST_F(MidiPortTest, OpeningThePortPairNeedsOneSourceAndOneDestination) {
    struct Case {
        int sources, destinations;
        bool opens;
        const char* counts;
    };
    int32_t uid = 0x100;
    ASSERT_TRUE(StartMidiClient());
    for (const Case& c :
         {Case{2, 1, false, "sourceCount:2 destinationCount:1"}, Case{1, 0, false, "sourceCount:1 destinationCount:0"},
          Case{1, 1, true, "sourceCount:1 destinationCount:1"}}) {
        world->log.clear();
        pm::VirtualMidiServices::DeviceInfo info;
        info.uniqueID = ++uid;
        info.sourcesPerEntity = c.sources;
        info.destinationsPerEntity = c.destinations;
        const pm::Ref ref = world->midi.addDevice(info);
        EXPECT_EQ(InitMIDIGlobalsForDeviceID(uid), c.opens) << c.counts;
        char expected[128];
        std::snprintf(expected, sizeof expected, "InitMIDIGlobalsForDeviceID Device:0x%X Unique ID:0x%X Entities:1",
                      static_cast<unsigned>(ref), static_cast<unsigned>(uid));
        EXPECT_TRUE(world->log.contains(expected)) << c.counts;
        EXPECT_TRUE(world->log.contains(std::string("InitMIDIGlobalsForDeviceID ") + c.counts));
    }
    // No entity, or no such unique ID.
    pm::VirtualMidiServices::DeviceInfo none;
    none.uniqueID = 0x999;
    none.entities = 0;
    world->midi.addDevice(none);
    world->log.clear();
    EXPECT_FALSE(InitMIDIGlobalsForDeviceID(0x999));
    EXPECT_TRUE(world->log.contains("Entities:0"));
    world->log.clear();
    EXPECT_FALSE(InitMIDIGlobalsForDeviceID(0x7777));
    EXPECT_TRUE(world->log.lines().empty());
}

TEST_F(MidiPortTest, ReplyInterpretersReadOnlyWhatTheReplyHolds) {
    // A long read reply leaves bytes in the buffer; a short reply after it must
    // not be compared against those stale bytes.
    uint8_t block[256];
    for (int i = 0; i < 256; ++i) block[i] = static_cast<uint8_t>(i);
    Bytes readReply{0xF0, 0x00, 0x03};
    for (uint8_t b : block) {
        readReply.push_back(b >> 4);
        readReply.push_back(b & 0x0F);
    }
    readReply.push_back(0xF7);
    feed(readReply);
    EXPECT_TRUE(WaitMIDIReplyAndCompare(3000, block, 256));
    EXPECT_EQ(GetReplyByteCount(), 0);  // consumed
    feed({0xF0, 0x00, 0xF7});
    EXPECT_FALSE(WaitMIDIReplyAndCompare(3000, block, 256));
    feed({0xF0, 0x00, 0xF7});
    EXPECT_TRUE(WaitMIDIReplyAndCompare(3000, block, 0));

    // Standard version reply: product ID 0x1234, version '1' '0' '3'.
    feed({0xF0, 0x00, 0x08, 0x1, 0x2, 0x3, 0x4, 0x3, 0x1, 0x3, 0x0, 0x3, 0x3, 0xF7});
    uint8_t major = 0, minor = 0, build = 0;
    uint16_t pid = 0;
    EXPECT_TRUE(WaitMIDIReplyVersion(3000, &major, &minor, &build, &pid));
    EXPECT_EQ(pid, 0x1234);
    EXPECT_EQ(major, '1');
    EXPECT_EQ(minor, '0');
    EXPECT_EQ(build, '3');
    feed({0xF0, 0x00, 0x08, 0x1, 0x2, 0xF7});
    EXPECT_FALSE(WaitMIDIReplyVersion(3000, &major, &minor, &build, &pid));

    // TL8: an acknowledgement counts only with the command's code.
    auto tl8 = [](const Bytes& payload) {
        uint8_t msg[protocol::kTl8MaxMessage];
        const size_t n = protocol::BuildTl8Message(payload.data(), payload.size(), msg, sizeof msg);
        return Bytes(msg, msg + n);
    };
    feed(tl8({0x02}));
    EXPECT_TRUE(WaitMIDIReplyTL8(3000, 2));
    feed(tl8({0x03}));
    EXPECT_FALSE(WaitMIDIReplyTL8(3000, 2));
    feed(tl8({0x07, 0x00, 1, 2, 3}));
    EXPECT_TRUE(WaitMIDIReplyVersionTL8(3000, &major, &minor, &build));
    EXPECT_EQ(major, 1);
    EXPECT_EQ(build, 3);
    EXPECT_TRUE(world->log.contains("WaitMIDIReplyVersionTL8 Maj:1\n"));
    feed(tl8({0x07, 0x00, 1}));
    EXPECT_FALSE(WaitMIDIReplyVersionTL8(3000, &major, &minor, &build));
    feed(tl8({0x06, 0x00, 1, 2, 3}));
    EXPECT_FALSE(WaitMIDIReplyVersionTL8(3000, &major, &minor, &build));

    // TL8 read-back: bytes 1..65 decide; byte 0 is ignored; a short reply fails.
    Bytes write{0x04, 0x40};
    for (int i = 0; i < 64; ++i) write.push_back(static_cast<uint8_t>(0x80 + i));
    Bytes readBack = write;
    readBack[0] = 0x55;
    feed(tl8(readBack));
    EXPECT_TRUE(WaitMIDIReplyAndCompareTL8(3000, write.data(), 64));
    readBack[65] ^= 1;
    feed(tl8(readBack));
    EXPECT_FALSE(WaitMIDIReplyAndCompareTL8(3000, write.data(), 64));
    feed(tl8(Bytes(write.begin(), write.begin() + 40)));
    EXPECT_FALSE(WaitMIDIReplyAndCompareTL8(3000, write.data(), 64));
}

// Real sleeps end a little late. The polls of one wait, and the sleeps of one
// loop, stay on a 1 ms schedule counted from its start, so that lateness does
// not add up; a sleep already due when the thread comes back is skipped.
TEST_F(MidiPortTest, PollsKeepTheirScheduleWhenSleepsOverrun) {
    const pm::Ref ref = openDevice();
    ASSERT_TRUE(InitMIDIGlobalsForDeviceID(0x1234));
    const Bytes reply{0xF0, 0x00, 0x01, 0xF7};
    world->clock.setSleepOverrunUs(300);

    // A reply complete 20.5 ms after the wait began is seen at the 21st poll,
    // one overrun late (counted from each wake-up, 21 overruns late).
    uint64_t start = world->clock.nowUs();
    world->midi.toHost(ref, reply.data(), reply.size(), start + 20'500);
    EXPECT_TRUE(WaitMIDIReply(3000));
    EXPECT_EQ(world->clock.nowUs() - start, 21'000u + 300u);

    // A time-out still comes after 3000 ms of the clock, and not 30 % later.
    world->runFor(10);
    SetReplyComplete(false);
    start = world->clock.nowUs();
    EXPECT_FALSE(WaitMIDIReply(3000));
    EXPECT_EQ((world->clock.nowUs() - start) / 1000, 3001u);

    // SleepMs(50): fifty sleeps on one schedule.
    start = world->clock.nowUs();
    SleepMs(50);
    EXPECT_EQ(world->clock.nowUs() - start, 50'000u + 300u);

    // A schedule whose thread comes back 2.5 ms late skips the sleeps already due.
    world->clock.setSleepOverrunUs(2500);
    start = world->clock.nowUs();
    SleepSchedule steps;
    steps.SleepMs(1);
    EXPECT_EQ(world->clock.nowUs() - start, 3500u);
    steps.SleepMs(3);  // the 2nd and 3rd ms are past: only the 4th is slept
    EXPECT_EQ(world->clock.nowUs() - start, 4000u + 2500u);
    world->clock.setSleepOverrunUs(0);

    // Resume keeps the schedule for a caller back within the millisecond after
    // the last sleep's end, and begins again from now after that.
    start = world->clock.nowUs();
    SleepSchedule polls;
    polls.SleepMs(1);
    world->clock.advanceTo(start + 1'400);
    polls.Resume();
    polls.SleepMs(1);
    EXPECT_EQ(world->clock.nowUs() - start, 2'000u);
    world->clock.advanceTo(start + 3'500);
    polls.Resume();
    polls.SleepMs(1);
    EXPECT_EQ(world->clock.nowUs() - start, 4'500u);
}

TEST(MidiClock, SleepAndTimeGoThroughThePlatformClock) {
    test::SimWorld world;
    const uint64_t t0 = GetTimeMs();
    SleepMs(0);
    SleepMs(-5);
    EXPECT_EQ(GetTimeMs(), t0);
    SleepMs(250);
    EXPECT_EQ(GetTimeMs(), t0 + 250);
    EXPECT_EQ(world.clock.nowUs(), (t0 + 250) * 1000);
}

TEST(MidiClockDeathTest, TimeWithoutAnInstalledClockIsAProgrammingError) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetTimeMs(), "no clock installed");
    EXPECT_DEATH(SleepMs(1), "no clock installed");
}

TEST(MainThread, HandOffRunsOnTheMainQueue) {
    int ran = 0;
    {
        test::SimWorld world;
        platform::foundation::performOnMainThread([&] { ++ran; });
        EXPECT_EQ(ran, 0);  // queued, not run on the caller's stack
        world.runFor(1);
        EXPECT_EQ(ran, 1);
    }
    // Without a main queue the task runs at once.
    platform::foundation::performOnMainThread([&] { ++ran; });
    EXPECT_EQ(ran, 2);
}
