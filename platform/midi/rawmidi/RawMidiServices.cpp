#include "platform/midi/rawmidi/RawMidiServices.h"

#include "platform/clock/SystemClock.h"
#include "platform/midi/MidiObjectTable.h"
#include "platform/midi/rawmidi/ControlDevice.h"
#include "platform/midi/rawmidi/Hotplug.h"
#include "platform/midi/rawmidi/InputThread.h"
#include "platform/midi/rawmidi/Sender.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

namespace orva::platform::midi::rawmidi {

namespace {

// One raw MIDI device node: one entity with its source and destination. The
// table finds the node from either endpoint; the node keeps its source, which
// its input is read for.
struct Node {
    Ref source = 0;
    Ref destination = 0;
    PortNode port;  // guarded by Impl::mutex
    int inFd = -1;  // guarded by Impl::mutex
    std::atomic<bool> goneSeen{false};
    Sender::Output output;
};

struct Known {
    Ref device = 0;
    bool online = false;
    ScannedDevice scan;
    std::vector<Node*> nodes;  // by index of the scan's ports
};

// The kernel's raw MIDI device passes every byte as it is. A terminal standing
// in for a device node (a pseudo-terminal of a test rig or an emulated device)
// would by default edit lines, echo the device's bytes back to it and turn
// 0x0A into 0x0D 0x0A: it is put into raw mode. A real device node is no
// terminal and is left as it is.
void PassBytesUnchanged(int fd) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) return;
    ::cfmakeraw(&mode);
    ::tcsetattr(fd, TCSANOW, &mode);
}

// Reads at most `limit` bytes of a small text file; empty when unreadable.
std::string readSmallFile(const std::string& path, size_t limit = 4096) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// Reads the decimal number that follows `label` in `text`; 0 when none does.
long numberAfter(const std::string& text, size_t from, const char* label) {
    const auto at = text.find(label, from);
    if (at == std::string::npos) return 0;
    size_t i = at + std::strlen(label);
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ':')) ++i;
    long value = 0;
    size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 9) {
        value = value * 10 + (text[i] - '0');
        ++i;
        ++digits;
    }
    return digits == 0 ? 0 : value;
}

// The Owner PID of the port's substream of one direction, from the kernel's
// proc entry of the raw MIDI device: a section per substream, "Output <n>"
// sections first, then "Input <n>", each with an "Owner PID" line while
// open. 0 when it does not say.
long ownerIdOf(const Roots& roots, const PortNode& port, bool input) {
    const std::string info =
        readSmallFile(roots.proc + "/asound/card" + std::to_string(port.card) + "/midi" + std::to_string(port.device));
    const std::string heading = input ? "Input " : "Output ";
    size_t start = 0;
    bool inSection = false;
    while (start < info.size()) {
        size_t end = info.find('\n', start);
        if (end == std::string::npos) end = info.size();
        const std::string line = info.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line[0] != ' ') {
            inSection = false;
            if (line.rfind(heading, 0) == 0) {
                const long number = numberAfter(line, 0, heading.c_str());
                inSection = port.subdevice < 0 || number == port.subdevice;
            }
            continue;
        }
        if (inSection && line.find("Owner PID") != std::string::npos) {
            const long pid = numberAfter(line, 0, "Owner PID");
            if (pid > 0) return pid;
        }
    }
    return 0;
}

// "<name>, PID <pid>" of the program holding the port's given direction; empty
// when the system does not say, or when it is this program: the kernel
// records the thread that opened the port, and the program is that thread's
// group.
std::string ownerOf(const Roots& roots, const PortNode& port, bool input) {
    if (port.card < 0 || port.device < 0) return {};
    const long id = ownerIdOf(roots, port, input);
    if (id <= 0) return {};
    const long group = numberAfter(readSmallFile(roots.proc + "/" + std::to_string(id) + "/status"), 0, "\nTgid");
    const long pid = group > 0 ? group : id;
    if (pid == static_cast<long>(::getpid())) return {};
    std::string comm = readSmallFile(roots.proc + "/" + std::to_string(pid) + "/comm", 64);
    comm.erase(std::remove_if(comm.begin(), comm.end(), [](char c) { return c == '\n' || c < ' '; }), comm.end());
    return (comm.empty() ? "" : comm + ", ") + "PID " + std::to_string(pid);
}

