/*
 * Services kept entirely in memory, with a driving side that plays the devices. Every device,
 * entity, endpoint, client and port is an Object in one Core, behind one mutex. Set-up calls
 * change the tables, then queue notifications to every client on the notification queue. Bytes a
 * device sends go into a fixed chunk pool and are delivered at their time on the timeline to the
 * input ports connected to its first source. Bytes the host sends go at once to the device's Peer.
 * Procedures and peers are called without the lock and recorded as in flight, so dispose,
 * disconnect, remove and detach can wait for them to return.
 */
#include "platform/midi/VirtualMidiServices.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orva::platform::midi {

namespace {

// Client and port kinds have no ObjectType; objectTypeOf reports them as Other.
enum class Kind { Device, Entity, Source, Destination, Client, InputPort, OutputPort };

// Only these four kinds take property reads and writes. Clients and ports are refused as unknown
// objects, although clientCreate and the port creators store a name in them.
bool hasProperties(Kind k) {
    return k == Kind::Device || k == Kind::Entity || k == Kind::Source || k == Kind::Destination;
}

ObjectType objectTypeOf(Kind k) {
    switch (k) {
    case Kind::Device: return ObjectType::Device;
    case Kind::Entity: return ObjectType::Entity;
    case Kind::Source: return ObjectType::Source;
    case Kind::Destination: return ObjectType::Destination;
    default: return ObjectType::Other;
    }
}

struct Connection {
    Ref source = 0;
    void* refCon = nullptr;
};

// One record for every kind. Only the fields that belong to its kind are used.
struct Object {
    Kind kind = Kind::Device;
    Ref device = 0;  // the device an entity or endpoint belongs to
    Ref owner = 0;   // entity of an endpoint, client of a port
    std::map<std::string, int32_t, std::less<>> ints;
    std::map<std::string, std::string, std::less<>> strings;
    // Property names whose reads fail with kErrUnknownObject even while a value is stored.
    std::set<std::string, std::less<>> failing;
    // Device.
    std::vector<Ref> entities;
    // Not owned. Set by attachPeer; while null, bytes sent to the device are dropped.
    VirtualMidiServices::Peer* peer = nullptr;
    // Entity.
    std::vector<Ref> sources;
    std::vector<Ref> destinations;
    // Source: the input ports connected to it.
    std::vector<Ref> ports;
    // Client.
    NotifyProc notify = nullptr;
    // Input port.
    ReadProc read = nullptr;
    // One entry per connected source. Its refCon is passed to the read procedure as connRefCon.
    std::vector<Connection> connections;
    void* refCon = nullptr;
};

// A device without the offline property counts as online.
bool isOffline(const Object& device) {
    auto it = device.ints.find(std::string_view(kPropertyOffline));
    return it != device.ints.end() && it->second != 0;
}

// Ends a chunk chain and marks an empty free list. The assert keeps every real chunk index below
// it.
constexpr uint16_t kNoChunk = UINT16_MAX;
static_assert(VirtualMidiServices::kToHostChunks < kNoChunk);
// One chunk must fit the uint16 length of a packet.
static_assert(VirtualMidiServices::kToHostChunkBytes <= UINT16_MAX);

// Everything shared between the services object, its timeline tasks and the
// notification tasks queued on the notification queue (which hold it alive).
struct Core {
    // Links the chunks 0 → 1 → … → last → kNoChunk, with the free head at 0. Free message indices
    // are stacked in reverse, so the first pop yields 0: with three messages the stack is {2, 1,
    // 0}.
    Core(Clock& c, Timeline& t, TaskQueue& q) : clock(c), timeline(t), queue(q) {
        inFlight.reserve(64);
        for (size_t i = 0; i < VirtualMidiServices::kToHostChunks; ++i) {
            chunkNext[i] = i + 1 < VirtualMidiServices::kToHostChunks ? static_cast<uint16_t>(i + 1) : kNoChunk;
        }
        freeChunks = VirtualMidiServices::kToHostChunks;
        for (size_t i = 0; i < VirtualMidiServices::kToHostMessages; ++i) {
            freeMessages[i] = static_cast<uint16_t>(VirtualMidiServices::kToHostMessages - 1 - i);
        }
        freeMessageCount = VirtualMidiServices::kToHostMessages;
    }

    Clock& clock;
    Timeline& timeline;
    TaskQueue& queue;

    // Guards every field below, but not the three references above.
    std::mutex mutex;
    // Signalled by endCall so that waitCalls checks inFlight again.
    std::condition_variable callEnded;
    std::unordered_map<Ref, Object> objects;
    std::vector<Ref> devices;  // the system's device list, in the order added
    std::vector<Ref> clients;
    // Holds only the four property kinds. Each ID maps to the object that owns it now.
    std::unordered_map<int32_t, Ref> byUniqueID;
    // One counter for every kind, so a ref names one object whatever its kind.
    Ref nextRef = 0x1001;
    int32_t nextUniqueID = 0x10000001;
    bool failClientCreate = false;

