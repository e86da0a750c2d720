// What only the raw MIDI backend does: rescans that keep a device's identity,
// opening nodes that are busy, not yet accessible or gone, and the input path.
// The scan is fed directly; nodes are pseudo-terminals or nothing at all.
#include "tests/rawmidi/PtyDevice.h"

#include "platform/clock/SimClock.h"
#include "platform/dispatch/LoopQueue.h"
#include "platform/midi/rawmidi/Hotplug.h"
#include "platform/midi/rawmidi/RawMidiServices.h"
#include "platform/midi/rawmidi/Sender.h"
#include "tests/support/SimWorld.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <sound/asound.h>
#include <sys/ioctl.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace orva::platform;
using namespace orva::platform::midi;
using namespace orva::platform::midi::rawmidi;
using orva::test::PtyDevice;
using orva::test::TempFolder;
using orva::test::WaitUntil;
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

// Opens as the system does, except for the errors a test scripts in turn. A
// control device may be scripted too: it answers the raw MIDI information of
// a node with so many input and output subdevices, and takes a preferred
// subdevice, which the next open of the node on that thread gets unless the
// test makes the kernel hand out another.
class ScriptedOpener final : public Opener {
public:
    std::mutex mutex;
    std::deque<int> openErrors;    // 0: open for real
    int lastingError = 0;          // once the script is used up
    size_t writeLimit = SIZE_MAX;  // bytes written before writes fail with ENODEV
    size_t written = 0;
    int opens = 0;  // of MIDI nodes
    // The scripted control device.
    std::string controlPath;  // empty: none answers
    unsigned inputs = 1, outputs = 1;
    int handedOut = -1;  // >= 0: the subdevice every open gets, whatever was preferred
    std::vector<int> openedSubdevices;
    // A node that is no terminal, as the kernel's is: opens give the write end
    // of a pipe whose read end is `pipeRead`.
    bool nodeAsPipe = false;
    int pipeRead = -1;
    std::deque<int> writeErrors;             // per write: 0 writes for real
    std::deque<int> drainErrors;             // per drain: 0 drains for real
    std::vector<snd_rawmidi_params> params;  // as the backend set them
    size_t overruns = 0;                     // input bytes the "kernel" dropped
    // Writes wait here while held, then fail with the next scripted error.
    bool holdWrites = false;
    bool writing = false;
    std::condition_variable released;

    ~ScriptedOpener() override {
        if (pipeRead >= 0) ::close(pipeRead);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        holdWrites = false;
        released.notify_all();
    }
    Bytes piped() {
        Bytes out;
        uint8_t buffer[4096];
        for (;;) {
            const ssize_t n = ::read(pipeRead, buffer, sizeof buffer);
            if (n <= 0) return out;
            out.insert(out.end(), buffer, buffer + n);
        }
    }