// What a refused open means to the person, in one sentence.
std::string openFailureSentence(int error, const std::string& node, const std::string& owner) {
    if (error == EBUSY) {
        return node + " is in use by another program" + (owner.empty() ? std::string() : " (" + owner + ")") +
               "; close that program and try again.";
    }
    if (error == EACCES || error == EPERM) {
        return "No permission to open " + node +
               "; access to MIDI devices is usually granted through the 'audio' group or the seat's access rules "
               "(log in again after a change).";
    }
    return "Cannot open " + node + ": " + std::strerror(error) + ".";
}

// What an earlier run left unread on the node is no reply to anything of this
// run. A terminal standing in for the node drops it at once; the kernel's
// node drops input while nobody has it open, but what came since the open
// is read and dropped (bounded: a device that keeps sending cannot hold the
// open here). The read also starts the kernel's input.
void discardPending(Opener& opener, int fd, bool input) {
    if (::isatty(fd) != 0) {
        ::tcflush(fd, input ? TCIFLUSH : TCOFLUSH);
        return;
    }
    if (!input) return;
    std::array<uint8_t, 256> dropped{};
    for (int i = 0; i < 256; ++i) {
        if (opener.read(fd, dropped.data(), dropped.size()) <= 0) break;
    }
}

bool samePorts(const ScannedDevice& a, const ScannedDevice& b) {
    if (a.ports.size() != b.ports.size()) return false;
    for (size_t i = 0; i < a.ports.size(); ++i) {
        const PortNode& x = a.ports[i];
        const PortNode& y = b.ports[i];
        if (x.node != y.node || x.card != y.card || x.device != y.device || x.subdevice != y.subdevice ||
            x.hasInput != y.hasInput || x.hasOutput != y.hasOutput) {
            return false;
        }
    }
    return true;
}

// FNV-1a over the identity key.
int32_t uniqueIDFor(const std::string& key) {
    uint32_t hash = 2166136261u;
    for (const char c : key) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 16777619u;
    }
    const auto id = static_cast<int32_t>(hash & 0x7FFFFFFFu);
    return id != 0 ? id : 1;
}

}  // namespace

std::string DeviceName(const ScannedDevice& device) {
    if (!device.product.empty()) return device.product;
    if (!device.cardName.empty()) return device.cardName;
    if (device.usb) {
        char name[32];
        std::snprintf(name, sizeof name, "USB Device 0x%04x:0x%04x", device.vendorID, device.productID);
        return name;
    }
    return device.cardId;
}

struct RawMidiServices::Impl final : InputThread::Sink {
    Impl(Options o, TaskQueue& queue, LogProc l) : options(std::move(o)), log(std::move(l)), table(queue) {
        opener = options.opener != nullptr ? options.opener : &systemOpener;
        clock = options.clock != nullptr ? options.clock : &systemClock;
        if (!options.scan) {
            const Roots roots = options.roots;
            options.scan = [roots] { return ScanRawMidi(roots); };
        }
        if (!log) log = [](const std::string&) {};
    }

    Options options;
    LogProc log;
    SystemOpener systemOpener;
    SystemClock systemClock;
    Opener* opener = nullptr;
    Clock* clock = nullptr;
    MidiObjectTable table;

    std::mutex rescanMutex;  // one rescan at a time; taken before mutex
    std::mutex mutex;
    std::map<std::string, Known> known;        // by identity key
    std::vector<std::unique_ptr<Node>> nodes;  // never shrinks: refs to them stay valid
    std::vector<std::string> lastSkipped;
    std::vector<ListedDevice> listed;  // guarded by mutex; written by publish
    // Descriptors of inputs the input thread found gone, to be closed off it.
    std::array<int, InputThread::kMaxInputs> toClose{};
    size_t toCloseCount = 0;

    std::unique_ptr<InputThread> input;
    std::unique_ptr<Sender> sender;
    std::unique_ptr<Hotplug> hotplug;  // the pointer guarded by mutex

    // --- InputThread::Sink, on the input thread ---
    void received(Ref source, const PacketList& packets) override { table.deliver(source, packets); }

