/*
 * Emulates the MIDI services over an object table. Sends from the host go straight to the attached
 * Peer, while bytes from the emulated device and System Exclusive completions are posted to a
 * Timeline and run there. toHost copies bytes for the host into a fixed pool of chunks, linked per
 * message and guarded by poolMutex. Later, deliver hands them to the device's first source as
 * packet lists and returns the chunks and the message slot to their free lists. A message that
 * finds no room in the pool is dropped and counted.
 */
#include "platform/midi/virtual/VirtualMidiServices.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace orva::platform::midi {

namespace {

// Ends a chunk chain and marks an empty free list. The asserts keep every real chunk index below
// it and a chunk's byte count within 16 bits.
constexpr uint16_t kNoChunk = UINT16_MAX;
static_assert(VirtualMidiServices::kToHostChunks < kNoChunk);
static_assert(VirtualMidiServices::kToHostChunkBytes <= UINT16_MAX);

}  // namespace

struct VirtualMidiServices::Impl {
    Impl(Clock& c, Timeline& t, TaskQueue& q) : clock(c), timeline(t), table(q) {
        // Links chunks 0, 1, 2 and so on into the free list, which starts at freeChunkHead 0; the
        // last chunk ends it with kNoChunk.
        for (size_t i = 0; i < kToHostChunks; ++i) {
            chunkNext[i] = i + 1 < kToHostChunks ? static_cast<uint16_t>(i + 1) : kNoChunk;
        }
        freeChunks = kToHostChunks;
        // The free-message stack is filled in reverse so that pops from its top hand out index 0
        // first. With four slots it holds 3, 2, 1, 0.
        for (size_t i = 0; i < kToHostMessages; ++i) {
            freeMessages[i] = static_cast<uint16_t>(kToHostMessages - 1 - i);
        }
        freeMessageCount = kToHostMessages;
    }

    Clock& clock;
    Timeline& timeline;
    MidiObjectTable table;

    // Bytes on their way to the host: a fixed pool of chunks, linked per message.
    struct Message {
        Ref device = 0;
        uint64_t atUs = 0;
        uint32_t length = 0;
        uint16_t firstChunk = kNoChunk;
    };
    std::mutex poolMutex;
    std::array<std::array<uint8_t, kToHostChunkBytes>, kToHostChunks> chunks{};
    std::array<uint16_t, kToHostChunks> chunkNext{};
    uint16_t freeChunkHead = 0;
    size_t freeChunks = 0;
    std::array<Message, kToHostMessages> messages{};
    std::array<uint16_t, kToHostMessages> freeMessages{};
    size_t freeMessageCount = 0;
    size_t droppedToHost = 0;

    // Caller holds poolMutex.
    void freeMessage(uint16_t index) {
        Message& m = messages[index];
        // Each chunk of the message is pushed onto the head of the free list. Freed chunks are
        // therefore reused first, in reverse order of the chain.
        uint16_t c = m.firstChunk;
        while (c != kNoChunk) {
            const uint16_t next = chunkNext[c];
            chunkNext[c] = freeChunkHead;
            freeChunkHead = c;
            ++freeChunks;
            c = next;
        }
        // Resetting the slot leaves firstChunk at kNoChunk and no stale length behind.
        m = Message{};
        freeMessages[freeMessageCount++] = index;
    }

    // Runs on the timeline (the MIDI input thread).
    static void completeSysex(void* context, uint64_t arg) {
        (void)context;
        // sendSysex packed the request's pointer into the task's integer argument.
        auto* request = reinterpret_cast<SysexSendRequest*>(static_cast<uintptr_t>(arg));
        // The procedure runs first: once `complete` is set the caller may reuse
        // or free the request.
        if (request->completionProc != nullptr) request->completionProc(request);
        request->complete.store(true, std::memory_order_release);
    }

    // Runs on the timeline (the MIDI input thread).
    static void deliverToHost(void* context, uint64_t arg) {
        static_cast<Impl*>(context)->deliver(static_cast<uint16_t>(arg));
    }

