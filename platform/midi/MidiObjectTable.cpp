/*
 * Keeps every MIDI object in one map from ref to Object, inside a State that the table and each
 * queued notification task share, all guarded by one mutex. Each mutation changes the map under
 * the lock and releases it before queueing notifications, so no client procedure is called with
 * the mutex held. Read procedures, notification procedures and sends register with CallsInFlight
 * while they run. Disposal, detach, removal and shut-down erase first, then wait for those calls
 * to return, letting go of the mutex during the wait. Unique IDs are indexed in byUniqueID and
 * kept nonzero and distinct.
 */
#include "platform/midi/MidiObjectTable.h"

#include "platform/midi/CallsInFlight.h"
#include "platform/midi/sync/Mutex.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace orva::platform::midi {

namespace {

enum class Kind { Device, Entity, Source, Destination, Client, InputPort, OutputPort };

// Only devices, entities and endpoints carry properties and a byUniqueID entry. Clients and ports
// store a name, but readProperty and findByUniqueID never reach them.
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

// One input port's link to a source; deliver passes refCon to the read procedure as its connection
// argument.
struct Connection {
    Ref source = 0;
    void* refCon = nullptr;
};

// One record for every kind; only the fields noted for the object's kind are filled, the rest stay
// empty.
struct Object {
    Kind kind = Kind::Device;
    Ref device = 0;  // the device an entity or endpoint belongs to
    Ref owner = 0;   // entity of an endpoint, client of a port
    std::map<std::string, int32_t, std::less<>> ints;
    std::map<std::string, std::string, std::less<>> strings;
    // Property names that readProperty reports as kErrUnknownObject even when a value is stored.
    std::set<std::string, std::less<>> failing;
    void* attachment = nullptr;
    // Device.
    std::vector<Ref> entities;
    // Entity.
    std::vector<Ref> sources;
    std::vector<Ref> destinations;
    // Source: the input ports connected to it, in the order they connected.
    std::vector<Ref> ports;
    // Client.
    NotifyProc notify = nullptr;
    // Input port.
    ReadProc read = nullptr;
    // Holds each source at most once, because portConnectSource updates an existing entry instead
    // of adding another.
    std::vector<Connection> connections;
    // Passed to the notify procedure for a client and to the read procedure for an input port.
    void* refCon = nullptr;
};

// A device with no offline entry counts as online; any nonzero value counts as offline.
bool offline(const Object& device) {
    auto it = device.ints.find(std::string_view(kPropertyOffline));
    return it != device.ints.end() && it->second != 0;
}

// Every notification records its own size as sizeof(Notification); callers fill only the fields
// their message uses.
Notification makeNotification(int32_t id) {
    Notification n;
    n.messageID = id;
    n.messageSize = static_cast<uint32_t>(sizeof(Notification));
    return n;
}

// Added and removed messages always name a device as the child and have no parent. Entities added
// later are reported only as setup changed.
Notification addedOrRemoved(int32_t id, Ref device) {
    Notification n = makeNotification(id);
    n.parent = 0;
    n.parentType = static_cast<int32_t>(ObjectType::Other);
    n.child = device;
    n.childType = static_cast<int32_t>(ObjectType::Device);
    return n;
}

Notification propertyChanged(Ref object, ObjectType type) {
    Notification n = makeNotification(kMsgPropertyChanged);
    n.object = object;
    n.objectType = static_cast<int32_t>(type);
    return n;
}

}  // namespace

// Shared with the notification tasks on the queue, which keep it alive.
struct MidiObjectTable::State {
    explicit State(TaskQueue& q) : queue(q) {}