    int open(const char* path, int flags) override {
        if (path == controlPath) {
            const int fd = system_.open("/dev/null", O_RDONLY | O_CLOEXEC);
            std::lock_guard<std::mutex> lock(mutex);
            controls.insert(fd);
            return fd;
        }
        int error = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (std::string(path).find("controlC") != std::string::npos) return -ENOENT;
            ++opens;
            if (!openErrors.empty()) {
                error = openErrors.front();
                openErrors.pop_front();
            } else {
                error = lastingError;
            }
        }
        if (error != 0) return -error;
        int fd = -1;
        if (nodeAsPipe) {
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -errno;
            std::lock_guard<std::mutex> lock(mutex);
            if (pipeRead >= 0) ::close(pipeRead);
            pipeRead = ends[0];
            fd = ends[1];
        } else {
            fd = system_.open(path, flags);
        }
        std::lock_guard<std::mutex> lock(mutex);
        const auto preferred = preference.find(std::this_thread::get_id());
        const int given = handedOut >= 0 ? handedOut : preferred != preference.end() ? preferred->second : 0;
        if (fd >= 0) subdeviceOf[fd] = given;
        openedSubdevices.push_back(given);
        return fd;
    }
    void close(int fd) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (controls.erase(fd) != 0) preference.erase(std::this_thread::get_id());
            subdeviceOf.erase(fd);
        }
        system_.close(fd);
    }
    ssize_t read(int fd, void* bytes, size_t length) override { return system_.read(fd, bytes, length); }
    int ioctl(int fd, unsigned long request, void* argument) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (controls.count(fd) != 0) {
            if (request == SNDRV_CTL_IOCTL_RAWMIDI_PREFER_SUBDEVICE) {
                preference[std::this_thread::get_id()] = *static_cast<int*>(argument);
                return 0;
            }
            if (request != SNDRV_CTL_IOCTL_RAWMIDI_INFO) return -ENOTTY;
            auto* info = static_cast<snd_rawmidi_info*>(argument);
            const unsigned count = info->stream == SNDRV_RAWMIDI_STREAM_INPUT ? inputs : outputs;
            if (count == 0) return -ENXIO;
            if (info->subdevice >= count) return -ENXIO;
            info->subdevices_count = count;
            std::snprintf(reinterpret_cast<char*>(info->name), sizeof info->name, "Orva Q5 MIDI");
            std::snprintf(reinterpret_cast<char*>(info->subname), sizeof info->subname,
                          info->subdevice == 0 ? "Orva Q5 MIDI %u" : "MIDI %u", info->subdevice + 1);
            return 0;
        }
        const auto given = subdeviceOf.find(fd);
        if (request == SNDRV_RAWMIDI_IOCTL_INFO && given != subdeviceOf.end() && !controlPath.empty()) {
            auto* info = static_cast<snd_rawmidi_info*>(argument);
            info->subdevice = static_cast<unsigned>(given->second);
            return 0;
        }
        if (request == SNDRV_RAWMIDI_IOCTL_PARAMS) {
            params.push_back(*static_cast<snd_rawmidi_params*>(argument));
            return 0;
        }
        if (request == SNDRV_RAWMIDI_IOCTL_STATUS) {
            auto* status = static_cast<snd_rawmidi_status*>(argument);
            status->xruns = overruns;
            overruns = 0;
            return 0;
        }
        if (request == SNDRV_RAWMIDI_IOCTL_DRAIN && !drainErrors.empty()) {
            const int error = drainErrors.front();
            drainErrors.pop_front();
            if (error != 0) return -error;
        }
        return system_.ioctl(fd, request, argument);
    }
    ssize_t write(int fd, const void* bytes, size_t length) override {
        std::unique_lock<std::mutex> lock(mutex);
        writing = true;
        released.notify_all();
        released.wait(lock, [&] { return !holdWrites; });
        writing = false;
        if (!writeErrors.empty()) {
            const int error = writeErrors.front();
            writeErrors.pop_front();
            if (error != 0) return -error;
        }
        if (written >= writeLimit) return -ENODEV;
        const size_t n = std::min(length, writeLimit - written);
        const ssize_t done = system_.write(fd, bytes, n);
        if (done > 0) written += static_cast<size_t>(done);
        return done;
    }

private:
    SystemOpener system_;
    std::set<int> controls;
    std::map<std::thread::id, int> preference;
    std::map<int, int> subdeviceOf;
};

// Every byte a read procedure was given, in order; read on the test's thread.
struct Collected {
    std::mutex mutex;
    Bytes bytes;
    static void read(const PacketList& list, void* refCon, void*) {
        auto* self = static_cast<Collected*>(refCon);
        std::lock_guard<std::mutex> lock(self->mutex);
        list.forEach([&](const Packet& p) { self->bytes.insert(self->bytes.end(), p.data, p.data + p.length); });
    }
    Bytes taken() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes;
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return bytes.size();
    }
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
    // The updater's port pair on the client; the input's bytes are dropped.
    Ref inputPort(ReadProc proc = nullptr, void* refCon = nullptr) {
        if (proc == nullptr) proc = [](const PacketList&, void*, void*) {};
        Ref port = 0;
        midi->inputPortCreate(client, "Orva Input", proc, refCon, &port);
        return port;
    }
    Ref outputPort() {
        Ref port = 0;
        midi->outputPortCreate(client, "Orva Output", &port);
        return port;
    }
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
    // As the kernel names such a card ("%#04x"); its ports take the same name.
    EXPECT_EQ(DeviceName(bare), "USB Device 0x1f3a:0x01");
    EXPECT_EQ(DefaultPortName(bare, 0), "USB Device 0x1f3a:0x01 MIDI 1");
    EXPECT_EQ(DefaultPortName(noProduct, 1), "Q5 Card MIDI 2");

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