    // Procedures and Peers being called right now, by object and thread, so
    // that dispose and detach can wait for them to return.
    struct InFlight {
        Ref ref;
        std::thread::id thread;
    };
    // beginCall pushes an entry and endCall removes it. A thread that nests calls on the same ref
    // holds one entry per call.
    std::vector<InFlight> inFlight;

    // Bytes on their way to the host: a fixed pool of chunks, linked per message.
    struct Message {
        Ref device = 0;
        uint64_t atUs = 0;
        uint32_t length = 0;
        uint16_t firstChunk = kNoChunk;
    };
    std::array<std::array<uint8_t, VirtualMidiServices::kToHostChunkBytes>, VirtualMidiServices::kToHostChunks>
        chunks{};
    std::array<uint16_t, VirtualMidiServices::kToHostChunks> chunkNext{};
    // Head of the free list, threaded through chunkNext; freeChunks is its length.
    uint16_t freeChunkHead = 0;
    size_t freeChunks = 0;
    std::array<Message, VirtualMidiServices::kToHostMessages> messages{};
    // A stack of free message indices; freeMessageCount is its top.
    std::array<uint16_t, VirtualMidiServices::kToHostMessages> freeMessages{};
    size_t freeMessageCount = 0;
    // Counts toHost calls that were refused; they never reach a port.
    size_t droppedToHost = 0;

    // --- all below: caller holds mutex unless said otherwise ---

    Object* find(Ref ref) {
        auto it = objects.find(ref);
        return it == objects.end() ? nullptr : &it->second;
    }
    // Null both when the ref is unknown and when it names another kind.
    Object* find(Ref ref, Kind kind) {
        Object* o = find(ref);
        return o != nullptr && o->kind == kind ? o : nullptr;
    }

    Ref newRef() { return nextRef++; }

    // Skips 0 and any ID already taken, and wraps from INT32_MAX to 1. For example, a counter at
    // INT32_MAX returns INT32_MAX if it is free and moves the counter to 1.
    int32_t newUniqueID() {
        for (;;) {
            const int32_t id = nextUniqueID;
            nextUniqueID = nextUniqueID == INT32_MAX ? 1 : nextUniqueID + 1;
            if (id != 0 && byUniqueID.find(id) == byUniqueID.end()) return id;
        }
    }

    // Creates the entry through operator[]. It overwrites the byUniqueID mapping, so the caller
    // passes an ID that is free.
    Object& addObject(Ref ref, Kind kind, Ref device, Ref owner, int32_t uniqueID, const std::string& name) {
        Object& o = objects[ref];
        o.kind = kind;
        o.device = device;
        o.owner = owner;
        o.ints[kPropertyUniqueID] = uniqueID;
        o.strings[kPropertyName] = name;
        byUniqueID[uniqueID] = ref;
        return o;
    }

    // Drops the ID mapping only while it still points to this ref, so an ID that
    // setIntegerProperty moved to another object stays with that object.
    void eraseObject(Ref ref) {
        Object* o = find(ref);
        if (o == nullptr) return;
        if (hasProperties(o->kind)) {
            auto id = o->ints.find(kPropertyUniqueID);
            if (id != o->ints.end()) {
                auto it = byUniqueID.find(id->second);
                if (it != byUniqueID.end() && it->second == ref) byUniqueID.erase(it);
            }
        }
        objects.erase(ref);
    }

    // Undoes both sides: the port's connection and the source's port entry. Either side may
    // already be gone.
    void disconnect(Ref port, Ref source) {
        if (Object* p = find(port, Kind::InputPort)) {
            auto& c = p->connections;
            c.erase(std::remove_if(c.begin(), c.end(), [source](const Connection& x) { return x.source == source; }),
                    c.end());
        }
        if (Object* s = find(source, Kind::Source)) {
            auto& ports = s->ports;
            ports.erase(std::remove(ports.begin(), ports.end(), port), ports.end());
        }
    }

    // Iterates over a copy because disconnect edits p->connections. Output ports have no
    // connections and are simply erased.
    void erasePort(Ref port) {
        if (Object* p = find(port, Kind::InputPort)) {
            const std::vector<Connection> conns = p->connections;
            for (const auto& c : conns) disconnect(port, c.source);
        }
        eraseObject(port);
    }

    // Caller holds the mutex. The matching endCall must run on the same thread.
    void beginCall(Ref ref) { inFlight.push_back(InFlight{ref, std::this_thread::get_id()}); }

    // Removes the newest entry for this ref and thread. std::next(it).base() turns the reverse
    // iterator into the forward iterator of the same element.
    void endCall(Ref ref) {
        const auto self = std::this_thread::get_id();
        for (auto it = inFlight.rbegin(); it != inFlight.rend(); ++it) {
            if (it->ref == ref && it->thread == self) {
                inFlight.erase(std::next(it).base());
                break;
            }
        }
        // Waiters may be waiting on different refs, so all of them re-check.
        callEnded.notify_all();
    }