    void gone(Ref source, int fd) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& n : nodes) {
                if (n->source == source && n->inFd == fd) {
                    n->inFd = -1;
                    n->goneSeen = true;
                }
            }
            if (toCloseCount < toClose.size()) {
                toClose[toCloseCount++] = fd;
            } else {
                // Cannot happen: there are no more inputs than slots.
                ::close(fd);
            }
            if (hotplug) hotplug->rescanNow();
        }
    }

    // The sender found a node gone (sender thread).
    void outputGone(Sender::Output& output) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& n : nodes) {
                if (&n->output == &output) n->goneSeen = true;
            }
            if (hotplug) hotplug->rescanNow();
        }
    }

    // Opens a node the way a raw MIDI device must be opened: never blocking
    // (a busy device would keep a blocking open waiting for ever). A refusal
    // is logged and kept, in one sentence for the person, on the endpoint of
    // the direction that failed. With `waitForAccess`, EACCES is tried again
    // for a while: udev sets the permissions of a new node a moment after it
    // appears.
    int openNode(Node& node, const PortNode& port, bool forInput, bool waitForAccess) {
        const uint64_t start = clock->nowUs();
        const Ref endpoint = forInput ? node.source : node.destination;
        for (;;) {
            int fd = OpenSubdevice(*opener, port, (forInput ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            // The kernel gave another port of the node than the one asked
            // for: the one wanted is taken.
            if (fd >= 0 && !IsSubdevice(*opener, fd, port, forInput)) {
                opener->close(fd);
                fd = -EBUSY;
            }
            if (fd >= 0) {
                PassBytesUnchanged(fd);
                discardPending(*opener, fd, forInput);
                if (endpoint != 0) table.setStringProperty(endpoint, kPropertyOpenFailure, std::string(), false);
                return fd;
            }
            if (fd == -EACCES && waitForAccess && clock->nowUs() - start < options.accessRetryMs * 1000) {
                clock->sleepUs(options.accessRetryStepMs * 1000);
                continue;
            }
            const std::string owner = fd == -EBUSY ? ownerOf(options.roots, port, forInput) : std::string();
            const std::string sentence = openFailureSentence(-fd, port.node, owner);
            log("Raw MIDI: " + sentence);
            if (endpoint != 0) table.setStringProperty(endpoint, kPropertyOpenFailure, sentence, false);
            return fd;
        }
    }

    // Opens the node's input and has the input thread read it for `source`.
    Status ensureInput(Node& node, Ref source, bool waitForAccess = true) {
        PortNode port;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (node.inFd >= 0) return kOk;
            port = node.port;
        }
        const int fd = openNode(node, port, true, waitForAccess);
        if (fd < 0) return kErrNotPermitted;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (node.inFd < 0 && input->add(fd, source)) {
                node.inFd = fd;
                return kOk;
            }
            if (node.inFd >= 0) {
                opener->close(fd);
                return kOk;
            }
        }
        log("Raw MIDI: too many inputs open; " + port.node + " is not read");
        opener->close(fd);
        return kErrNotPermitted;
    }

    void closeInput(Node& node) {
        int fd = -1;
        {
            std::lock_guard<std::mutex> lock(mutex);
            fd = node.inFd;
            node.inFd = -1;
        }
        if (fd < 0) return;
        if (input->remove(fd)) opener->close(fd);
        // Otherwise the input thread found it gone and it is on toClose.
    }

    Status ensureOutput(Node& node) {
        PortNode port;
        {
            std::lock_guard<std::mutex> lock(node.output.mutex);
            if (node.output.fd >= 0) return kOk;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            port = node.port;
        }
        const int fd = openNode(node, port, false, true);
        if (fd < 0) return kErrNotPermitted;
        // Writes block until the device has room: back-pressure, not lost bytes.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        std::lock_guard<std::mutex> lock(node.output.mutex);
        if (node.output.fd >= 0) {
            opener->close(fd);
        } else {
            node.output.fd = fd;
            node.output.path = port.node;
        }
        return kOk;
    }

    void closeUnusedInputs() {
        std::vector<Node*> open;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& n : nodes) {
                if (n->inFd >= 0) open.push_back(n.get());
            }
        }
        for (Node* n : open) {
            if (!table.isConnected(n->source)) closeInput(*n);
        }
    }

    // A port's node is made before its entity is listed and goes into the
    // table with it: whoever finds the endpoint finds its node.
    MidiObjectTable::EntityDescription entityDescription(const ScannedDevice& d, const PortNode& p, Node* node) {
        MidiObjectTable::EntityDescription e;
        // A direction the device has no substream for is not listed.
        if (p.hasInput) e.sources.push_back(p.inputName.empty() ? DefaultPortName(d, 0) : p.inputName);
        if (p.hasOutput) e.destinations.push_back(p.outputName.empty() ? DefaultPortName(d, 0) : p.outputName);
        e.name = !e.sources.empty() ? e.sources.front() : !e.destinations.empty() ? e.destinations.front() : p.node;
        e.attachment = node;
        return e;
    }

    static std::unique_ptr<Node> makeNode(const PortNode& port) {
        auto node = std::make_unique<Node>();
        node->port = port;
        node->output.path = port.node;
        return node;
    }

    // Gives a node made by makeNode the source of its listed entity and keeps it.
    Node& keepNode(std::unique_ptr<Node> node, Ref entity) {
        node->source = table.source(entity, 0);
        node->destination = table.destination(entity, 0);
        Node& n = *node;
        std::lock_guard<std::mutex> lock(mutex);
        nodes.push_back(std::move(node));
        return n;
    }

    void goOffline(Known& k) {
        for (Node* n : k.nodes) {
            closeInput(*n);
            sender->abandon(n->output);
            n->goneSeen = false;
        }
        k.online = false;
        table.setOffline(k.device, true);
    }

    void goOnline(Known& k) {
        for (Node* n : k.nodes) {
            n->goneSeen = false;
            // A connection made before the device went keeps working.
            if (table.isConnected(n->source)) ensureInput(*n, n->source);
        }
        k.online = true;
        table.setOffline(k.device, false);
    }

    void addKnown(const ScannedDevice& d) {
        MidiObjectTable::DeviceDescription description;
        description.name = DeviceName(d);
        description.model = description.name;
        description.hasUSBVendorProduct = d.usb;
        description.usbVendorProduct = static_cast<int32_t>(uint32_t{d.vendorID} << 16 | d.productID);
        // The same device on the same USB port has the same unique ID in every
        // run, so that --device may name it by the ID a listing showed; the
        // table makes one up in the rare case that it is taken.
        description.uniqueID = uniqueIDFor(d.key);
        if (d.usb) {
            if (!d.serial.empty()) description.strings.emplace_back(kPropertyUSBSerialNumber, d.serial);
            description.strings.emplace_back(kPropertyUSBPortPath, d.portPath());
        }
        std::vector<std::unique_ptr<Node>> made;
        for (const auto& p : d.ports) {
            made.push_back(makeNode(p));
            description.entities.push_back(entityDescription(d, p, made.back().get()));
        }
        const Ref device = table.addDevice(description);
        Known k;
        k.device = device;
        k.online = true;
        k.scan = d;
        for (size_t i = 0; i < made.size(); ++i) {
            k.nodes.push_back(&keepNode(std::move(made[i]), table.entity(device, i)));
        }
        std::lock_guard<std::mutex> lock(mutex);
        known[d.key] = std::move(k);
    }

    void takePorts(Known& k, const ScannedDevice& d) {
        for (size_t i = 0; i < d.ports.size(); ++i) {
            if (i < k.nodes.size()) {
                Node& n = *k.nodes[i];
                // Names the control device gives once it can be asked replace
                // the kernel's default ones.
                if (n.source != 0 && d.ports[i].hasInput && d.ports[i].inputName != n.port.inputName) {
                    table.setStringProperty(n.source, kPropertyName, d.ports[i].inputName, true);
                }
                if (n.destination != 0 && d.ports[i].hasOutput && d.ports[i].outputName != n.port.outputName) {
                    table.setStringProperty(n.destination, kPropertyName, d.ports[i].outputName, true);
                }
                std::lock_guard<std::mutex> lock(mutex);
                n.port = d.ports[i];
            } else {
                auto node = makeNode(d.ports[i]);
                const Ref entity = table.addEntity(k.device, entityDescription(d, d.ports[i], node.get()));
                k.nodes.push_back(&keepNode(std::move(node), entity));
            }
        }
        k.scan = d;
    }

    void rescan() {
        std::lock_guard<std::mutex> serial(rescanMutex);
        std::array<int, InputThread::kMaxInputs> closing{};
        size_t closingCount = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            closing = toClose;
            closingCount = toCloseCount;
            toCloseCount = 0;
        }
        for (size_t i = 0; i < closingCount; ++i) opener->close(closing[i]);

        ScanResult result = options.scan();
        for (auto& d : result.devices) LayOutSubdevices(*opener, d);
        if (result.skipped != lastSkipped) {
            for (const auto& reason : result.skipped) log("Raw MIDI: passed over " + reason);
            lastSkipped = result.skipped;
        }
        std::set<std::string> seen;
        for (const auto& d : result.devices) {
            if (!seen.insert(d.key).second) continue;
            Known* k = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex);
                auto it = known.find(d.key);
                if (it != known.end()) k = &it->second;
            }
            if (k == nullptr) {
                addKnown(d);
                continue;
            }
            bool gone = false;
            for (Node* n : k->nodes) gone = gone || n->goneSeen.load();
            const bool moved = !samePorts(k->scan, d);
            if (k->online && (gone || moved)) goOffline(*k);
            // A node that reported itself gone but is still listed is looked
            // at again next time rather than reopened while it goes.
            if (gone && !moved) continue;
            takePorts(*k, d);
            if (!k->online) goOnline(*k);
        }
        std::vector<Known*> missing;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& [key, k] : known) {
                if (k.online && seen.count(key) == 0) missing.push_back(&k);
            }
        }
        for (Known* k : missing) goOffline(*k);
        publish();
    }

    // The device list as this rescan left it, for listDevices: one snapshot,
    // made here where the list is written, handed over whole.
    void publish() {
        std::vector<ListedDevice> list;
        for (const auto& [key, k] : known) list.push_back(ListedDevice{k.device, 0, k.online, k.scan});
        for (auto& d : list) table.getIntegerProperty(d.device, kPropertyUniqueID, &d.uniqueID);
        std::sort(list.begin(), list.end(),
                  [](const ListedDevice& a, const ListedDevice& b) { return a.device < b.device; });
        std::lock_guard<std::mutex> lock(mutex);
        listed = std::move(list);
    }
};