// A node with subdevices is one port per subdevice; each direction listed
// only where the device has it; a port is opened by asking the kernel for its
// subdevice, and a port the kernel did not give is taken as held.
TEST(RawMidiSubdevices, EachSubdeviceIsAPortOpenedAsItselfAndAMissingDirectionIsNotListed) {
    Fixture f;
    PtyDevice device;
    ScannedDevice d = Q5(1, "2.4", device.nodeTarget());
    const std::string node = device.nodeTarget();
    // The control device cannot be asked at first: one port, named by the
    // kernel's default. It is asked again at every rescan.
    f.rescan({d});
    const Ref dev = f.midi->device(0);
    ASSERT_EQ(f.midi->numberOfEntities(dev), 1u);
    f.opener.controlPath = node.substr(0, node.rfind('/') + 1) + "controlC1";
    f.opener.inputs = 2;
    f.opener.outputs = 2;
    f.rescan({d});
    ASSERT_EQ(f.midi->numberOfEntities(dev), 2u);
    std::string name;
    f.midi->getStringProperty(f.midi->source(f.midi->entity(dev, 0), 0), kPropertyName, &name);
    EXPECT_EQ(name, "Orva Q5 MIDI 1");
    f.midi->getStringProperty(f.midi->destination(f.midi->entity(dev, 1), 0), kPropertyName, &name);
    EXPECT_EQ(name, "MIDI 2");

    Ref in = 0;
    f.midi->inputPortCreate(
        f.client, "Orva Input", [](const PacketList&, void*, void*) {}, nullptr, &in);
    const Ref second = f.midi->source(f.midi->entity(dev, 1), 0);
    EXPECT_EQ(f.midi->portConnectSource(in, second, nullptr), kOk);
    EXPECT_EQ(f.opener.openedSubdevices, (std::vector<int>{1}));
    f.midi->portDisconnectSource(in, second);

    // The kernel hands out port 1 where port 2 was asked for: port 2 is held.
    f.opener.handedOut = 0;
    EXPECT_EQ(f.midi->portConnectSource(in, second, nullptr), kErrNotPermitted);
    EXPECT_TRUE(f.log.contains(node + " is in use by another program"));

    // A device with one direction only: its missing direction is not there
    // to be opened, nor said to be in use.
    Fixture g;
    g.opener.controlPath = f.opener.controlPath;
    g.opener.inputs = 0;
    g.opener.outputs = 1;
    g.rescan({d});
    const Ref entity = g.midi->entity(g.midi->device(0), 0);
    EXPECT_EQ(g.midi->numberOfSources(entity), 0u);
    EXPECT_EQ(g.midi->numberOfDestinations(entity), 1u);
    EXPECT_FALSE(g.log.contains("in use"));
}