    // Waits until no call on `ref` (any ref when 0) is running on another thread.
    void waitCalls(std::unique_lock<std::mutex>& lock, Ref ref) {
        const auto self = std::this_thread::get_id();
        // The wait releases the mutex while blocked, so the calls it waits for can take it in
        // endCall. A call on the waiting thread itself is ignored, so a procedure that disposes
        // its own port does not wait on itself.
        callEnded.wait(lock, [&] {
            return std::none_of(inFlight.begin(), inFlight.end(), [&](const InFlight& f) {
                return (ref == 0 || f.ref == ref) && f.thread != self;
            });
        });
    }

    // Pushes each chunk of the chain onto the free list, then resets the message and pushes its
    // index back onto the stack.
    void freeMessage(uint16_t index) {
        Message& m = messages[index];
        uint16_t c = m.firstChunk;
        while (c != kNoChunk) {
            const uint16_t next = chunkNext[c];
            chunkNext[c] = freeChunkHead;
            freeChunkHead = c;
            ++freeChunks;
            c = next;
        }
        m = Message{};
        freeMessages[freeMessageCount++] = index;
    }

    // --- called without the mutex ---

    // Queues one notification for every client. The property name is copied
    // so it stays valid while the procedures run.
    static void notifyAll(const std::shared_ptr<Core>& core, const Notification& n, const char* propertyName) {
        std::vector<Ref> targets;
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            // A snapshot of the clients; a client disposed before its task runs is skipped in
            // deliverNotification.
            targets = core->clients;
        }
        const std::string name = propertyName != nullptr ? propertyName : "";
        for (Ref client : targets) {
            // Each task holds its own shared_ptr, so Core outlives the services object until the
            // queued tasks have run.
            core->queue.async([core, client, n, name] { core->deliverNotification(client, n, name); });
        }
    }

    // The procedure runs without the lock, so it may call back into these services. beginCall lets
    // clientDispose wait until it returns.
    void deliverNotification(Ref client, Notification n, const std::string& name) {
        NotifyProc proc = nullptr;
        void* refCon = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Object* c = find(client, Kind::Client);
            if (c == nullptr || c->notify == nullptr) return;  // disposed meanwhile
            proc = c->notify;
            refCon = c->refCon;
            beginCall(client);
        }
        // Points into the task's own copy of the name.
        n.propertyName = name.c_str();
        proc(n, refCon);
        std::lock_guard<std::mutex> lock(mutex);
        endCall(client);
    }

    static void completeSysex(void* context, uint64_t arg) {
        (void)context;
        // The request pointer travels in the timeline argument; context is unused.
        auto* request = reinterpret_cast<SysexSendRequest*>(static_cast<uintptr_t>(arg));
        // The procedure runs first: once `complete` is set the caller may reuse
        // or free the request.
        if (request->completionProc != nullptr) request->completionProc(request);
        request->complete.store(true, std::memory_order_release);
    }

    static void deliverToHost(void* context, uint64_t arg) {
        // The argument is the message index that toHost filled.
        static_cast<Core*>(context)->deliver(static_cast<uint16_t>(arg));
    }

    // Only the first source of the device's first entity receives the bytes. Ports are copied into
    // a fixed array, because portConnectSource caps each source at kMaxConnectionsPerSource and
    // the read procedures must run without the lock.
    void deliver(uint16_t index) {
        std::array<Ref, VirtualMidiServices::kMaxConnectionsPerSource> ports{};
        size_t portCount = 0;
        Ref source = 0;
        Message m;
        {
            std::lock_guard<std::mutex> lock(mutex);
            m = messages[index];
            // A device removed after toHost finds no source here, so no port is called and the
            // message is only freed.
            if (Object* d = find(m.device, Kind::Device); d != nullptr && !d->entities.empty()) {
                Object* e = find(d->entities.front(), Kind::Entity);
                if (e != nullptr && !e->sources.empty()) source = e->sources.front();
            }
            if (Object* s = find(source, Kind::Source)) {
                for (Ref p : s->ports) {
                    if (portCount < ports.size()) ports[portCount++] = p;
                }
            }
        }
        for (size_t i = 0; i < portCount; ++i) deliverToPort(ports[i], source, m);
        std::lock_guard<std::mutex> lock(mutex);
        // The message is freed after every port has returned, so its chunks stay valid for all
        // readers.
        freeMessage(index);
    }

    // Returns without calling when the port is gone or no longer connected to this source.
    void deliverToPort(Ref port, Ref source, const Message& m) {
        ReadProc proc = nullptr;
        void* readRefCon = nullptr;
        void* connRefCon = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            Object* p = find(port, Kind::InputPort);
            if (p == nullptr || p->read == nullptr) return;
            auto c = std::find_if(p->connections.begin(), p->connections.end(),
                                  [source](const Connection& x) { return x.source == source; });
            if (c == p->connections.end()) return;  // disconnected meanwhile
            proc = p->read;
            readRefCon = p->refCon;
            connRefCon = c->refCon;
            beginCall(port);
        }
        // The chunks belong to this message until it is freed, so they are read
        // without the lock.
        constexpr size_t kListBytes = PacketList::kHeaderSize +
            VirtualMidiServices::kPacketsPerList *
                (PacketList::kPacketOverhead + VirtualMidiServices::kToHostChunkBytes);
        // Sized for a full list, so no list.add here fails. Each packet holds up to
        // kToHostChunkBytes and carries the message's atUs.
        std::array<uint8_t, kListBytes> buffer;
        uint16_t chunk = m.firstChunk;
        uint32_t left = m.length;
        while (left > 0 && chunk != kNoChunk) {
            PacketList list;
            list.init(buffer.data(), buffer.size());
            // At most kPacketsPerList chunks go into one call. With 256-byte chunks and 4 packets
            // per list, a 1100-byte message gives one list of 4 × 256 bytes, then one list with a
            // single 76-byte packet.
            for (size_t n = 0; n < VirtualMidiServices::kPacketsPerList && left > 0 && chunk != kNoChunk; ++n) {
                const uint32_t len = std::min<uint32_t>(left, VirtualMidiServices::kToHostChunkBytes);
                list.add(m.atUs, chunks[chunk].data(), len);
                left -= len;
                chunk = chunkNext[chunk];
            }
            proc(list, readRefCon, connRefCon);
        }
        std::lock_guard<std::mutex> lock(mutex);
        endCall(port);
    }
};

} // namespace

