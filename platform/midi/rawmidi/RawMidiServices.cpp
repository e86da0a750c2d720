#include "platform/midi/rawmidi/RawMidiServices.h"

#include "platform/clock/SystemClock.h"
#include "platform/midi/rawmidi/ControlDevice.h"
#include "platform/midi/rawmidi/Hotplug.h"
#include "platform/midi/rawmidi/InputThread.h"
#include "platform/midi/rawmidi/NodeParameters.h"
#include "platform/midi/rawmidi/Sender.h"
#include "platform/midi/sync/Mutex.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <map>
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

    Mutex rescanMutex;  // one rescan at a time; taken before mutex
    Mutex mutex;
    // By identity key; written under both mutexes.
    std::map<std::string, Known> known ORVA_GUARDED_BY(rescanMutex);
    // Never shrinks: refs to them stay valid.
    std::vector<std::unique_ptr<Node>> nodes ORVA_GUARDED_BY(mutex);
    std::vector<std::string> lastSkipped ORVA_GUARDED_BY(rescanMutex);
    std::vector<ListedDevice> listed ORVA_GUARDED_BY(mutex);  // written by publish
    // Descriptors of inputs the input thread found gone, to be closed off it.
    std::array<int, InputThread::kMaxInputs> toClose ORVA_GUARDED_BY(mutex){};
    size_t toCloseCount ORVA_GUARDED_BY(mutex) = 0;

    std::unique_ptr<InputThread> input;
    std::unique_ptr<Sender> sender;
    std::unique_ptr<Hotplug> hotplug ORVA_GUARDED_BY(mutex);  // the pointer

    // --- InputThread::Sink, on the input thread ---
    void received(Ref source, const PacketList& packets) override { table.deliver(source, packets); }

    void gone(Ref source, int fd) override {
        {
            MutexLock lock(mutex);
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
            MutexLock lock(mutex);
            for (auto& n : nodes) {
                if (&n->output == &output) n->goneSeen = true;
            }
            if (hotplug) hotplug->rescanNow();
        }
    }

    // Opens one direction of the node (OpenPort). A refusal is logged and
    // kept on the endpoint of that direction, for the person.
    int openNode(Node& node, const PortNode& port, bool forInput, bool waitForAccess) {
        PortOpening how;
        if (waitForAccess) how = PortOpening{clock, options.accessRetryMs, options.accessRetryStepMs};
        const OpenedPort opened = OpenPort(*opener, options.roots, port, forInput, how);
        const Ref endpoint = forInput ? node.source : node.destination;
        if (opened.fd >= 0) {
            if (endpoint != 0) table.setStringProperty(endpoint, kPropertyOpenFailure, std::string(), false);
            return opened.fd;
        }
        // Tried again on every rescan: said once until it changes.
        std::string before;
        if (endpoint == 0 || table.getStringProperty(endpoint, kPropertyOpenFailure, &before) != kOk ||
            before != opened.failure) {
            log("Raw MIDI: " + opened.failure);
        }
        if (endpoint != 0) table.setStringProperty(endpoint, kPropertyOpenFailure, opened.failure, false);
        return opened.fd;
    }

    // Opens the node's input and has the input thread read it for `source`.
    Status ensureInput(Node& node, Ref source, bool waitForAccess = true) {
        PortNode port;
        {
            MutexLock lock(mutex);
            if (node.inFd >= 0) return kOk;
            port = node.port;
        }
        const int fd = openNode(node, port, true, waitForAccess);
        if (fd < 0) return kErrNotPermitted;
        {
            MutexLock lock(mutex);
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
            MutexLock lock(mutex);
            fd = node.inFd;
            node.inFd = -1;
        }
        if (fd < 0) return;
        if (input->onThisThread()) {
            // A read procedure let go of its port: the input thread cannot
            // wait for itself, and may still read fd in this round. The next
            // rescan closes it.
            if (!input->forget(fd)) return;
            MutexLock lock(mutex);
            if (toCloseCount < toClose.size()) {
                toClose[toCloseCount++] = fd;
            } else {
                opener->close(fd);
            }
            if (hotplug) hotplug->rescanNow();
            return;
        }
        if (input->remove(fd)) opener->close(fd);
        // Otherwise the input thread found it gone and it is on toClose.
    }

    Status ensureOutput(Node& node) {
        PortNode port;
        {
            MutexLock lock(node.output.mutex);
            if (node.output.fd >= 0) return kOk;
        }
        {
            MutexLock lock(mutex);
            port = node.port;
        }
        const int fd = openNode(node, port, false, true);
        if (fd < 0) return kErrNotPermitted;
        // Writes block until the device has room: back-pressure, not lost bytes.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        MutexLock lock(node.output.mutex);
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
            MutexLock lock(mutex);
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
        MutexLock lock(mutex);
        nodes.push_back(std::move(node));
        return n;
    }

    void goOffline(Known& k) ORVA_REQUIRES(rescanMutex) {
        for (Node* n : k.nodes) {
            closeInput(*n);
            sender->abandon(n->output);
            n->goneSeen = false;
        }
        k.online = false;
        table.setOffline(k.device, true);
    }

    void goOnline(Known& k) ORVA_REQUIRES(rescanMutex) {
        for (Node* n : k.nodes) n->goneSeen = false;
        reopenInputs(k);
        k.online = true;
        table.setOffline(k.device, false);
    }

    // A connection made before the device went keeps working: its input is
    // opened again, here and on every later rescan until it opens. Access
    // comes late on a new node (devtmpfs makes it root's alone, udev sets its
    // group and the seat's rights afterwards, which the hot-plug thread sees
    // as a change of attributes): no waiting for it on this thread.
    void reopenInputs(Known& k) ORVA_REQUIRES(rescanMutex) {
        for (Node* n : k.nodes) {
            if (n->source == 0 || n->goneSeen || !table.isConnected(n->source)) continue;
            ensureInput(*n, n->source, false);
        }
    }

    void addKnown(const ScannedDevice& d) ORVA_REQUIRES(rescanMutex) {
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
        MutexLock lock(mutex);
        known[d.key] = std::move(k);
    }

    void takePorts(Known& k, const ScannedDevice& d) ORVA_REQUIRES(rescanMutex) {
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
                MutexLock lock(mutex);
                n.port = d.ports[i];
            } else {
                auto node = makeNode(d.ports[i]);
                const Ref entity = table.addEntity(k.device, entityDescription(d, d.ports[i], node.get()));
                k.nodes.push_back(&keepNode(std::move(node), entity));
            }
        }
        k.scan = d;
    }

    void rescan() ORVA_EXCLUDES(rescanMutex) {
        MutexLock serial(rescanMutex);
        std::array<int, InputThread::kMaxInputs> closing{};
        size_t closingCount = 0;
        {
            MutexLock lock(mutex);
            closing = toClose;
            closingCount = toCloseCount;
            toCloseCount = 0;
        }
        for (size_t i = 0; i < closingCount; ++i) opener->close(closing[i]);

        reportOverruns();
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
                MutexLock lock(mutex);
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
            if (!k->online) {
                goOnline(*k);
            } else {
                reopenInputs(*k);
            }
        }
        std::vector<Known*> missing;
        {
            MutexLock lock(mutex);
            for (auto& [key, k] : known) {
                if (k.online && seen.count(key) == 0) missing.push_back(&k);
            }
        }
        for (Known* k : missing) goOffline(*k);
        publish();
    }

    // Input the kernel dropped because it was not read in time, said with
    // every rescan that finds some. The descriptor is used under the mutex,
    // which closing an input takes before it closes it.
    void reportOverruns() {
        std::vector<std::pair<std::string, size_t>> dropped;
        {
            MutexLock lock(mutex);
            for (auto& n : nodes) {
                if (n->inFd < 0) continue;
                const size_t bytes = TakeInputOverruns(*opener, n->inFd);
                if (bytes != 0) dropped.emplace_back(n->port.node, bytes);
            }
        }
        for (const auto& [node, bytes] : dropped) {
            log("Raw MIDI: " + node + " dropped " + std::to_string(bytes) +
                " bytes of input: the system's buffer was full");
        }
    }

    // The device list as this rescan left it, for listDevices: one snapshot,
    // made here where the list is written, handed over whole.
    void publish() ORVA_REQUIRES(rescanMutex) {
        std::vector<ListedDevice> list;
        for (const auto& [key, k] : known) list.push_back(ListedDevice{k.device, 0, k.online, k.scan});
        for (auto& d : list) table.getIntegerProperty(d.device, kPropertyUniqueID, &d.uniqueID);
        std::sort(list.begin(), list.end(),
                  [](const ListedDevice& a, const ListedDevice& b) { return a.device < b.device; });
        MutexLock lock(mutex);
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
        MutexLock lock(im.mutex);
        im.hotplug = std::move(hotplug);
    }
    return std::unique_ptr<RawMidiServices>(new RawMidiServices(std::move(impl)));
}