    TaskQueue& queue;
    Mutex mutex;
    // Erasing an entry here is what makes later lookups, deliveries and notification tasks skip
    // the object.
    std::unordered_map<Ref, Object> objects ORVA_GUARDED_BY(mutex);
    // The system's device list, in the order added.
    std::vector<Ref> devices ORVA_GUARDED_BY(mutex);
    std::vector<Ref> clients ORVA_GUARDED_BY(mutex);
    std::unordered_map<int32_t, Ref> byUniqueID ORVA_GUARDED_BY(mutex);
    // newRef hands out this value and increments it, so refs of erased objects are not given to
    // objects created later.
    Ref nextRef ORVA_GUARDED_BY(mutex) = 0x1001;
    // Next candidate for a made-up unique ID; newUniqueID wraps it from INT32_MAX to 1 and skips
    // values already taken.
    int32_t nextUniqueID ORVA_GUARDED_BY(mutex) = 0x10000001;
    // Set through failClientCreate(); while true, clientCreate returns kErrNotPermitted without
    // making a ref.
    bool failClientCreate ORVA_GUARDED_BY(mutex) = false;
    // Procedures and backend calls running right now, which dispose, detach
    // and shut-down wait for.
    CallsInFlight calls ORVA_GUARDED_BY(mutex);

    // --- with the mutex held ---

    Object* find(Ref ref) ORVA_REQUIRES(mutex) {
        auto it = objects.find(ref);
        return it == objects.end() ? nullptr : &it->second;
    }
    // Returns nullptr both for an unknown ref and for one of another kind; lookupStatus tells
    // these apart as kErrUnknownObject and kErrInvalid.
    Object* find(Ref ref, Kind kind) ORVA_REQUIRES(mutex) {
        Object* o = find(ref);
        return o != nullptr && o->kind == kind ? o : nullptr;
    }
    Status lookupStatus(Ref ref, Kind kind) ORVA_REQUIRES(mutex) {
        Object* o = find(ref);
        if (o == nullptr) return kErrUnknownObject;
        return o->kind == kind ? kOk : kErrInvalid;
    }

    // The children a device or entity keeps in `list` (its entities, sources
    // or destinations): how many, and one by index, 0 when out of range or
    // when the parent is not of `kind`.
    size_t childCount(Ref parent, Kind kind, std::vector<Ref> Object::*list) ORVA_REQUIRES(mutex) {
        Object* o = find(parent, kind);
        return o != nullptr ? (o->*list).size() : 0;
    }
    Ref child(Ref parent, Kind kind, std::vector<Ref> Object::*list, size_t index) ORVA_REQUIRES(mutex) {
        Object* o = find(parent, kind);
        return o != nullptr && index < (o->*list).size() ? (o->*list)[index] : 0;
    }

    // One property of an object from `map` (its integers or its strings);
    // kErrUnknownObject when the object has no properties or no such one, or
    // when reads of it are made to fail.
    template <class Map>
    Status readProperty(Ref object, const char* name, Map Object::*map, typename Map::mapped_type* out)
        ORVA_REQUIRES(mutex) {
        Object* o = find(object);
        if (o == nullptr || !hasProperties(o->kind)) return kErrUnknownObject;
        // The maps compare with std::less<>, so this view is looked up without building a
        // std::string.
        const std::string_view key(name);
        // The failing check comes before the lookup, so a name marked failing fails even when it
        // has a value.
        if (o->failing.find(key) != o->failing.end()) return kErrUnknownObject;
        auto it = (o->*map).find(key);
        if (it == (o->*map).end()) return kErrUnknownObject;
        *out = it->second;
        return kOk;
    }

    Ref newRef() ORVA_REQUIRES(mutex) { return nextRef++; }

    // Loops until it finds a value that is nonzero and not in byUniqueID. For example, with
    // nextUniqueID at INT32_MAX it returns INT32_MAX, and the next call starts again at 1.
    int32_t newUniqueID() ORVA_REQUIRES(mutex) {
        for (;;) {
            const int32_t id = nextUniqueID;
            nextUniqueID = nextUniqueID == INT32_MAX ? 1 : nextUniqueID + 1;
            if (id != 0 && byUniqueID.find(id) == byUniqueID.end()) return id;
        }
    }