// Holds Core through a shared_ptr so that queued notification tasks can keep it alive.
struct VirtualMidiServices::Impl {
    std::shared_ptr<Core> core;
};

namespace {

Notification makeNotification(int32_t id) {
    Notification n;
    n.messageID = id;
    // messageSize is the size of the whole struct, whatever the message.
    n.messageSize = static_cast<uint32_t>(sizeof(Notification));
    return n;
}

// A device sits at the top level, so its parent is 0 with type Other.
Notification addedOrRemoved(int32_t id, Ref device) {
    Notification n = makeNotification(id);
    n.parent = 0;
    n.parentType = static_cast<int32_t>(ObjectType::Other);
    n.child = device;
    n.childType = static_cast<int32_t>(ObjectType::Device);
    return n;
}

// The property name is supplied separately to notifyAll, which copies it for the tasks.
Notification propertyChanged(Ref object, ObjectType type) {
    Notification n = makeNotification(kMsgPropertyChanged);
    n.object = object;
    n.objectType = static_cast<int32_t>(type);
    return n;
}

} // namespace

VirtualMidiServices::VirtualMidiServices(Clock& clock, Timeline& inputThread, TaskQueue& notificationQueue)
    : impl_(std::make_unique<Impl>()) {
    impl_->core = std::make_shared<Core>(clock, inputThread, notificationQueue);
}

// Clears the tables first, so that tasks already queued find no client or port. It then cancels
// the timeline tasks posted with this core as their context. Finally it waits for procedures and
// peers still running on other threads.
VirtualMidiServices::~VirtualMidiServices() {
    Core& core = *impl_->core;
    {
        // Nothing is delivered from here on: queued notifications find no
        // client, deliveries find no port.
        std::unique_lock<std::mutex> lock(core.mutex);
        core.objects.clear();
        core.devices.clear();
        core.clients.clear();
        core.byUniqueID.clear();
    }
    core.timeline.cancel(&core);
    std::unique_lock<std::mutex> lock(core.mutex);
    core.waitCalls(lock, 0);
}

// --- Set-up ---

Ref VirtualMidiServices::addDevice(const DeviceInfo& info) {
    // Returns 0 and adds nothing when a count is negative or above its maximum.
    if (info.entities < 0 || info.entities > kMaxEntities || info.sourcesPerEntity < 0 ||
        info.sourcesPerEntity > kMaxEndpointsPerEntity || info.destinationsPerEntity < 0 ||
        info.destinationsPerEntity > kMaxEndpointsPerEntity) {
        return 0;
    }
    const auto& core = impl_->core;
    Ref device = 0;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        device = core->newRef();
        // The requested ID is kept only when it is nonzero and not in use; otherwise a fresh one
        // is drawn.
        const bool idFree = info.uniqueID != 0 && core->byUniqueID.find(info.uniqueID) == core->byUniqueID.end();
        Object& d = core->addObject(device, Kind::Device, device, 0, idFree ? info.uniqueID : core->newUniqueID(),
                                    info.name);
        d.strings[kPropertyModel] = info.model;
        d.ints[kPropertyOffline] = info.offline ? 1 : 0;
        if (info.hasUSBVendorProduct) d.ints[kPropertyUSBVendorProduct] = info.usbVendorProduct;
        for (int e = 0; e < info.entities; ++e) {
            const Ref entity = core->newRef();
            // Entities and endpoints take the device's name.
            Object& en = core->addObject(entity, Kind::Entity, device, device, core->newUniqueID(), info.name);
            for (int s = 0; s < info.sourcesPerEntity; ++s) {
                const Ref ref = core->newRef();
                core->addObject(ref, Kind::Source, device, entity, core->newUniqueID(), info.name);
                en.sources.push_back(ref);
            }
            for (int s = 0; s < info.destinationsPerEntity; ++s) {
                const Ref ref = core->newRef();
                core->addObject(ref, Kind::Destination, device, entity, core->newUniqueID(), info.name);
                en.destinations.push_back(ref);
            }
            d.entities.push_back(entity);
        }
        core->devices.push_back(device);
    }
    // Notifications are queued after the lock is released: object added first, then setup changed.
    Core::notifyAll(core, addedOrRemoved(kMsgObjectAdded, device), "");
    Core::notifyAll(core, makeNotification(kMsgSetupChanged), "");
    return device;
}

