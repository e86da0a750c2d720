// What only the raw MIDI backend does: rescans that keep a device's identity,
// opening nodes that are busy, not yet accessible or gone, and the input path.
// The scan is fed directly; nodes are pseudo-terminals or nothing at all.
#include "tests/platform/PtyDevice.h"

#include "platform/clock/SimClock.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/midi/rawmidi/RawMidiServices.h"
#include "tests/support/SimWorld.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

using namespace orva::platform;
using namespace orva::platform::midi;
using namespace orva::platform::midi::rawmidi;
using orva::test::PtyDevice;
using orva::test::TempFolder;
using Bytes = std::vector<uint8_t>;

namespace {

ScannedDevice Q5(int card, const std::string& devpath, const std::string& node, const std::string& serial = "S1") {
    ScannedDevice d;
    d.key = "usb:1:" + devpath + ":1f3a:0001:" + serial;
    d.usb = true;
    d.vendorID = 0x1F3A;
    d.productID = 0x0001;
    d.product = "Orva Q5";
    d.serial = serial;
    d.busnum = 1;
    d.devpath = devpath;
    d.card = card;
    d.cardId = "Q5";
    d.ports = {PortNode{card, 0, node}};
    return d;
}

// Opens as the system does, except for the errors a test scripts in turn.
class ScriptedOpener final : public Opener {
public:
    std::mutex mutex;
    std::deque<int> openErrors;    // 0: open for real
    int lastingError = 0;          // once the script is used up
    size_t writeLimit = SIZE_MAX;  // bytes written before writes fail with ENODEV
    size_t written = 0;
    int opens = 0;

    int open(const char* path, int flags) override {
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++opens;
            if (!openErrors.empty()) {
                error = openErrors.front();
                openErrors.pop_front();
            } else {
                error = lastingError;
            }
        }
        return error != 0 ? -error : system_.open(path, flags);
    }
    void close(int fd) override { system_.close(fd); }
    ssize_t read(int fd, void* bytes, size_t length) override { return system_.read(fd, bytes, length); }
    int ioctl(int fd, unsigned long request, void* argument) override { return system_.ioctl(fd, request, argument); }
    ssize_t write(int fd, const void* bytes, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (written >= writeLimit) return -ENODEV;
        const size_t n = std::min(length, writeLimit - written);
        const ssize_t done = system_.write(fd, bytes, n);
        if (done > 0) written += static_cast<size_t>(done);
        return done;
    }

private:
    SystemOpener system_;
};

struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
    RawMidiServices::LogProc proc() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
    }
    bool contains(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

struct Offlines {
    Services* midi = nullptr;
    std::vector<std::pair<Ref, int32_t>> seen;  // property changes of "offline", value read back
    std::vector<Ref> added;
    static void notify(const Notification& n, void* refCon) {
        auto* self = static_cast<Offlines*>(refCon);
        if (n.messageID == kMsgObjectAdded) self->added.push_back(n.child);
        if (n.messageID != kMsgPropertyChanged || std::string(n.propertyName) != kPropertyOffline) return;
        int32_t v = -1;
        self->midi->getIntegerProperty(n.object, kPropertyOffline, &v);
        self->seen.emplace_back(n.object, v);
    }
};

// A backend whose scan the test sets; rescans only when the test says.
struct Fixture {
    TempFolder folder;
    LoopQueue queue;
    Log log;
    ScriptedOpener opener;
    SimClock clock;
    ScanResult scan;
    std::unique_ptr<RawMidiServices> midi;
    Offlines offlines;
    Ref client = 0;

    Fixture() {
        RawMidiServices::Options o;
        o.roots = Roots{folder.file("sys"), folder.file("dev/snd"), folder.file("proc")};
        o.opener = &opener;
        o.clock = &clock;
        o.hotplugThread = false;
        o.scan = [this] { return scan; };
        midi = RawMidiServices::create(std::move(o), queue, log.proc());
        offlines.midi = midi.get();
        midi->clientCreate("ROVO Vude", &Offlines::notify, &offlines, &client);
    }
    ~Fixture() { midi.reset(); }
    void rescan(std::vector<ScannedDevice> devices) {
        scan.devices = std::move(devices);
        midi->rescan();
        queue.drain();
    }
    int32_t uniqueID(Ref ref) {
        int32_t v = 0;
        midi->getIntegerProperty(ref, kPropertyUniqueID, &v);
        return v;
    }
    Ref dst(Ref dev) { return midi->destination(midi->entity(dev, 0), 0); }
    Ref src(Ref dev) { return midi->source(midi->entity(dev, 0), 0); }
};

TEST(RawMidiRescan, IdentityOutlivesCardNumbersButNotTheUSBPort) {
    struct Case {
        const char* what;
        std::vector<std::vector<ScannedDevice>> later;  // scans after Q5 on card 1, port 2.4
        size_t devices;                                 // listed at the end
        std::vector<int32_t> firstOffline;              // offline changes of the first device
        bool firstOnline;
        size_t added;  // devices added after the first
    };
    const Case cases[] = {
        {"gone, then back on another card", {{}, {Q5(3, "2.4", "/nonexistent/midiC3D0")}}, 1, {1, 0}, true, 0},
        {"re-enumerated between two rescans", {{Q5(2, "2.4", "/nonexistent/midiC2D0")}}, 1, {1, 0}, true, 0},
        {"unchanged", {{Q5(1, "2.4", "/nonexistent/midiC1D0")}}, 1, {}, true, 0},
        {"moved to another USB port", {{Q5(2, "2.3", "/nonexistent/midiC2D0")}}, 2, {1}, false, 1},
        {"a second one with its own serial",
         {{Q5(1, "2.4", "/nonexistent/midiC1D0"), Q5(2, "2.4", "/nonexistent/midiC2D0", "S2")}},
         2,
         {},
         true,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.rescan({Q5(1, "2.4", "/nonexistent/midiC1D0")});
        ASSERT_EQ(f.midi->numberOfDevices(), 1u);
        const Ref first = f.midi->device(0);
        const int32_t id = f.uniqueID(first);
        const Ref source = f.src(first);
        f.offlines.added.clear();
        for (const auto& s : c.later) f.rescan(s);

        EXPECT_EQ(f.midi->numberOfDevices(), c.devices);
        EXPECT_EQ(f.midi->device(0), first);
        EXPECT_EQ(f.uniqueID(first), id);
        EXPECT_EQ(f.src(first), source);
        std::vector<int32_t> changes;
        for (const auto& [ref, value] : f.offlines.seen) {
            if (ref == first) changes.push_back(value);
        }
        // Each value as it was when that notification was sent: the
        // notifications run after the rescans, so read the property once more.
        int32_t offline = -1;
        f.midi->getIntegerProperty(first, kPropertyOffline, &offline);
        EXPECT_EQ(offline, c.firstOnline ? 0 : 1);
        EXPECT_EQ(changes.size(), c.firstOffline.size());
        EXPECT_EQ(f.offlines.added.size(), c.added);
        if (c.devices == 2) {
            EXPECT_NE(f.uniqueID(f.midi->device(1)), id);
        }
    }
}

TEST(RawMidiRescan, NamesAndUSBIdentity) {
    ScannedDevice noProduct = Q5(1, "2.4", "/nonexistent/midiC1D0");
    noProduct.product.clear();
    noProduct.cardName = "Q5 Card";
    ScannedDevice bare = noProduct;
    bare.cardName.clear();
    ScannedDevice notUsb;
    notUsb.key = "card:VirMIDI";
    notUsb.card = 4;
    notUsb.cardId = "VirMIDI";
    notUsb.cardName = "Virtual Raw MIDI";
    notUsb.ports = {PortNode{4, 0, "/nonexistent/midiC4D0"}};
    EXPECT_EQ(DeviceName(Q5(1, "2.4", "x")), "Orva Q5");
    EXPECT_EQ(DeviceName(noProduct), "Q5 Card");
    EXPECT_EQ(DeviceName(bare), "USB Device 0x1f3a:0x0001");

    Fixture f;
    f.rescan({Q5(1, "2.4", "/nonexistent/midiC1D0"), notUsb});
    ASSERT_EQ(f.midi->numberOfDevices(), 2u);
    int32_t v = 0;
    std::string name;
    EXPECT_EQ(f.midi->getIntegerProperty(f.midi->device(0), kPropertyUSBVendorProduct, &v), kOk);
    EXPECT_EQ(v, 0x1F3A0001);
    EXPECT_EQ(f.midi->getIntegerProperty(f.midi->device(1), kPropertyUSBVendorProduct, &v), kErrUnknownObject);
    EXPECT_EQ(f.midi->getStringProperty(f.midi->device(1), kPropertyModel, &name), kOk);
    EXPECT_EQ(name, "Virtual Raw MIDI");
    // What --device chooses by: serial and port path on a USB device, only the
    // port path on one without a serial string, neither on a card that is not USB.
    ScannedDevice noSerial = Q5(2, "2.3", "/nonexistent/midiC2D0", "");
    noSerial.serial.clear();
    f.rescan({Q5(1, "2.4", "/nonexistent/midiC1D0"), notUsb, noSerial});
    ASSERT_EQ(f.midi->numberOfDevices(), 3u);
    const struct {
        Ref device;
        const char* serial;  // null: no such property
        const char* portPath;
    } identities[] = {
        {f.midi->device(0), "S1", "1-2.4"},
        {f.midi->device(1), nullptr, nullptr},
        {f.midi->device(2), nullptr, "1-2.3"},
    };
    for (const auto& row : identities) {
        std::string text;
        EXPECT_EQ(f.midi->getStringProperty(row.device, kPropertyUSBSerialNumber, &text) == kOk, row.serial != nullptr);
        if (row.serial) {
            EXPECT_EQ(text, row.serial);
        }
        EXPECT_EQ(f.midi->getStringProperty(row.device, kPropertyUSBPortPath, &text) == kOk, row.portPath != nullptr);
        if (row.portPath) {
            EXPECT_EQ(text, row.portPath);
        }
    }
    // Listing reads sysfs only: not one node was opened.
    EXPECT_EQ(f.opener.opens, 0);
    const auto listed = f.midi->listDevices();
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].scan.key, "usb:1:2.4:1f3a:0001:S1");
    EXPECT_TRUE(listed[0].online);
    EXPECT_EQ(listed[0].uniqueID, f.uniqueID(f.midi->device(0)));

    // Another run that finds the devices in another order gives each the same
    // unique ID: a listing's ID still names the same device in the next run.
    Fixture other;
    other.rescan({noSerial});
    other.rescan({noSerial, notUsb, Q5(1, "2.4", "/nonexistent/midiC1D0")});
    ASSERT_EQ(other.midi->numberOfDevices(), 3u);
    EXPECT_EQ(other.uniqueID(other.midi->device(0)), f.uniqueID(f.midi->device(2)));
    EXPECT_EQ(other.uniqueID(other.midi->device(1)), f.uniqueID(f.midi->device(1)));
    EXPECT_EQ(other.uniqueID(other.midi->device(2)), f.uniqueID(f.midi->device(0)));
}