    // objects[ref] creates the entry, so ref must be fresh. The unique ID is entered in byUniqueID
    // unchecked: callers pass either one from newUniqueID or a description ID already checked as
    // free.
    Object& addObject(Ref ref, Kind kind, Ref device, Ref owner, int32_t uniqueID, const std::string& name)
        ORVA_REQUIRES(mutex) {
        Object& o = objects[ref];
        o.kind = kind;
        o.device = device;
        o.owner = owner;
        o.ints[kPropertyUniqueID] = uniqueID;
        o.strings[kPropertyName] = name;
        byUniqueID[uniqueID] = ref;
        return o;
    }

    // find(device) is dereferenced unchecked: addDevice creates the device first, and
    // MidiObjectTable::addEntity checks for it before calling. Each source and destination gets
    // its own ref and ID, and all share the description's attachment.
    Ref addEntity(Ref device, const EntityDescription& description) ORVA_REQUIRES(mutex) {
        const Ref entity = newRef();
        Object& en = addObject(entity, Kind::Entity, device, device, newUniqueID(), description.name);
        for (const auto& name : description.sources) {
            const Ref ref = newRef();
            addObject(ref, Kind::Source, device, entity, newUniqueID(), name).attachment = description.attachment;
            en.sources.push_back(ref);
        }
        for (const auto& name : description.destinations) {
            const Ref ref = newRef();
            addObject(ref, Kind::Destination, device, entity, newUniqueID(), name).attachment = description.attachment;
            en.destinations.push_back(ref);
        }
        find(device)->entities.push_back(entity);
        return entity;
    }