// Disconnects every input port from each source, then erases the endpoints, entities and device.
// Later reads, sends and deliveries for them fail or find nothing.
void VirtualMidiServices::removeDevice(Ref device) {
    const auto& core = impl_->core;
    {
        std::unique_lock<std::mutex> lock(core->mutex);
        Object* d = core->find(device, Kind::Device);
        if (d == nullptr) return;
        const std::vector<Ref> entities = d->entities;
        for (Ref e : entities) {
            Object* en = core->find(e, Kind::Entity);
            if (en == nullptr) continue;
            const std::vector<Ref> sources = en->sources;
            const std::vector<Ref> destinations = en->destinations;
            for (Ref s : sources) {
                if (Object* so = core->find(s, Kind::Source)) {
                    const std::vector<Ref> ports = so->ports;
                    for (Ref p : ports) core->disconnect(p, s);
                }
                core->eraseObject(s);
            }
            for (Ref dst : destinations) core->eraseObject(dst);
            core->eraseObject(e);
        }
        core->eraseObject(device);
        core->devices.erase(std::remove(core->devices.begin(), core->devices.end(), device), core->devices.end());
        // Sends and SysEx writes to this device's peer that run on other threads finish before the
        // call returns.
        core->waitCalls(lock, device);
    }
    Core::notifyAll(core, addedOrRemoved(kMsgObjectRemoved, device), "");
    Core::notifyAll(core, makeNotification(kMsgSetupChanged), "");
}

// Replaces the peer or clears it with null. Waiting for calls on other threads means the old peer
// is no longer in use once this returns.
void VirtualMidiServices::attachPeer(Ref device, Peer* peer) {
    Core& core = *impl_->core;
    std::unique_lock<std::mutex> lock(core.mutex);
    Object* d = core.find(device, Kind::Device);
    if (d == nullptr) return;
    d->peer = peer;
    core.waitCalls(lock, device);
}

// No notification when the value is unchanged. While offline, send and sendSysex report
// kErrNotPermitted.
void VirtualMidiServices::setOffline(Ref device, bool offline) {
    const auto& core = impl_->core;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        Object* d = core->find(device, Kind::Device);
        if (d == nullptr) return;
        const int32_t value = offline ? 1 : 0;
        auto it = d->ints.find(kPropertyOffline);
        if (it != d->ints.end() && it->second == value) return;
        d->ints[kPropertyOffline] = value;
    }
    Core::notifyAll(core, propertyChanged(device, ObjectType::Device), kPropertyOffline);
}

void VirtualMidiServices::setIntegerProperty(Ref object, const char* name, int32_t value, bool notify) {
    if (name == nullptr) return;
    const auto& core = impl_->core;
    ObjectType type = ObjectType::Other;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        Object* o = core->find(object);
        if (o == nullptr || !hasProperties(o->kind)) return;
        type = objectTypeOf(o->kind);
        // A move of the unique ID also updates byUniqueID, so findByUniqueID follows it.
        if (std::string_view(name) == kPropertyUniqueID) {
            // The unique ID stays unique: a value in use elsewhere is refused.
            auto other = core->byUniqueID.find(value);
            // 0, or an ID held by another object, leaves the property unchanged and sends nothing.
            if (value == 0 || (other != core->byUniqueID.end() && other->second != object)) return;
            const int32_t old = o->ints[kPropertyUniqueID];
            core->byUniqueID.erase(old);
            core->byUniqueID[value] = object;
        }
        o->ints[name] = value;
    }
    if (notify) Core::notifyAll(core, propertyChanged(object, type), name);
}