std::unique_ptr<RawMidiServices> RawMidiServices::create(const Roots& roots, TaskQueue& notificationQueue, LogProc log,
                                                         Opener* opener) {
    Options options;
    options.roots = roots;
    options.opener = opener;
    return create(std::move(options), notificationQueue, std::move(log));
}

std::unique_ptr<RawMidiServices> RawMidiServices::create(Options options, TaskQueue& notificationQueue, LogProc log) {
    auto impl = std::make_unique<Impl>(std::move(options), notificationQueue, std::move(log));
    Impl& im = *impl;
    im.input = std::make_unique<InputThread>(im);
    if (!im.input->running()) {
        im.log("Raw MIDI: cannot start the MIDI input thread");
        return nullptr;
    }
    im.sender = std::make_unique<Sender>(
        *im.opener, [&im](Sender::Output& output) { im.outputGone(output); }, im.log);
    // The list is complete before anyone asks for it.
    im.rescan();
    if (im.options.hotplugThread) {
        auto hotplug = std::make_unique<Hotplug>(im.options.roots.dev, [&im] { im.rescan(); });
        std::lock_guard<std::mutex> lock(im.mutex);
        im.hotplug = std::move(hotplug);
    }
    return std::unique_ptr<RawMidiServices>(new RawMidiServices(std::move(impl)));
}