    // Drops the byUniqueID entry only while it still points at this ref, so an ID already moved to
    // another object stays. Parents' child lists and connections are not touched; callers clear
    // them first.
    void eraseObject(Ref ref) ORVA_REQUIRES(mutex) {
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

    // Removes the link on both sides, so the port's connections and the source's ports stay in
    // step. Either side may be missing or unlinked.
    void disconnect(Ref port, Ref source) ORVA_REQUIRES(mutex) {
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

    void erasePort(Ref port) ORVA_REQUIRES(mutex) {
        if (Object* p = find(port, Kind::InputPort)) {
            // Works from a copy because disconnect edits p->connections during the loop. Output
            // ports have no connections and go straight to eraseObject.
            const std::vector<Connection> conns = p->connections;
            for (const auto& c : conns) disconnect(port, c.source);
        }
        eraseObject(port);
    }

    // --- called without the mutex ---

    // Queues one notification for every client. The property name is copied
    // so it stays valid while the procedures run.
    static void notifyAll(const std::shared_ptr<State>& state, const Notification& n, const char* propertyName) {
        std::vector<Ref> targets;
        {
            MutexLock lock(state->mutex);
            // The client list is copied under the lock, and the lock is released before any task
            // is queued.
            targets = state->clients;
        }
        const std::string name = propertyName != nullptr ? propertyName : "";
        for (Ref client : targets) {
            // Capturing the shared_ptr keeps the State alive until the task runs. The client is
            // looked up again at that point, so one disposed meanwhile gets nothing.
            state->queue.async([state, client, n, name] { state->deliverNotification(client, n, name); });
        }
    }

    // Runs on the notification queue's thread (the main thread).
    void deliverNotification(Ref client, Notification n, const std::string& name) {
        NotifyProc proc = nullptr;
        void* refCon = nullptr;
        {
            MutexLock lock(mutex);
            Object* c = find(client, Kind::Client);
            if (c == nullptr || c->notify == nullptr) return;  // disposed meanwhile
            proc = c->notify;
            refCon = c->refCon;
            // Registered before the lock drops, so clientDispose on another thread blocks until
            // proc has returned.
            calls.begin(client);
        }
        // Points into the string captured by the task, which outlives the call to proc.
        n.propertyName = name.c_str();
        proc(n, refCon);
        MutexLock lock(mutex);
        calls.end(client);
    }
};

MidiObjectTable::MidiObjectTable(TaskQueue& notificationQueue) : state_(std::make_shared<State>(notificationQueue)) {}

// Shutting down here means no client procedure is still running on another thread once the table
// is gone. Queued tasks still hold the State, but find no client and return.
MidiObjectTable::~MidiObjectTable() { shutDown(); }

void MidiObjectTable::shutDown() {
    State& s = *state_;
    UniqueLock lock(s.mutex);
    s.objects.clear();
    s.devices.clear();
    s.clients.clear();
    s.byUniqueID.clear();
    // With 0, waitForOthers waits for calls on any object. Calls on this thread are excluded, so a
    // shut-down started from inside a procedure still returns.
    s.calls.waitForOthers(lock, 0);
}

// --- Objects ---

Ref MidiObjectTable::addDevice(const DeviceDescription& description) {
    Ref device = 0;
    {
        State& s = *state_;
        MutexLock lock(s.mutex);
        device = s.newRef();
        // An ID of 0, or one already in byUniqueID, is replaced by newUniqueID(). For example, two
        // devices both described with ID 5 get 5, then a made-up one.
        const bool idFree = description.uniqueID != 0 && s.byUniqueID.find(description.uniqueID) == s.byUniqueID.end();
        Object& d = s.addObject(device, Kind::Device, device, 0, idFree ? description.uniqueID : s.newUniqueID(),
                                description.name);
        d.strings[kPropertyModel] = description.model;
        d.ints[kPropertyOffline] = description.offline ? 1 : 0;
        if (description.hasUSBVendorProduct) d.ints[kPropertyUSBVendorProduct] = description.usbVendorProduct;
        for (const auto& [name, value] : description.strings) d.strings[name] = value;
        for (const auto& e : description.entities) s.addEntity(device, e);
        s.devices.push_back(device);
    }
    // Sent after the lock is released: object added first, then setup changed.
    State::notifyAll(state_, addedOrRemoved(kMsgObjectAdded, device), "");
    State::notifyAll(state_, makeNotification(kMsgSetupChanged), "");
    return device;
}

Ref MidiObjectTable::addEntity(Ref device, const EntityDescription& description) {
    Ref entity = 0;
    {
        MutexLock lock(state_->mutex);
        // An unknown device returns 0 without notifying.
        if (state_->find(device, Kind::Device) == nullptr) return 0;
        entity = state_->addEntity(device, description);
    }
    State::notifyAll(state_, makeNotification(kMsgSetupChanged), "");
    return entity;
}

void MidiObjectTable::removeDevice(Ref device) {
    {
        State& s = *state_;
        UniqueLock lock(s.mutex);
        Object* d = s.find(device, Kind::Device);
        if (d == nullptr) return;
        // Copies are iterated because disconnect and eraseObject edit the lists and objects being
        // walked. Each source's ports are disconnected before the endpoints go, so no input port
        // keeps a link to a removed source.
        const std::vector<Ref> entities = d->entities;
        for (Ref e : entities) {
            Object* en = s.find(e, Kind::Entity);
            if (en == nullptr) continue;
            const std::vector<Ref> sources = en->sources;
            const std::vector<Ref> destinations = en->destinations;
            for (Ref src : sources) {
                if (Object* so = s.find(src, Kind::Source)) {
                    const std::vector<Ref> ports = so->ports;
                    for (Ref p : ports) s.disconnect(p, src);
                }
                s.eraseObject(src);
            }
            for (Ref dst : destinations) s.eraseObject(dst);
            s.eraseObject(e);
        }
        s.eraseObject(device);
        s.devices.erase(std::remove(s.devices.begin(), s.devices.end(), device), s.devices.end());
        // Only calls registered on the device ref itself, which beginSend makes, are waited for.
        // The removal notifications go out after those sends end.
        s.calls.waitForOthers(lock, device);
    }
    State::notifyAll(state_, addedOrRemoved(kMsgObjectRemoved, device), "");
    State::notifyAll(state_, makeNotification(kMsgSetupChanged), "");
}

void MidiObjectTable::setOffline(Ref device, bool offline) {
    {
        MutexLock lock(state_->mutex);
        Object* d = state_->find(device, Kind::Device);
        if (d == nullptr) return;
        const int32_t value = offline ? 1 : 0;
        auto it = d->ints.find(kPropertyOffline);
        // Returns before notifying when the value is unchanged, so repeated calls with the same
        // value notify at most once.
        if (it != d->ints.end() && it->second == value) return;
        d->ints[kPropertyOffline] = value;
    }
    State::notifyAll(state_, propertyChanged(device, ObjectType::Device), kPropertyOffline);
}

bool MidiObjectTable::isOffline(Ref device) {
    MutexLock lock(state_->mutex);
    Object* d = state_->find(device, Kind::Device);
    // An unknown ref reports offline, like an offline device.
    return d == nullptr || offline(*d);
}

void MidiObjectTable::setIntegerProperty(Ref object, const char* name, int32_t value, bool notify) {
    if (name == nullptr) return;
    ObjectType type = ObjectType::Other;
    {
        State& s = *state_;
        MutexLock lock(s.mutex);
        Object* o = s.find(object);
        if (o == nullptr || !hasProperties(o->kind)) return;
        type = objectTypeOf(o->kind);
        if (std::string_view(name) == kPropertyUniqueID) {
            // The unique ID stays unique: a value in use elsewhere is refused.
            auto other = s.byUniqueID.find(value);
            // For example, changing an ID from 7 to 9 while 9 is free erases 7 from byUniqueID and
            // maps 9 here. Setting 9 again on its holder is accepted. A 0 or a taken ID returns
            // silently, without notifying.
            if (value == 0 || (other != s.byUniqueID.end() && other->second != object)) return;
            const int32_t old = o->ints[kPropertyUniqueID];
            s.byUniqueID.erase(old);
            s.byUniqueID[value] = object;
        }
        o->ints[name] = value;
    }
    if (notify) State::notifyAll(state_, propertyChanged(object, type), name);
}

void MidiObjectTable::setStringProperty(Ref object, const char* name, const std::string& value, bool notify) {
    if (name == nullptr) return;
    ObjectType type = ObjectType::Other;
    {
        MutexLock lock(state_->mutex);
        Object* o = state_->find(object);
        // Clients and ports are refused, as in setIntegerProperty; string values have no
        // uniqueness rule.
        if (o == nullptr || !hasProperties(o->kind)) return;
        type = objectTypeOf(o->kind);
        o->strings[name] = value;
    }
    if (notify) State::notifyAll(state_, propertyChanged(object, type), name);
}

void MidiObjectTable::failProperty(Ref object, const char* name, bool fail) {
    if (name == nullptr) return;
    MutexLock lock(state_->mutex);
    Object* o = state_->find(object);
    if (o == nullptr) return;
    // Any kind can be marked, though readProperty only reads property-bearing kinds. Clearing a
    // name that is not marked does nothing.
    if (fail) {
        o->failing.insert(name);
    } else if (auto it = o->failing.find(std::string_view(name)); it != o->failing.end()) {
        o->failing.erase(it);
    }
}

void MidiObjectTable::failClientCreate(bool fail) {
    MutexLock lock(state_->mutex);
    state_->failClientCreate = fail;
}

// notifyAll copies n.propertyName into each task, so the caller's string needs to live only until
// this returns; a null name arrives as an empty string.
void MidiObjectTable::postNotification(const Notification& n) { State::notifyAll(state_, n, n.propertyName); }

void MidiObjectTable::setAttachment(Ref object, void* attachment) {
    UniqueLock lock(state_->mutex);
    Object* o = state_->find(object);
    if (o == nullptr) return;
    // Stored before the wait, so calls starting afterwards already see the new value. The wait
    // covers only calls still using the old one.
    o->attachment = attachment;
    state_->calls.waitForOthers(lock, object);
}

void* MidiObjectTable::attachment(Ref object) {
    MutexLock lock(state_->mutex);
    Object* o = state_->find(object);
    return o != nullptr ? o->attachment : nullptr;
}

Ref MidiObjectTable::deviceOf(Ref object) {
    MutexLock lock(state_->mutex);
    Object* o = state_->find(object);
    // The device field holds the device's own ref, so a device returns itself. Clients and ports
    // return 0 even though ports have an owner.
    return o != nullptr && hasProperties(o->kind) ? o->device : 0;
}

bool MidiObjectTable::isConnected(Ref source) {
    MutexLock lock(state_->mutex);
    Object* s = state_->find(source, Kind::Source);
    return s != nullptr && !s->ports.empty();
}

Status MidiObjectTable::beginSend(Ref outputPort, Ref destination, SendTarget* out) {
    State& s = *state_;
    MutexLock lock(s.mutex);
    if (outputPort != 0) {
        if (const Status st = s.lookupStatus(outputPort, Kind::OutputPort); st != kOk) return st;
    }
    if (const Status st = s.lookupStatus(destination, Kind::Destination); st != kOk) return st;
    // find cannot return null here: lookupStatus has just confirmed that the destination exists.
    Object& dst = *s.find(destination);
    Object* d = s.find(dst.device, Kind::Device);
    // A destination whose device record is missing is refused the same way as one whose device is
    // offline.
    if (d == nullptr || offline(*d)) return kErrNotPermitted;
    out->device = dst.device;
    out->deviceAttachment = d->attachment;
    out->destinationAttachment = dst.attachment;
    // Registered on the device ref, not the destination, so removeDevice and setAttachment on the
    // device wait for this send. The caller must call endSend(out->device) on this same thread.
    s.calls.begin(dst.device);
    return kOk;
}

void MidiObjectTable::endSend(Ref device) {
    MutexLock lock(state_->mutex);
    state_->calls.end(device);
}

void MidiObjectTable::deliver(Ref source, const PacketList& packets) {
    State& s = *state_;
    // A fixed array sized to kMaxConnectionsPerSource, the limit portConnectSource enforces, holds
    // the snapshot of connected ports without allocating.
    std::array<Ref, kMaxConnectionsPerSource> ports{};
    size_t portCount = 0;
    {
        MutexLock lock(s.mutex);
        if (Object* so = s.find(source, Kind::Source)) {
            for (Ref p : so->ports) {
                if (portCount < ports.size()) ports[portCount++] = p;
            }
        }
    }
    for (size_t i = 0; i < portCount; ++i) {
        ReadProc proc = nullptr;
        void* readRefCon = nullptr;
        void* connRefCon = nullptr;
        {
            // The lock is taken again for each port, so a port disconnected or disposed after the
            // snapshot is skipped. Each procedure runs with the lock released.
            MutexLock lock(s.mutex);
            Object* p = s.find(ports[i], Kind::InputPort);
            if (p == nullptr || p->read == nullptr) continue;
            auto c = std::find_if(p->connections.begin(), p->connections.end(),
                                  [source](const Connection& x) { return x.source == source; });
            if (c == p->connections.end()) continue;  // disconnected meanwhile
            proc = p->read;
            readRefCon = p->refCon;
            connRefCon = c->refCon;
            // Registered on the port ref, which portDisconnectSource, portDispose and
            // clientDispose wait for.
            s.calls.begin(ports[i]);
        }
        proc(packets, readRefCon, connRefCon);
        MutexLock lock(s.mutex);
        s.calls.end(ports[i]);
    }
}

// --- Services ---

Status MidiObjectTable::clientCreate(const char* name, NotifyProc proc, void* refCon, Ref* outClient) {
    if (outClient == nullptr) return kErrInvalid;
    *outClient = 0;
    State& s = *state_;
    MutexLock lock(s.mutex);
    if (s.failClientCreate) return kErrNotPermitted;
    const Ref ref = s.newRef();
    Object& c = s.objects[ref];
    c.kind = Kind::Client;
    c.notify = proc;
    c.refCon = refCon;
    c.strings[kPropertyName] = name != nullptr ? name : "";
    // notifyAll queues tasks in this list's order, the order in which clients were created.
    s.clients.push_back(ref);
    *outClient = ref;
    return kOk;
}

Status MidiObjectTable::clientDispose(Ref client) {
    State& s = *state_;
    UniqueLock lock(s.mutex);
    if (s.find(client, Kind::Client) == nullptr) return kErrUnknownObject;
    std::vector<Ref> ports;
    // Port refs are collected first because erasePort changes the objects map, which must not
    // change while it is being iterated.
    for (const auto& [ref, o] : s.objects) {
        if ((o.kind == Kind::InputPort || o.kind == Kind::OutputPort) && o.owner == client) ports.push_back(ref);
    }
    for (Ref p : ports) s.erasePort(p);
    s.eraseObject(client);
    s.clients.erase(std::remove(s.clients.begin(), s.clients.end(), client), s.clients.end());
    s.calls.waitForOthers(lock, client);
    // The port refs kept from before erasing let this wait for read procedures still running on
    // them on other threads.
    for (Ref p : ports) s.calls.waitForOthers(lock, p);
    return kOk;
}

size_t MidiObjectTable::numberOfDevices() {
    MutexLock lock(state_->mutex);
    return state_->devices.size();
}

Ref MidiObjectTable::device(size_t index) {
    MutexLock lock(state_->mutex);
    return index < state_->devices.size() ? state_->devices[index] : 0;
}

Status MidiObjectTable::findByUniqueID(int32_t uniqueID, Ref* outObject, ObjectType* outType) {
    if (outObject == nullptr) return kErrInvalid;
    *outObject = 0;
    if (outType != nullptr) *outType = ObjectType::Other;
    State& s = *state_;
    MutexLock lock(s.mutex);
    auto it = s.byUniqueID.find(uniqueID);
    if (it == s.byUniqueID.end()) return kErrUnknownObject;
    // Checks that the object still exists before reporting the ref and its type.
    Object* o = s.find(it->second);
    if (o == nullptr) return kErrUnknownObject;
    *outObject = it->second;
    if (outType != nullptr) *outType = objectTypeOf(o->kind);
    return kOk;
}

size_t MidiObjectTable::numberOfEntities(Ref device) {
    MutexLock lock(state_->mutex);
    return state_->childCount(device, Kind::Device, &Object::entities);
}

Ref MidiObjectTable::entity(Ref device, size_t index) {
    MutexLock lock(state_->mutex);
    return state_->child(device, Kind::Device, &Object::entities, index);
}

size_t MidiObjectTable::numberOfSources(Ref entity) {
    MutexLock lock(state_->mutex);
    return state_->childCount(entity, Kind::Entity, &Object::sources);
}

size_t MidiObjectTable::numberOfDestinations(Ref entity) {
    MutexLock lock(state_->mutex);
    return state_->childCount(entity, Kind::Entity, &Object::destinations);
}

Ref MidiObjectTable::source(Ref entity, size_t index) {
    MutexLock lock(state_->mutex);
    return state_->child(entity, Kind::Entity, &Object::sources, index);
}

Ref MidiObjectTable::destination(Ref entity, size_t index) {
    MutexLock lock(state_->mutex);
    return state_->child(entity, Kind::Entity, &Object::destinations, index);
}

Status MidiObjectTable::outputPortCreate(Ref client, const char* name, Ref* outPort) {
    if (outPort == nullptr) return kErrInvalid;
    *outPort = 0;
    State& s = *state_;
    MutexLock lock(s.mutex);
    if (const Status st = s.lookupStatus(client, Kind::Client); st != kOk) return st;
    // Ports get no unique ID and no byUniqueID entry; they are found only by their ref.
    const Ref ref = s.newRef();
    Object& p = s.objects[ref];
    p.kind = Kind::OutputPort;
    p.owner = client;
    p.strings[kPropertyName] = name != nullptr ? name : "";
    *outPort = ref;
    return kOk;
}

Status MidiObjectTable::inputPortCreate(Ref client, const char* name, ReadProc proc, void* refCon, Ref* outPort) {
    if (outPort == nullptr) return kErrInvalid;
    *outPort = 0;
    // A null read procedure is refused, after *outPort has already been set to 0.
    if (proc == nullptr) return kErrInvalid;
    State& s = *state_;
    MutexLock lock(s.mutex);
    if (const Status st = s.lookupStatus(client, Kind::Client); st != kOk) return st;
    const Ref ref = s.newRef();
    Object& p = s.objects[ref];
    p.kind = Kind::InputPort;
    p.owner = client;
    p.read = proc;
    p.refCon = refCon;
    p.strings[kPropertyName] = name != nullptr ? name : "";
    *outPort = ref;
    return kOk;
}

Status MidiObjectTable::portConnectSource(Ref port, Ref source, void* connRefCon) {
    State& s = *state_;
    MutexLock lock(s.mutex);
    if (const Status st = s.lookupStatus(port, Kind::InputPort); st != kOk) return st;
    if (const Status st = s.lookupStatus(source, Kind::Source); st != kOk) return st;
    Object& p = *s.find(port);
    Object& so = *s.find(source);
    // Connecting again only updates the connection refCon. The port keeps its place in the
    // source's order and does not count against the limit again.
    for (auto& c : p.connections) {
        if (c.source == source) {
            c.refCon = connRefCon;
            return kOk;
        }
    }
    // For example, with 16 ports already on the source, a 17th is refused; deliver's fixed array
    // holds no more.
    if (so.ports.size() >= kMaxConnectionsPerSource) return kErrNotPermitted;
    p.connections.push_back(Connection{source, connRefCon});
    so.ports.push_back(port);
    return kOk;
}

Status MidiObjectTable::portDisconnectSource(Ref port, Ref source) {
    State& s = *state_;
    UniqueLock lock(s.mutex);
    // Only the port's kind is checked. A source that is not among the port's connections, unknown
    // or not, yields kErrUnknownObject.
    if (const Status st = s.lookupStatus(port, Kind::InputPort); st != kOk) return st;
    Object& p = *s.find(port);
    const bool connected = std::any_of(p.connections.begin(), p.connections.end(),
                                       [source](const Connection& c) { return c.source == source; });
    if (!connected) return kErrUnknownObject;
    s.disconnect(port, source);
    // Waits on the whole port, so a read for another source of the same port running elsewhere
    // also holds this up.
    s.calls.waitForOthers(lock, port);
    return kOk;
}

Status MidiObjectTable::portDispose(Ref port) {
    State& s = *state_;
    UniqueLock lock(s.mutex);
    Object* p = s.find(port);
    if (p == nullptr) return kErrUnknownObject;
    // Refs naming a non-port object get kErrInvalid.
    if (p->kind != Kind::InputPort && p->kind != Kind::OutputPort) return kErrInvalid;
    s.erasePort(port);
    s.calls.waitForOthers(lock, port);
    return kOk;
}

Status MidiObjectTable::getIntegerProperty(Ref object, const char* name, int32_t* outValue) {
    // A null name or output pointer returns kErrInvalid before the lock is taken.
    if (name == nullptr || outValue == nullptr) return kErrInvalid;
    MutexLock lock(state_->mutex);
    return state_->readProperty(object, name, &Object::ints, outValue);
}

Status MidiObjectTable::getStringProperty(Ref object, const char* name, std::string* outValue) {
    if (name == nullptr || outValue == nullptr) return kErrInvalid;
    MutexLock lock(state_->mutex);
    return state_->readProperty(object, name, &Object::strings, outValue);
}

}  // namespace orva::platform::midi