Status SendSysex(Services& midi, Ref destination, const Bytes& bytes, int* completions, SysexSendRequest* req) {
    req->destination = destination;
    req->data = bytes.data();
    req->bytesToSend = static_cast<uint32_t>(bytes.size());
    req->completionRefCon = completions;
    req->completionProc = [](SysexSendRequest* r) { ++*static_cast<int*>(r->completionRefCon); };
    return midi.sendSysex(req);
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
    const Ref in = f.inputPort(), out = f.outputPort();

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
    Collected got;
    const Ref in = f.inputPort(&Collected::read, &got);
    ASSERT_EQ(f.midi->portConnectSource(in, f.src(f.midi->device(0)), nullptr), kOk);
    const Bytes fresh{0xF0, 0x00, 0x02, 0xF7};
    device.send(fresh);
    ASSERT_TRUE(WaitUntil([&] { return got.taken().size() >= fresh.size(); }));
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
    EXPECT_TRUE(WaitUntil([&] { return req.complete.load(); }));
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

// A device that comes back with a node nobody may open yet (udev still
// setting its rights): its connected input is opened on a later rescan, once
// access is there, without a wait on the rescanning thread.
TEST(RawMidiOpening, AnInputRefusedAccessAfterAReturnOpensOnALaterRescan) {
    Fixture f;
    PtyDevice device;
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    const Ref dev = f.midi->device(0);
    Collected got;
    const Ref in = f.inputPort(&Collected::read, &got);
    ASSERT_EQ(f.midi->portConnectSource(in, f.src(dev), nullptr), kOk);
    f.rescan({});
    f.opener.lastingError = EACCES;
    const uint64_t before = f.clock.nowUs();
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    EXPECT_EQ(f.clock.nowUs(), before) << "the rescan waited for access";
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    f.opener.lastingError = 0;
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    const Bytes reply{0xF0, 0x00, 0x05, 0xF7};
    device.send(reply);
    EXPECT_TRUE(WaitUntil([&] { return got.size() >= reply.size(); }));
    // Said once, not at every rescan.
    size_t said = 0;
    {
        std::lock_guard<std::mutex> lock(f.log.mutex);
        for (const auto& line : f.log.lines) said += line.find("No permission to open") != std::string::npos;
    }
    EXPECT_EQ(said, 1u);
}

// Each node opened gets a larger input buffer and no Active Sensing byte at
// close; input the kernel dropped is said.
TEST(RawMidiOpening, NodesAreSetUpAndDroppedInputIsSaid) {
    Fixture f;
    PtyDevice device;
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    const Ref dev = f.midi->device(0);
    const Ref in = f.inputPort(), out = f.outputPort();
    ASSERT_EQ(f.midi->portConnectSource(in, f.src(dev), nullptr), kOk);
    uint8_t none[PacketList::kHeaderSize];
    PacketList nothing;
    nothing.init(none, sizeof none);
    ASSERT_EQ(f.midi->send(out, f.dst(dev), nothing), kOk);
    ASSERT_EQ(f.opener.params.size(), 2u);
    EXPECT_EQ(f.opener.params[0].stream, SNDRV_RAWMIDI_STREAM_INPUT);
    EXPECT_GT(f.opener.params[0].buffer_size, 4096u);
    EXPECT_EQ(f.opener.params[1].stream, SNDRV_RAWMIDI_STREAM_OUTPUT);
    for (const auto& p : f.opener.params) EXPECT_EQ(p.no_active_sensing, 1u);

    f.opener.overruns = 12;
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    EXPECT_TRUE(f.log.contains(device.nodeTarget() + " dropped 12 bytes of input"));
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
    ASSERT_TRUE(WaitUntil([&] { return r1.complete.load() && r2.complete.load(); }));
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
    EXPECT_TRUE(WaitUntil([&] { return r3.complete.load(); }));
    Bytes expected(10, 0x11);
    for (uint8_t b : third) expected.push_back(b);
    EXPECT_EQ(device.received(expected.size()), expected);
}

// The kernel's EIO is a time-out of a device that is still there: the request
// failed, the node stays open and the next one goes out. ENODEV is gone.
TEST(RawMidiSending, ATimeOutFailsTheRequestButOnlyENODEVMeansGone) {
    struct Case {
        const char* what;
        int writeError, drainError;
        bool offlineAfter;
    };
    const Case cases[] = {
        {"write timed out", EIO, 0, false},
        {"drain timed out", 0, EIO, false},
        {"unplugged", ENODEV, 0, true},
        {"unplugged while draining", 0, ENODEV, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        f.opener.nodeAsPipe = true;
        f.rescan({Q5(1, "2.4", "/nonexistent/midiC1D0")});
        const Ref dev = f.midi->device(0);
        f.opener.writeErrors = {c.writeError};
        f.opener.drainErrors = {c.drainError};
        const Bytes first{0xF0, 0x01, 0xF7}, second{0xF0, 0x02, 0xF7};
        int c1 = 0, c2 = 0;
        SysexSendRequest r1, r2;
        EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), first, &c1, &r1), kOk);
        ASSERT_TRUE(WaitUntil([&] { return r1.complete.load(); }));
        EXPECT_EQ(r1.result, kErrNotPermitted);
        f.rescan({Q5(1, "2.4", "/nonexistent/midiC1D0")});
        int32_t offline = -1;
        f.midi->getIntegerProperty(dev, kPropertyOffline, &offline);
        EXPECT_EQ(offline, c.offlineAfter ? 1 : 0);
        if (c.offlineAfter) continue;
        f.opener.piped();
        EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), second, &c2, &r2), kOk);
        ASSERT_TRUE(WaitUntil([&] { return r2.complete.load(); }));
        EXPECT_EQ(r2.result, kOk);
        EXPECT_EQ(f.opener.piped(), second);
        EXPECT_EQ(f.opener.opens, 1) << "the node was not opened again";
    }
}

// A write that fails on a descriptor the node no longer uses (it went and came
// back meanwhile) closes that descriptor only: the node's new one keeps
// carrying the sends behind it.
TEST(RawMidiSending, AFailedWriteClosesOnlyTheDescriptorItUsed) {
    Fixture f;
    PtyDevice device;
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    const Ref dev = f.midi->device(0);
    f.opener.holdWrites = true;
    f.opener.writeErrors = {ENODEV};
    const Bytes first{0xF0, 0x01, 0xF7}, second{0xF0, 0x02, 0xF7};
    int c1 = 0, c2 = 0;
    SysexSendRequest r1, r2;
    EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), first, &c1, &r1), kOk);
    {
        std::unique_lock<std::mutex> lock(f.opener.mutex);
        ASSERT_TRUE(f.opener.released.wait_for(lock, std::chrono::seconds(5), [&] { return f.opener.writing; }));
    }
    f.rescan({});
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), second, &c2, &r2), kOk);
    f.opener.release();
    ASSERT_TRUE(WaitUntil([&] { return r1.complete.load() && r2.complete.load(); }));
    EXPECT_EQ(r1.result, kErrNotPermitted);
    EXPECT_EQ(r2.result, kOk);
    EXPECT_EQ(device.received(second.size()), second);
}