void VirtualMidiServices::setStringProperty(Ref object, const char* name, const std::string& value, bool notify) {
    if (name == nullptr) return;
    const auto& core = impl_->core;
    ObjectType type = ObjectType::Other;
    {
        std::lock_guard<std::mutex> lock(core->mutex);
        Object* o = core->find(object);
        if (o == nullptr || !hasProperties(o->kind)) return;
        type = objectTypeOf(o->kind);
        o->strings[name] = value;
    }
    if (notify) Core::notifyAll(core, propertyChanged(object, type), name);
}

// Marks or clears a name on an object of any kind; only the property kinds ever read it.
void VirtualMidiServices::failProperty(Ref object, const char* name, bool fail) {
    if (name == nullptr) return;
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    Object* o = core.find(object);
    if (o == nullptr) return;
    if (fail) {
        o->failing.insert(name);
    } else if (auto it = o->failing.find(std::string_view(name)); it != o->failing.end()) {
        o->failing.erase(it);
    }
}

void VirtualMidiServices::failClientCreate(bool fail) {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    core.failClientCreate = fail;
}

// Delivered to every client as given, with its property name copied.
void VirtualMidiServices::postNotification(const Notification& n) {
    Core::notifyAll(impl_->core, n, n.propertyName);
}

// Either the whole message is taken or nothing is. The chunk count rounds up: 300 bytes in
// 256-byte chunks needs 2. An unknown device, a length over UINT32_MAX, too few chunks or no free
// message slot each count as one drop.
void VirtualMidiServices::toHost(Ref device, const uint8_t* bytes, size_t length, uint64_t atUs) {
    if (bytes == nullptr || length == 0) return;
    Core& core = *impl_->core;
    uint16_t index = 0;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        const size_t needed = (length + kToHostChunkBytes - 1) / kToHostChunkBytes;
        if (core.find(device, Kind::Device) == nullptr || length > UINT32_MAX || needed > core.freeChunks ||
            core.freeMessageCount == 0) {
            ++core.droppedToHost;
            return;
        }
        index = core.freeMessages[--core.freeMessageCount];
        Core::Message& m = core.messages[index];
        m.device = device;
        m.atUs = atUs;
        m.length = static_cast<uint32_t>(length);
        // Take the chunks in order and link them.
        uint16_t* link = &m.firstChunk;
        size_t copied = 0;
        while (copied < length) {
            const uint16_t c = core.freeChunkHead;
            core.freeChunkHead = core.chunkNext[c];
            --core.freeChunks;
            const size_t n = std::min(length - copied, kToHostChunkBytes);
            std::copy(bytes + copied, bytes + copied + n, core.chunks[c].begin());
            copied += n;
            *link = c;
            link = &core.chunkNext[c];
        }
        *link = kNoChunk;
    }
    // Delivery runs on the timeline at atUs, outside the lock.
    core.timeline.postAt(atUs, &Core::deliverToHost, &core, index);
}

size_t VirtualMidiServices::droppedToHostMessages() const {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    return core.droppedToHost;
}

// --- Services ---

Status VirtualMidiServices::clientCreate(const char* name, NotifyProc proc, void* refCon, Ref* outClient) {
    // Zeroed first, so every failure leaves 0 in it.
    if (outClient == nullptr) return kErrInvalid;
    *outClient = 0;
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    if (core.failClientCreate) return kErrNotPermitted;
    const Ref ref = core.newRef();
    // Clients get no unique ID, so findByUniqueID never finds them.
    Object& c = core.objects[ref];
    c.kind = Kind::Client;
    c.notify = proc;
    c.refCon = refCon;
    c.strings[kPropertyName] = name != nullptr ? name : "";
    core.clients.push_back(ref);
    *outClient = ref;
    return kOk;
}

// Erases the client's input and output ports and then the client. It then waits for its
// notification calls and its ports' read calls on other threads. Notifications still queued find
// no client.
Status VirtualMidiServices::clientDispose(Ref client) {
    Core& core = *impl_->core;
    std::unique_lock<std::mutex> lock(core.mutex);
    if (core.find(client, Kind::Client) == nullptr) return kErrUnknownObject;
    std::vector<Ref> ports;
    for (const auto& [ref, o] : core.objects) {
        if ((o.kind == Kind::InputPort || o.kind == Kind::OutputPort) && o.owner == client) ports.push_back(ref);
    }
    for (Ref p : ports) core.erasePort(p);
    core.eraseObject(client);
    core.clients.erase(std::remove(core.clients.begin(), core.clients.end(), client), core.clients.end());
    core.waitCalls(lock, client);
    for (Ref p : ports) core.waitCalls(lock, p);
    return kOk;
}

size_t VirtualMidiServices::numberOfDevices() {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    return core.devices.size();
}

Ref VirtualMidiServices::device(size_t index) {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    return index < core.devices.size() ? core.devices[index] : 0;
}