Status SendSysex(Services& midi, Ref destination, const Bytes& bytes, int* completions, SysexSendRequest* req) {
    req->destination = destination;
    req->data = bytes.data();
    req->bytesToSend = static_cast<uint32_t>(bytes.size());
    req->completionRefCon = completions;
    req->completionProc = [](SysexSendRequest* r) { ++*static_cast<int*>(r->completionRefCon); };
    return midi.sendSysex(req);
}

bool WaitFor(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The kernel's proc entry lists outputs first, each substream's Owner PID the
// thread that opened it; the refusal names the process owning the direction
// that failed, never this program itself.
TEST(RawMidiOpening, BusyNodeIsRefusedNamingTheProcessHoldingThatDirectionAndNothingIsSent) {
    Fixture f;
    const std::string self = std::to_string(::getpid());
    std::filesystem::create_directories(f.folder.file("proc/asound/card1"));
    for (const char* id : {"4242", "4243", "4240"})
        std::filesystem::create_directories(f.folder.file(std::string("proc/") + id));
    f.folder.write("proc/asound/card1/midi0", "Orva Q5\n\nOutput 0\n  Tx bytes     : 0\n  Owner PID    : " + self +
                                                  "\n  Mode         : native\nInput 0\n  Rx bytes     : 0\n"
                                                  "  Owner PID    : 4243\n  Buffer size  : 4096\n");
    // 4243 is a thread ("midi-in") of the program 4240.
    f.folder.write("proc/4243/status", "Name:\tmidi-in\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t4240\nPid:\t4243\n");
    f.folder.write("proc/4243/comm", "midi-in\n");
    f.folder.write("proc/4240/comm", "synth\n");
    PtyDevice device;
    f.opener.lastingError = EBUSY;
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    const Ref dev = f.midi->device(0);
    Ref in = 0, out = 0;
    f.midi->inputPortCreate(
        f.client, "Orva Input", [](const PacketList&, void*, void*) {}, nullptr, &in);
    f.midi->outputPortCreate(f.client, "Orva Output", &out);

    EXPECT_EQ(f.midi->portConnectSource(in, f.src(dev), nullptr), kErrNotPermitted);
    const std::string inputHeld =
        device.nodeTarget() + " is in use by another program (synth, PID 4240); close that program and try again.";
    EXPECT_TRUE(f.log.contains("Raw MIDI: " + inputHeld));
    std::string why;
    EXPECT_EQ(f.midi->getStringProperty(f.src(dev), kPropertyOpenFailure, &why), kOk);
    EXPECT_EQ(why, inputHeld);

    // The output's owner is this very program: it is not named as another.
    const Bytes msg{0xF0, 0x01, 0xF7};
    int completions = 0;
    SysexSendRequest req;
    EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), msg, &completions, &req), kErrNotPermitted);
    EXPECT_TRUE(req.complete.load());
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(f.midi->getStringProperty(f.dst(dev), kPropertyOpenFailure, &why), kOk);
    EXPECT_EQ(why, device.nodeTarget() + " is in use by another program; close that program and try again.");
    EXPECT_FALSE(f.log.contains("PID " + self));
    uint8_t buffer[64];
    PacketList list;
    list.init(buffer, sizeof buffer);
    list.add(0, msg.data(), msg.size());
    EXPECT_EQ(f.midi->send(out, f.dst(dev), list), kErrNotPermitted);
    EXPECT_EQ(f.opener.written, 0u);
    EXPECT_TRUE(device.received(0).empty());

    // Once it opens, the endpoint no longer says why it did not.
    f.opener.lastingError = 0;
    list.init(buffer, sizeof buffer);
    EXPECT_EQ(f.midi->send(out, f.dst(dev), list), kOk);
    EXPECT_EQ(f.midi->getStringProperty(f.dst(dev), kPropertyOpenFailure, &why), kOk);
    EXPECT_EQ(why, "");
}