// Taking a node offline never waits for room in the sender's queue: a full
// queue behind a write that does not end cannot hold up a rescan.
TEST(RawMidiSending, AbandoningANodeNeverWaitsForTheQueue) {
    Fixture f;
    PtyDevice device;
    f.rescan({Q5(1, "2.4", device.nodeTarget())});
    const Ref dev = f.midi->device(0);
    f.opener.holdWrites = true;
    const Bytes message{0xF0, 0x01, 0xF7};
    std::vector<SysexSendRequest> requests(Sender::kQueueSlots);
    int completions = 0;
    for (auto& r : requests) EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), message, &completions, &r), kOk);
    auto offline = std::async(std::launch::async, [&] { f.rescan({}); });
    const bool done = offline.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    f.opener.release();
    EXPECT_TRUE(done) << "the rescan waited for a queue slot";
    offline.wait();
    ASSERT_TRUE(WaitUntil([&] { return requests.back().complete.load(); }));
}

// The backend's threads carry names that say what they are, for a person
// looking at the process.
TEST(RawMidiThreads, EveryThreadIsNamed) {
    TempFolder folder;
    LoopQueue queue;
    auto midi =
        RawMidiServices::create(Roots{folder.file("sys"), folder.file("dev/snd"), folder.file("proc")}, queue, nullptr);
    ASSERT_TRUE(midi);
    auto names = [] {
        std::set<std::string> seen;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            seen.insert(name);
        }
        return seen;
    };
    // Each thread names itself as it starts.
    EXPECT_TRUE(WaitUntil([&] {
        const auto seen = names();
        return seen.count("midi-input") + seen.count("midi-sender") + seen.count("midi-hotplug") == 3;
    }));
}

// With no descriptor left for its eventfd and inotify, the hot-plug thread
// still stops when asked (the program would otherwise hang at its end).
TEST(RawMidiThreads, TheHotplugThreadStopsWithoutItsDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The address sanitizer's runtime needs descriptors of its own in the
    // child to start a thread; the other builds run this.
    GTEST_SKIP() << "not under the address sanitizer";
#endif
    TempFolder folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int lowest = ::dup(0);
        ::close(lowest);
        const rlimit none{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
        ::setrlimit(RLIMIT_NOFILE, &none);
        {
            Hotplug hotplug(folder.file("dev/snd"), [] {});
        }
        ::_exit(0);
    }
    int status = -1;
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    EXPECT_TRUE(ended) << "the hot-plug thread did not stop";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A listing beside rescans sees one whole list, as one rescan left it.
TEST(RawMidiThreads, ListingBesideRescansSeesWholeLists) {
    Fixture f;
    std::atomic<bool> stop{false};
    std::thread lister([&] {
        while (!stop) {
            for (const auto& d : f.midi->listDevices()) EXPECT_EQ(d.scan.ports.size(), 1u);
        }
    });
    for (int i = 0; i < 200; ++i) {
        f.scan.devices = {Q5(1 + i % 2, "2.4", "/nonexistent/midiC" + std::to_string(1 + i % 2) + "D0")};
        if (i % 3 == 0) f.scan.devices.clear();
        f.midi->rescan();
    }
    stop = true;
    lister.join();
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
    ASSERT_TRUE(WaitUntil([&] { return got.size() >= 4; }));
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
    Collected got;
    const Ref in = f.inputPort(&Collected::read, &got);
    ASSERT_EQ(f.midi->portConnectSource(in, f.src(dev), nullptr), kOk);

    const Bytes message{0xF0, 0x0A, 0x0D, 0x03, 0x04, 0x1A, 0x7F, 0x11, 0x13, 0x15, 0x17, 0x0A, 0xF7};
    int completions = 0;
    SysexSendRequest request;
    EXPECT_EQ(SendSysex(*f.midi, f.dst(dev), message, &completions, &request), kOk);
    ASSERT_TRUE(WaitUntil([&] { return request.complete.load(); }));
    EXPECT_EQ(device.received(message.size()), message);

    device.send(message);
    EXPECT_TRUE(WaitUntil([&] { return got.taken().size() >= message.size(); }));
    EXPECT_EQ(got.taken(), message);
    // A terminal echoes as it takes the bytes in, before the host can read
    // them: an echo would be there by now.
    EXPECT_EQ(device.received(message.size()), message);
}

}  // namespace