// An ID whose entry names no object is reported as unknown.
Status VirtualMidiServices::findByUniqueID(int32_t uniqueID, Ref* outObject, ObjectType* outType) {
    if (outObject == nullptr) return kErrInvalid;
    *outObject = 0;
    if (outType != nullptr) *outType = ObjectType::Other;
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    auto it = core.byUniqueID.find(uniqueID);
    if (it == core.byUniqueID.end()) return kErrUnknownObject;
    Object* o = core.find(it->second);
    if (o == nullptr) return kErrUnknownObject;
    *outObject = it->second;
    if (outType != nullptr) *outType = objectTypeOf(o->kind);
    return kOk;
}

size_t VirtualMidiServices::numberOfEntities(Ref device) {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    Object* d = core.find(device, Kind::Device);
    return d != nullptr ? d->entities.size() : 0;
}

Ref VirtualMidiServices::entity(Ref device, size_t index) {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    Object* d = core.find(device, Kind::Device);
    return d != nullptr && index < d->entities.size() ? d->entities[index] : 0;
}

size_t VirtualMidiServices::numberOfSources(Ref entity) {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    Object* e = core.find(entity, Kind::Entity);
    return e != nullptr ? e->sources.size() : 0;
}

size_t VirtualMidiServices::numberOfDestinations(Ref entity) {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    Object* e = core.find(entity, Kind::Entity);
    return e != nullptr ? e->destinations.size() : 0;
}

Ref VirtualMidiServices::source(Ref entity, size_t index) {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    Object* e = core.find(entity, Kind::Entity);
    return e != nullptr && index < e->sources.size() ? e->sources[index] : 0;
}

Ref VirtualMidiServices::destination(Ref entity, size_t index) {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    Object* e = core.find(entity, Kind::Entity);
    return e != nullptr && index < e->destinations.size() ? e->destinations[index] : 0;
}

namespace {

// Status for a reference that should name an object of `kind`.
Status lookupStatus(Core& core, Ref ref, Kind kind) {
    // kErrUnknownObject for a ref that names nothing; kErrInvalid for a ref of the wrong kind.
    Object* o = core.find(ref);
    if (o == nullptr) return kErrUnknownObject;
    return o->kind == kind ? kOk : kErrInvalid;
}

} // namespace

Status VirtualMidiServices::outputPortCreate(Ref client, const char* name, Ref* outPort) {
    if (outPort == nullptr) return kErrInvalid;
    *outPort = 0;
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    if (const Status s = lookupStatus(core, client, Kind::Client); s != kOk) return s;
    const Ref ref = core.newRef();
    Object& p = core.objects[ref];
    p.kind = Kind::OutputPort;
    p.owner = client;
    p.strings[kPropertyName] = name != nullptr ? name : "";
    *outPort = ref;
    return kOk;
}

Status VirtualMidiServices::inputPortCreate(Ref client, const char* name, ReadProc proc, void* refCon,
                                            Ref* outPort) {
    if (outPort == nullptr) return kErrInvalid;
    *outPort = 0;
    // *outPort is already 0 when a null procedure is refused.
    if (proc == nullptr) return kErrInvalid;
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    if (const Status s = lookupStatus(core, client, Kind::Client); s != kOk) return s;
    const Ref ref = core.newRef();
    Object& p = core.objects[ref];
    p.kind = Kind::InputPort;
    p.owner = client;
    p.read = proc;
    p.refCon = refCon;
    p.strings[kPropertyName] = name != nullptr ? name : "";
    *outPort = ref;
    return kOk;
}

Status VirtualMidiServices::portConnectSource(Ref port, Ref source, void* connRefCon) {
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    if (const Status s = lookupStatus(core, port, Kind::InputPort); s != kOk) return s;
    if (const Status s = lookupStatus(core, source, Kind::Source); s != kOk) return s;
    Object& p = *core.find(port);
    Object& so = *core.find(source);
    // Connecting an already connected source only replaces its refCon.
    for (auto& c : p.connections) {
        if (c.source == source) {
            c.refCon = connRefCon;
            return kOk;
        }
    }
    // The cap matches the fixed port array in deliver.
    if (so.ports.size() >= kMaxConnectionsPerSource) return kErrNotPermitted;
    p.connections.push_back(Connection{source, connRefCon});
    so.ports.push_back(port);
    return kOk;
}

Status VirtualMidiServices::portDisconnectSource(Ref port, Ref source) {
    Core& core = *impl_->core;
    std::unique_lock<std::mutex> lock(core.mutex);
    if (const Status s = lookupStatus(core, port, Kind::InputPort); s != kOk) return s;
    Object& p = *core.find(port);
    const bool connected = std::any_of(p.connections.begin(), p.connections.end(),
                                       [source](const Connection& c) { return c.source == source; });
    // A source that is not connected to this port is reported as unknown.
    if (!connected) return kErrUnknownObject;
    core.disconnect(port, source);
    // Read calls on this port running on other threads have returned before this does.
    core.waitCalls(lock, port);
    return kOk;
}