// What an interrupted run left on the node is no reply to this one: it is
// dropped when the input is opened; what comes after arrives.
TEST(RawMidiOpening, WhatWasPendingBeforeTheOpenIsDiscarded) {
    Fixture f;
    PtyDevice device;
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    device.send({0xF0, 0x00, 0x01, 0xF7});
    ASSERT_TRUE(device.waitUntilPending());
    struct Got {
        std::mutex mutex;
        Bytes bytes;
        static void read(const PacketList& list, void* refCon, void*) {
            auto* self = static_cast<Got*>(refCon);
            std::lock_guard<std::mutex> lock(self->mutex);
            list.forEach([&](const Packet& p) { self->bytes.insert(self->bytes.end(), p.data, p.data + p.length); });
        }
        Bytes taken() {
            std::lock_guard<std::mutex> lock(mutex);
            return bytes;
        }
    } got;
    Ref in = 0;
    f.midi->inputPortCreate(f.client, "Orva Input", &Got::read, &got, &in);
    ASSERT_EQ(f.midi->portConnectSource(in, f.src(f.midi->device(0)), nullptr), kOk);
    const Bytes fresh{0xF0, 0x00, 0x02, 0xF7};
    device.send(fresh);
    ASSERT_TRUE(WaitFor([&] { return got.taken().size() >= fresh.size(); }));
    EXPECT_EQ(got.taken(), fresh);
}