    void deliver(uint16_t index) {
        Message m;
        {
            std::lock_guard<std::mutex> lock(poolMutex);
            // The message is copied so the lock is held only for the read; its slot stays taken
            // until freeMessage below.
            m = messages[index];
        }
        // Bytes go out on the first source of the device's first entity. If this is 0 (the device
        // was removed after toHost, or it has no sources), the loop is skipped but the slot is
        // still freed.
        const Ref source = table.source(table.entity(m.device, 0), 0);
        // The chunks belong to this message until it is freed, so they are read
        // without the lock.
        constexpr size_t kListBytes =
            PacketList::kHeaderSize + kPacketsPerList * (PacketList::kPacketOverhead + kToHostChunkBytes);
        std::array<uint8_t, kListBytes> buffer;
        uint16_t chunk = m.firstChunk;
        uint32_t left = m.length;
        // Each packet carries one chunk and each list up to kPacketsPerList packets. With 256-byte
        // chunks, a 600-byte message would go as packets of 256, 256 and 88 bytes, all stamped
        // with the message's time.
        while (source != 0 && left > 0 && chunk != kNoChunk) {
            PacketList list;
            list.init(buffer.data(), buffer.size());
            for (size_t n = 0; n < kPacketsPerList && left > 0 && chunk != kNoChunk; ++n) {
                const uint32_t len = std::min<uint32_t>(left, kToHostChunkBytes);
                list.add(m.atUs, chunks[chunk].data(), len);
                left -= len;
                chunk = chunkNext[chunk];
            }
            table.deliver(source, list);
        }
        std::lock_guard<std::mutex> lock(poolMutex);
        freeMessage(index);
    }
};

// Delegating makes the Impl exist before the ForwardingServices base, which is built first, takes
// a reference to its table.
VirtualMidiServices::VirtualMidiServices(Clock& clock, Timeline& inputThread, TaskQueue& notificationQueue)
    : VirtualMidiServices(std::make_unique<Impl>(clock, inputThread, notificationQueue)) {}

// The table is the Impl's, which lives as long as this object.
VirtualMidiServices::VirtualMidiServices(std::unique_ptr<Impl> impl)
    : ForwardingServices(impl->table), impl_(std::move(impl)) {}

VirtualMidiServices::~VirtualMidiServices() {
    // Nothing is delivered from here on: queued notifications find no client,
    // deliveries find no port.
    impl_->table.shutDown();
    // This happens while impl_ is still alive, since every task this file posts has the Impl as
    // its context.
    impl_->timeline.cancel(impl_.get());
}

// --- Set-up ---

Ref VirtualMidiServices::addDevice(const DeviceInfo& info) {
    // Any count out of range, a negative one included, rejects the whole device with ref 0 before
    // anything is added.
    if (info.entities < 0 || info.entities > kMaxEntities || info.sourcesPerEntity < 0 ||
        info.sourcesPerEntity > kMaxEndpointsPerEntity || info.destinationsPerEntity < 0 ||
        info.destinationsPerEntity > kMaxEndpointsPerEntity) {
        return 0;
    }
    MidiObjectTable::DeviceDescription description;
    description.name = info.name;
    description.model = info.model;
    description.uniqueID = info.uniqueID;
    description.hasUSBVendorProduct = info.hasUSBVendorProduct;
    description.usbVendorProduct = info.usbVendorProduct;
    description.offline = info.offline;
    MidiObjectTable::EntityDescription entity;
    entity.name = info.name;
    // Every entity is a copy of this one. The entity, its sources and its destinations all take
    // the device's name.
    entity.sources.assign(static_cast<size_t>(info.sourcesPerEntity), info.name);
    entity.destinations.assign(static_cast<size_t>(info.destinationsPerEntity), info.name);
    description.entities.assign(static_cast<size_t>(info.entities), entity);
    return impl_->table.addDevice(description);
}

void VirtualMidiServices::removeDevice(Ref device) { impl_->table.removeDevice(device); }

void VirtualMidiServices::attachPeer(Ref device, Peer* peer) {
    // Only a ref that deviceOf maps to itself is attached; any other ref is ignored without a
    // report.
    if (impl_->table.deviceOf(device) != device) return;
    impl_->table.setAttachment(device, peer);
}

void VirtualMidiServices::setOffline(Ref device, bool offline) { impl_->table.setOffline(device, offline); }

void VirtualMidiServices::setIntegerProperty(Ref object, const char* name, int32_t value, bool notify) {
    impl_->table.setIntegerProperty(object, name, value, notify);
}

void VirtualMidiServices::setStringProperty(Ref object, const char* name, const std::string& value, bool notify) {
    impl_->table.setStringProperty(object, name, value, notify);
}

void VirtualMidiServices::failProperty(Ref object, const char* name, bool fail) {
    impl_->table.failProperty(object, name, fail);
}

void VirtualMidiServices::failClientCreate(bool fail) { impl_->table.failClientCreate(fail); }