// Takes either kind of port. The wait covers read calls still running on other threads.
Status VirtualMidiServices::portDispose(Ref port) {
    Core& core = *impl_->core;
    std::unique_lock<std::mutex> lock(core.mutex);
    Object* p = core.find(port);
    if (p == nullptr) return kErrUnknownObject;
    if (p->kind != Kind::InputPort && p->kind != Kind::OutputPort) return kErrInvalid;
    core.erasePort(port);
    core.waitCalls(lock, port);
    return kOk;
}

// Checks run in order: port, destination, then an online device. After that, an empty list or an
// absent peer still returns kOk, and the bytes are dropped. Time stamps are ignored: each packet
// goes to the peer at once, in order, without the lock.
Status VirtualMidiServices::send(Ref outputPort, Ref destination, const PacketList& packets) {
    Core& core = *impl_->core;
    Peer* peer = nullptr;
    Ref device = 0;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        if (const Status s = lookupStatus(core, outputPort, Kind::OutputPort); s != kOk) return s;
        if (const Status s = lookupStatus(core, destination, Kind::Destination); s != kOk) return s;
        device = core.find(destination)->device;
        Object* d = core.find(device, Kind::Device);
        if (d == nullptr || isOffline(*d)) return kErrNotPermitted;
        if (packets.bytes() == nullptr || packets.count() == 0) return kOk;
        peer = d->peer;
        if (peer == nullptr) return kOk;  // nobody listening: the bytes are gone
        // Lets removeDevice and attachPeer wait until the peer has returned.
        core.beginCall(device);
    }
    packets.forEach([peer](const Packet& p) { peer->fromHost(p.data, p.length); });
    std::lock_guard<std::mutex> lock(core.mutex);
    core.endCall(device);
    return kOk;
}

Status VirtualMidiServices::sendSysex(SysexSendRequest* request) {
    // A null request, or a null data pointer with bytes to send, is refused before anything is
    // posted.
    if (request == nullptr || (request->data == nullptr && request->bytesToSend != 0)) return kErrInvalid;
    Core& core = *impl_->core;
    Peer* peer = nullptr;
    Ref device = 0;
    Status status = kOk;
    {
        std::lock_guard<std::mutex> lock(core.mutex);
        // Past this check the completion is posted in every case, even for an offline device.
        if (const Status s = lookupStatus(core, request->destination, Kind::Destination); s != kOk) return s;
        device = core.find(request->destination)->device;
        Object* d = core.find(device, Kind::Device);
        if (d == nullptr || isOffline(*d)) {
            // The device is gone: nothing leaves, but the request still
            // completes so that nobody waits for it for ever.
            status = kErrNotPermitted;
        } else {
            peer = d->peer;
            if (peer != nullptr) core.beginCall(device);
        }
    }
    uint64_t transfer = 0;
    if (peer != nullptr) {
        if (request->bytesToSend != 0) peer->fromHost(request->data, request->bytesToSend);
        // The completion waits for the peer's transfer time. For example, now 1000 µs and a
        // transfer of 320 µs give 1320. Without a peer the transfer is 0 and the completion is due
        // at once.
        transfer = peer->transferUs(request->bytesToSend);
        std::lock_guard<std::mutex> lock(core.mutex);
        core.endCall(device);
    }
    const uint64_t now = core.clock.nowUs();
    // Saturates instead of wrapping when now plus transfer would pass UINT64_MAX.
    const uint64_t at = transfer > UINT64_MAX - now ? UINT64_MAX : now + transfer;
    core.timeline.postAt(at, &Core::completeSysex, &core,
                         static_cast<uint64_t>(reinterpret_cast<uintptr_t>(request)));
    return status;
}

Status VirtualMidiServices::getIntegerProperty(Ref object, const char* name, int32_t* outValue) {
    if (name == nullptr || outValue == nullptr) return kErrInvalid;
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    Object* o = core.find(object);
    if (o == nullptr || !hasProperties(o->kind)) return kErrUnknownObject;
    const std::string_view key(name);
    // A name marked by failProperty fails as if it were absent.
    if (o->failing.find(key) != o->failing.end()) return kErrUnknownObject;
    auto it = o->ints.find(key);
    if (it == o->ints.end()) return kErrUnknownObject;
    *outValue = it->second;
    return kOk;
}

Status VirtualMidiServices::getStringProperty(Ref object, const char* name, std::string* outValue) {
    if (name == nullptr || outValue == nullptr) return kErrInvalid;
    Core& core = *impl_->core;
    std::lock_guard<std::mutex> lock(core.mutex);
    Object* o = core.find(object);
    if (o == nullptr || !hasProperties(o->kind)) return kErrUnknownObject;
    const std::string_view key(name);
    // A name marked by failProperty fails as if it were absent.
    if (o->failing.find(key) != o->failing.end()) return kErrUnknownObject;
    auto it = o->strings.find(key);
    if (it == o->strings.end()) return kErrUnknownObject;
    *outValue = it->second;
    return kOk;
}

} // namespace orva::platform::midi