TEST(RawMidiOpening, AccessDeniedForAMomentThenGranted) {
    Fixture f;
    PtyDevice device;
    f.opener.openErrors = {EACCES, EACCES, EACCES};
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    const Ref dev = f.midi->device(0);
    Ref out = 0;
    f.midi->outputPortCreate(f.client, "Orva Output", &out);
    const Bytes msg{0xF0, 0x02, 0xF7};
    int completions = 0;
    SysexSendRequest req;
    EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), msg, &completions, &req), kOk);
    EXPECT_EQ(device.received(msg.size()), msg);
    EXPECT_TRUE(WaitFor([&] { return req.complete.load(); }));
    EXPECT_EQ(f.opener.opens, 4);
    EXPECT_FALSE(f.log.contains("permission"));
}

TEST(RawMidiOpening, LastingAccessDeniedSaysHowAccessIsGranted) {
    Fixture f;
    f.opener.lastingError = EACCES;
    f.rescan({Q5(1, "2.4", "/nonexistent/midiC1D0")});
    Ref in = 0;
    f.midi->inputPortCreate(
        f.client, "Orva Input", [](const PacketList&, void*, void*) {}, nullptr, &in);
    EXPECT_EQ(f.midi->portConnectSource(in, f.src(f.midi->device(0)), nullptr), kErrNotPermitted);
    EXPECT_TRUE(f.log.contains("No permission to open /nonexistent/midiC1D0"));
    EXPECT_TRUE(f.log.contains("'audio' group"));
    EXPECT_GT(f.opener.opens, 2);  // retried for a while first
}

TEST(RawMidiSending, DeviceGoneMidSendCompletesEveryRequestExactlyOnce) {
    Fixture f;
    PtyDevice device;
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    const Ref dev = f.midi->device(0);
    f.opener.writeLimit = 10;  // the device vanishes 10 bytes into the first message
    const Bytes first(200, 0x11);
    const Bytes second(50, 0x22);
    int c1 = 0, c2 = 0;
    SysexSendRequest r1, r2;
    EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), first, &c1, &r1), kOk);
    EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), second, &c2, &r2), kOk);
    ASSERT_TRUE(WaitFor([&] { return r1.complete.load() && r2.complete.load(); }));
    EXPECT_EQ(c1, 1);
    EXPECT_EQ(c2, 1);
    EXPECT_EQ(device.received(10).size(), 10u);
    EXPECT_TRUE(f.log.contains("the device is gone"));

    // The next rescan takes it offline; once it answers again it is back,
    // under the same ref.
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    int32_t offline = 0;
    f.midi->getIntegerProperty(dev, kPropertyOffline, &offline);
    EXPECT_EQ(offline, 1);
    f.opener.writeLimit = SIZE_MAX;
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    f.midi->getIntegerProperty(dev, kPropertyOffline, &offline);
    EXPECT_EQ(offline, 0);
    int c3 = 0;
    SysexSendRequest r3;
    const Bytes third{0xF0, 0x03, 0xF7};
    EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), third, &c3, &r3), kOk);
    EXPECT_TRUE(WaitFor([&] { return r3.complete.load(); }));
    Bytes expected(10, 0x11);
    for (uint8_t b : third) expected.push_back(b);
    EXPECT_EQ(device.received(expected.size()), expected);
}