RawMidiServices::RawMidiServices(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RawMidiServices::~RawMidiServices() {
    Impl& im = *impl_;
    std::unique_ptr<Hotplug> hotplug;
    {
        std::lock_guard<std::mutex> lock(im.mutex);
        hotplug = std::move(im.hotplug);
    }
    // Its last rescan finishes before it goes.
    hotplug.reset();
    // No read procedure or notification runs after this.
    im.table.shutDown();
    im.input.reset();
    im.sender.reset();
    for (auto& n : im.nodes) {
        if (n->inFd >= 0) im.opener->close(n->inFd);
        if (n->output.fd >= 0) im.opener->close(n->output.fd);
    }
    for (size_t i = 0; i < im.toCloseCount; ++i) im.opener->close(im.toClose[i]);
}

void RawMidiServices::rescan() { impl_->rescan(); }

std::vector<RawMidiServices::ListedDevice> RawMidiServices::listDevices() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->listed;
}

// --- Services ---

Status RawMidiServices::clientCreate(const char* name, NotifyProc proc, void* refCon, Ref* outClient) {
    return impl_->table.clientCreate(name, proc, refCon, outClient);
}
Status RawMidiServices::clientDispose(Ref client) {
    const Status s = impl_->table.clientDispose(client);
    if (s == kOk) impl_->closeUnusedInputs();
    return s;
}
size_t RawMidiServices::numberOfDevices() { return impl_->table.numberOfDevices(); }
Ref RawMidiServices::device(size_t index) { return impl_->table.device(index); }
Status RawMidiServices::findByUniqueID(int32_t uniqueID, Ref* outObject, ObjectType* outType) {
    return impl_->table.findByUniqueID(uniqueID, outObject, outType);
}
size_t RawMidiServices::numberOfEntities(Ref device) { return impl_->table.numberOfEntities(device); }
Ref RawMidiServices::entity(Ref device, size_t index) { return impl_->table.entity(device, index); }
size_t RawMidiServices::numberOfSources(Ref entity) { return impl_->table.numberOfSources(entity); }
size_t RawMidiServices::numberOfDestinations(Ref entity) { return impl_->table.numberOfDestinations(entity); }
Ref RawMidiServices::source(Ref entity, size_t index) { return impl_->table.source(entity, index); }
Ref RawMidiServices::destination(Ref entity, size_t index) { return impl_->table.destination(entity, index); }
Status RawMidiServices::outputPortCreate(Ref client, const char* name, Ref* outPort) {
    return impl_->table.outputPortCreate(client, name, outPort);
}
Status RawMidiServices::inputPortCreate(Ref client, const char* name, ReadProc proc, void* refCon, Ref* outPort) {
    return impl_->table.inputPortCreate(client, name, proc, refCon, outPort);
}