// The table is the Impl's, which lives as long as this object.
RawMidiServices::RawMidiServices(std::unique_ptr<Impl> impl)
    : ForwardingServices(impl->table), impl_(std::move(impl)) {}

RawMidiServices::~RawMidiServices() {
    Impl& im = *impl_;
    std::unique_ptr<Hotplug> hotplug;
    {
        MutexLock lock(im.mutex);
        hotplug = std::move(im.hotplug);
    }
    // Its last rescan finishes before it goes.
    hotplug.reset();
    // No read procedure or notification runs after this.
    im.table.shutDown();
    im.input.reset();
    im.sender.reset();
    // Every thread of the backend is gone: nobody waits for these locks.
    MutexLock lock(im.mutex);
    for (auto& n : im.nodes) {
        if (n->inFd >= 0) im.opener->close(n->inFd);
        MutexLock outLock(n->output.mutex);
        if (n->output.fd >= 0) im.opener->close(n->output.fd);
    }
    for (size_t i = 0; i < im.toCloseCount; ++i) im.opener->close(im.toClose[i]);
}

void RawMidiServices::rescan() { impl_->rescan(); }

std::vector<RawMidiServices::ListedDevice> RawMidiServices::listDevices() {
    MutexLock lock(impl_->mutex);
    return impl_->listed;
}

// --- Services ---

Status RawMidiServices::clientDispose(Ref client) {
    const Status s = ForwardingServices::clientDispose(client);
    if (s == kOk) impl_->closeUnusedInputs();
    return s;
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

}  // namespace orva::platform::midi::rawmidi