TEST(RawMidiInput, RealTimeBytesInsideASysexArriveAsPacketsOfTheirOwn) {
    Fixture f;
    PtyDevice device;
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    struct Packets {
        std::mutex mutex;
        std::vector<Bytes> packets;
        static void read(const PacketList& list, void* refCon, void*) {
            auto* self = static_cast<Packets*>(refCon);
            std::lock_guard<std::mutex> lock(self->mutex);
            list.forEach([&](const Packet& p) { self->packets.emplace_back(p.data, p.data + p.length); });
        }
        size_t size() {
            std::lock_guard<std::mutex> lock(mutex);
            return packets.size();
        }
    } got;
    Ref in = 0;
    f.midi->inputPortCreate(f.client, "Orva Input", &Packets::read, &got, &in);
    ASSERT_EQ(f.midi->portConnectSource(in, f.src(f.midi->device(0)), nullptr), kOk);
    device.send({0xF0, 0x01, 0x02, 0xFE, 0x03, 0xF8, 0x04, 0xF7, 0x90, 0x3C, 0x40});
    ASSERT_TRUE(WaitFor([&] { return got.size() >= 4; }));
    const std::vector<Bytes> expected{{0xFE}, {0xF8}, {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}, {0x90, 0x3C, 0x40}};
    std::lock_guard<std::mutex> lock(got.mutex);
    EXPECT_EQ(got.packets, expected);
}

// A pseudo-terminal that nobody put into raw mode stands in for the node: the
// bytes that a terminal would edit, translate or echo (newline, carriage
// return, interrupt, end of file, erase, flow control) pass unchanged both ways,
// and nothing the device sends comes back to it.
TEST(RawMidiTerminal, ATerminalNodeAsTheSystemMakesItPassesEveryByteUnchanged) {
    Fixture f;
    PtyDevice device(PtyDevice::Mode::AsMade);
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    const Ref dev = f.midi->device(0);
    struct Packets {
        std::mutex mutex;
        Bytes bytes;
        static void read(const PacketList& list, void* refCon, void*) {
            auto* self = static_cast<Packets*>(refCon);
            std::lock_guard<std::mutex> lock(self->mutex);
            list.forEach([&](const Packet& p) { self->bytes.insert(self->bytes.end(), p.data, p.data + p.length); });
        }
        Bytes taken() {
            std::lock_guard<std::mutex> lock(mutex);
            return bytes;
        }
    } got;
    Ref in = 0;
    f.midi->inputPortCreate(f.client, "Orva Input", &Packets::read, &got, &in);
    ASSERT_EQ(f.midi->portConnectSource(in, f.src(dev), nullptr), kOk);

    const Bytes message{0xF0, 0x0A, 0x0D, 0x03, 0x04, 0x1A, 0x7F, 0x11, 0x13, 0x15, 0x17, 0x0A, 0xF7};
    int completions = 0;
    SysexSendRequest request;
    EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), message, &completions, &request), kOk);
    ASSERT_TRUE(WaitFor([&] { return request.complete.load(); }));
    EXPECT_EQ(device.received(message.size()), message);

    device.send(message);
    EXPECT_TRUE(WaitFor([&] { return got.taken().size() >= message.size(); }));
    EXPECT_EQ(got.taken(), message);
    // A terminal echoes as it takes the bytes in, before the host can read
    // them: an echo would be there by now.
    EXPECT_EQ(device.received(message.size()), message);
}

}  // namespace