Status RawMidiServices::portConnectSource(Ref port, Ref source, void* connRefCon) {
    Impl& im = *impl_;
    if (const Status s = im.table.portConnectSource(port, source, connRefCon); s != kOk) return s;
    auto* node = static_cast<Node*>(im.table.attachment(source));
    // An offline device's node is opened when it comes back.
    if (node == nullptr || im.table.isOffline(im.table.deviceOf(source))) return kOk;
    if (im.ensureInput(*node, source) != kOk) {
        im.table.portDisconnectSource(port, source);
        return kErrNotPermitted;
    }
    return kOk;
}

Status RawMidiServices::portDisconnectSource(Ref port, Ref source) {
    const Status s = impl_->table.portDisconnectSource(port, source);
    if (s == kOk) impl_->closeUnusedInputs();
    return s;
}

Status RawMidiServices::portDispose(Ref port) {
    const Status s = impl_->table.portDispose(port);
    if (s == kOk) impl_->closeUnusedInputs();
    return s;
}

Status RawMidiServices::send(Ref outputPort, Ref destination, const PacketList& packets) {
    Impl& im = *impl_;
    MidiObjectTable::SendTarget target;
    if (const Status s = im.table.beginSend(outputPort, destination, &target); s != kOk) return s;
    auto* node = static_cast<Node*>(target.destinationAttachment);
    Status status = node != nullptr ? im.ensureOutput(*node) : kErrUnknownObject;
    if (status == kOk && packets.bytes() != nullptr) im.sender->sendPackets(node->output, packets);
    im.table.endSend(target.device);
    return status;
}

Status RawMidiServices::sendSysex(SysexSendRequest* request) {
    if (request == nullptr || (request->data == nullptr && request->bytesToSend != 0)) return kErrInvalid;
    Impl& im = *impl_;
    MidiObjectTable::SendTarget target;
    Status status = im.table.beginSend(0, request->destination, &target);
    if (status != kOk && status != kErrNotPermitted) return status;
    if (status == kOk) {
        auto* node = static_cast<Node*>(target.destinationAttachment);
        status = node != nullptr ? im.ensureOutput(*node) : kErrUnknownObject;
        if (status == kOk) im.sender->sendSysex(node->output, request);
        im.table.endSend(target.device);
        if (status == kOk) return kOk;
        status = kErrNotPermitted;
    }
    // A gone or unopenable device gets nothing, but the request completes so
    // that nobody waits for it for ever.
    Sender::complete(request, kErrNotPermitted);
    return status;
}

Status RawMidiServices::getIntegerProperty(Ref object, const char* name, int32_t* outValue) {
    return impl_->table.getIntegerProperty(object, name, outValue);
}
Status RawMidiServices::getStringProperty(Ref object, const char* name, std::string* outValue) {
    return impl_->table.getStringProperty(object, name, outValue);
}

}  // namespace orva::platform::midi::rawmidi