void VirtualMidiServices::postNotification(const Notification& n) { impl_->table.postNotification(n); }

void VirtualMidiServices::toHost(Ref device, const uint8_t* bytes, size_t length, uint64_t atUs) {
    // Empty input is ignored and not counted as dropped.
    if (bytes == nullptr || length == 0) return;
    Impl& im = *impl_;
    // Ref 0 never counts as known, whatever the table says of it.
    const bool known = im.table.deviceOf(device) == device && device != 0;
    uint16_t index = 0;
    {
        std::lock_guard<std::mutex> lock(im.poolMutex);
        // This is the number of chunks needed, rounded up: with 256-byte chunks, 600 bytes need 3.
        const size_t needed = (length + kToHostChunkBytes - 1) / kToHostChunkBytes;
        // A message that cannot be held whole is dropped and counted rather than delivered in
        // part.
        if (!known || length > UINT32_MAX || needed > im.freeChunks || im.freeMessageCount == 0) {
            ++im.droppedToHost;
            return;
        }
        index = im.freeMessages[--im.freeMessageCount];
        Impl::Message& m = im.messages[index];
        m.device = device;
        m.atUs = atUs;
        m.length = static_cast<uint32_t>(length);
        // Take the chunks in order and link them.
        uint16_t* link = &m.firstChunk;
        size_t copied = 0;
        while (copied < length) {
            const uint16_t c = im.freeChunkHead;
            im.freeChunkHead = im.chunkNext[c];
            --im.freeChunks;
            const size_t n = std::min(length - copied, kToHostChunkBytes);
            std::copy(bytes + copied, bytes + copied + n, im.chunks[c].begin());
            copied += n;
            *link = c;
            link = &im.chunkNext[c];
        }
        *link = kNoChunk;
    }
    // The task is posted after the lock is let go; deliver takes poolMutex again when it runs.
    im.timeline.postAt(atUs, &Impl::deliverToHost, &im, index);
}

size_t VirtualMidiServices::droppedToHostMessages() const {
    std::lock_guard<std::mutex> lock(impl_->poolMutex);
    return impl_->droppedToHost;
}

// --- Services ---

Status VirtualMidiServices::send(Ref outputPort, Ref destination, const PacketList& packets) {
    MidiObjectTable::SendTarget target;
    // On a failed beginSend this returns before endSend, which is only called after a successful
    // beginSend.
    if (const Status s = impl_->table.beginSend(outputPort, destination, &target); s != kOk) return s;
    // Nobody attached: the bytes are gone, as on a cable with nothing at its end.
    if (auto* peer = static_cast<Peer*>(target.deviceAttachment); peer != nullptr && packets.bytes() != nullptr) {
        // Each packet is handed to the peer separately, in list order, on the caller's thread.
        packets.forEach([peer](const Packet& p) { peer->fromHost(p.data, p.length); });
    }
    impl_->table.endSend(target.device);
    return kOk;
}

Status VirtualMidiServices::sendSysex(SysexSendRequest* request) {
    // A request with zero bytes to send may have null data.
    if (request == nullptr || (request->data == nullptr && request->bytesToSend != 0)) return kErrInvalid;
    Impl& im = *impl_;
    MidiObjectTable::SendTarget target;
    // Output port 0: System Exclusive goes to the destination without an output port.
    const Status status = im.table.beginSend(0, request->destination, &target);
    // A gone device gets nothing, but the request still completes so that
    // nobody waits for it for ever; refs that name nothing are refused at once.
    if (status != kOk && status != kErrNotPermitted) return status;
    uint64_t transfer = 0;
    if (status == kOk) {
        if (auto* peer = static_cast<Peer*>(target.deviceAttachment)) {
            if (request->bytesToSend != 0) peer->fromHost(request->data, request->bytesToSend);
            // With no peer, transfer stays 0 and the request completes at the current time.
            transfer = peer->transferUs(request->bytesToSend);
        }
        im.table.endSend(target.device);
    }
    const uint64_t now = im.clock.nowUs();
    // The sum saturates instead of wrapping, so a huge transfer time puts the completion at the
    // latest time rather than in the past.
    const uint64_t at = transfer > UINT64_MAX - now ? UINT64_MAX : now + transfer;
    // The completion is posted to the timeline rather than run here, even for a zero transfer
    // time.
    im.timeline.postAt(at, &Impl::completeSysex, &im, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(request)));
    return status;
}

}  // namespace orva::platform::midi
