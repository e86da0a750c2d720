/*
 * Implements the WinMM port calls over the MIDI services. Device numbers index the online
 * endpoints in enumeration order. Open ports live in fixed slots of ports_, with handles formed as
 * a base plus the slot plus one. One mutex guards the slots; the services' read procedure takes it
 * too, so disposing a port, which waits for a read in progress, happens outside the lock. Output
 * System Exclusive goes through per-port request slots that the services complete later, and a
 * slot is reused only once its request completes. Input bytes reach each port's InputBufferQueue
 * on the services' input thread.
 */
#include "platform/winmm/ServicesWinMM.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace orva::platform::winmm {

namespace {

constexpr PortHandle kInHandleBase = 0x30000;
constexpr PortHandle kOutHandleBase = 0x40000;
// The pause between checks while the destructor waits for requests the services still hold.
constexpr uint64_t kInFlightPollUs = 1000;

bool Online(midi::Services& services, midi::Ref device) {
    int32_t offline = 0;
    // A device without the property has never been away.
    if (services.getIntegerProperty(device, midi::kPropertyOffline, &offline) != midi::kOk) offline = 0;
    return offline == 0;
}

// What a refused open means to the program: another program holding the port
// (or no right to it) is the system's "allocated"; an endpoint gone meanwhile
// is a bad number.
Result OpenResult(midi::Status status) {
    switch (status) {
    case midi::kOk: return kOk;
    // E.g. a port held by another program, refused with kErrNotPermitted, reaches the program as
    // kErrAllocated.
    case midi::kErrNotPermitted: return kErrAllocated;
    case midi::kErrUnknownObject: return kErrBadDeviceId;
    default: return kErrError;
    }
}

}  // namespace

ServicesWinMM::ServicesWinMM(midi::Services& services, Clock& clock, OpenFailureProc openFailure)
    : services_(services), clock_(clock), openFailure_(std::move(openFailure)), ports_(std::make_unique<Ports>()) {}

// The services' reason for the refusal goes to openFailure only when the procedure is set and the
// property reads as a non-empty string; otherwise nothing is reported.
void ServicesWinMM::tellOpenFailure(midi::Ref endpoint) {
    std::string why;
    if (openFailure_ && services_.getStringProperty(endpoint, midi::kPropertyOpenFailure, &why) == midi::kOk &&
        !why.empty()) {
        openFailure_(why);
    }
}

ServicesWinMM::~ServicesWinMM() {
    // Room for every slot of both directions, so the refs are collected under the lock without
    // allocating.
    std::array<midi::Ref, 2 * kMaxOpenPorts> open{};
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (InPort& in : ports_->in) {
            if (in.open) open[count++] = in.port;
            // Marking each slot closed under the lock makes read drop anything that still arrives.
            in.open = false;
        }
        for (OutPort& out : ports_->out) {
            if (out.open) open[count++] = out.port;
            out.open = false;
        }
    }
    // Outside the lock: disposing waits for a read procedure in progress.
    for (size_t i = 0; i < count; ++i) services_.portDispose(open[i]);
    // Waits at most kInFlightWaitUs, checking every millisecond, for output requests to complete.
    const uint64_t end = clock_.nowUs() + kInFlightWaitUs;
    while (anyInFlight() && clock_.nowUs() < end) clock_.sleepUs(kInFlightPollUs);
    // The services may still write into a request they hold: its storage
    // stays theirs for the rest of the process.
    if (anyInFlight()) static_cast<void>(ports_.release());
    // The client goes last, after its ports.
    if (client_ != 0) services_.clientDispose(client_);
}

bool ServicesWinMM::anyInFlight() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (OutPort& out : ports_->out) {
        for (LongMessage& m : out.messages) {
            // A request is in flight when it was handed to the services and its completion flag is
            // not yet set.
            if (m.handedOver && !m.request.complete.load(std::memory_order_acquire)) return true;
        }
    }
    return false;
}

bool ServicesWinMM::ensureClient() {
    // The client is created on the first open and then reused. A failed creation leaves client_ 0,
    // so the next open tries again.
    return client_ != 0 || services_.clientCreate("Q5 Programmer", nullptr, nullptr, &client_) == midi::kOk;
}

// Truncated to 32 bits, the milliseconds wrap after about 49.7 days.
uint32_t ServicesWinMM::nowMs() { return static_cast<uint32_t>(clock_.nowUs() / 1000); }

// ---- listing ------------------------------------------------------------------

midi::Ref ServicesWinMM::endpoint(bool input, uint32_t index) {
    // Numbering runs over online devices, then their entities, then their sources or destinations,
    // skipping null refs. E.g. with two sources on device 0 and one on device 1, index 2 is device
    // 1's source. A device going offline shifts the numbers after it.
    uint32_t seen = 0;
    const size_t devices = services_.numberOfDevices();
    for (size_t d = 0; d < devices; ++d) {
        const midi::Ref device = services_.device(d);
        if (device == 0 || !Online(services_, device)) continue;
        const size_t entities = services_.numberOfEntities(device);
        for (size_t e = 0; e < entities; ++e) {
            const midi::Ref entity = services_.entity(device, e);
            if (entity == 0) continue;
            const size_t count = input ? services_.numberOfSources(entity) : services_.numberOfDestinations(entity);
            for (size_t i = 0; i < count; ++i) {
                const midi::Ref ref = input ? services_.source(entity, i) : services_.destination(entity, i);
                if (ref == 0) continue;
                if (seen++ == index) return ref;
            }
        }
    }
    return 0;
}

uint32_t ServicesWinMM::endpointCount(bool input) {
    // Each index walks the list from the start, so counting walks it count + 1 times.
    uint32_t count = 0;
    while (endpoint(input, count) != 0) ++count;
    return count;
}

Result ServicesWinMM::caps(bool input, uint32_t device, PortCaps* caps) {
    const midi::Ref ref = endpoint(input, device);
    // The device number is checked before the caps pointer.
    if (ref == 0) return kErrBadDeviceId;
    if (caps == nullptr) return kErrInvalidParam;
    std::string name;
    if (services_.getStringProperty(ref, midi::kPropertyName, &name) != midi::kOk) return kErrNoDriver;
    std::memset(caps->name, 0, sizeof caps->name);
    // The memset leaves a terminator after a name cut to the field size minus one; e.g. a
    // 40-character name in a 32-byte field keeps 31 characters.
    std::memcpy(caps->name, name.data(), std::min(name.size(), sizeof caps->name - 1));
    return kOk;
}

uint32_t ServicesWinMM::outNumDevs() { return endpointCount(false); }
uint32_t ServicesWinMM::inNumDevs() { return endpointCount(true); }
Result ServicesWinMM::outDevCaps(uint32_t device, PortCaps* c) { return caps(false, device, c); }
Result ServicesWinMM::inDevCaps(uint32_t device, PortCaps* c) { return caps(true, device, c); }

// ---- output -------------------------------------------------------------------

ServicesWinMM::OutPort* ServicesWinMM::outPort(PortHandle handle) {
    // Valid handles run from base + 1 to base + kMaxOpenPorts, so handle 0 and the bare base are
    // rejected; a closed slot also gives nullptr.
    if (handle <= kOutHandleBase || handle > kOutHandleBase + kMaxOpenPorts) return nullptr;
    OutPort& port = ports_->out[handle - kOutHandleBase - 1];
    return port.open ? &port : nullptr;
}

Result ServicesWinMM::outOpen(PortHandle* port, uint32_t device) {
    if (port == nullptr) return kErrInvalidParam;
    const midi::Ref destination = endpoint(false, device);
    // The endpoint is looked up before the lock is taken.
    if (destination == 0) return kErrBadDeviceId;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ensureClient()) return kErrError;
    size_t slot = kMaxOpenPorts;
    for (size_t i = 0; i < kMaxOpenPorts; ++i) {
        OutPort& out = ports_->out[i];
        // A destination can be open through only one slot at a time.
        if (out.open && out.destination == destination) return kErrAllocated;
        // A slot whose messages are still with the services is not reused.
        bool busy = false;
        for (LongMessage& m : out.messages) busy |= m.handedOver && !m.request.complete.load();
        // The first slot that is closed and has nothing outstanding is chosen, but the loop goes
        // on so that every slot is checked for the same destination.
        if (!out.open && !busy && slot == kMaxOpenPorts) slot = i;
    }
    if (slot == kMaxOpenPorts) return kErrNoMem;
    OutPort& out = ports_->out[slot];
    if (const midi::Status s = services_.outputPortCreate(client_, "Q5 Programmer out", &out.port); s != midi::kOk) {
        return OpenResult(s);
    }
    // The device's output is opened now, as WinMM's open does: a port that
    // another program holds is refused here, before anything is sent.
    uint8_t none[midi::PacketList::kHeaderSize];
    // An empty packet list, only its header, is sent so that the send opens the device without any
    // MIDI data.
    midi::PacketList nothing;
    nothing.init(none, sizeof none);
    if (const midi::Status s = services_.send(out.port, destination, nothing); s != midi::kOk) {
        // On refusal the new port is disposed, and the slot stays closed.
        services_.portDispose(out.port);
        out.port = 0;
        tellOpenFailure(destination);
        return OpenResult(s);
    }
    out.open = true;
    out.destination = destination;
    // The slot was chosen with no request outstanding, so every request slot starts free.
    for (LongMessage& m : out.messages) m.handedOver = false;
    *port = kOutHandleBase + slot + 1;
    return kOk;
}

Result ServicesWinMM::outPrepareHeader(PortHandle port, MidiHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outPort(port) == nullptr) return kErrInvalidHandle;
    return PrepareHeader(header);
}

void ServicesWinMM::longMessageDone(midi::SysexSendRequest* request) {
    // Runs when the services finish a request. kHeaderDone is set with release, so a caller
    // reading headerFlags with acquire sees the send finished.
    static_cast<MidiHeader*>(request->completionRefCon)->flags.fetch_or(kHeaderDone, std::memory_order_release);
}

Result ServicesWinMM::outLongMsg(PortHandle port, MidiHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    OutPort* out = outPort(port);
    if (out == nullptr) return kErrInvalidHandle;
    if (header == nullptr || header->data == nullptr) return kErrInvalidParam;
    if ((header->flags.load() & kHeaderPrepared) == 0) return kErrUnprepared;
    LongMessage* free = nullptr;
    for (LongMessage& m : out->messages) {
        // A request slot is free if it was never handed over or its request has completed.
        if (!m.handedOver || m.request.complete.load(std::memory_order_acquire)) {
            free = &m;
            break;
        }
    }
    // With every request slot of the port busy, the call gets kErrNotEnabled.
    if (free == nullptr) return kErrNotEnabled;
    // Done is cleared before sending, so the header reads as playing until longMessageDone sets it
    // again.
    header->flags.fetch_and(~kHeaderDone);
    midi::SysexSendRequest& request = free->request;
    request.destination = out->destination;
    request.data = header->data;
    // The whole buffer is sent: bufferLength, not a recorded count.
    request.bytesToSend = header->bufferLength;
    request.complete.store(false);
    request.completionProc = &ServicesWinMM::longMessageDone;
    request.completionRefCon = header;
    free->handedOver = true;
    const midi::Status status = services_.sendSysex(&request);
    if (status == midi::kOk) return kOk;
    // Refused without being taken: nothing will complete it.
    if (!request.complete.load(std::memory_order_acquire)) free->handedOver = false;
    return status == midi::kErrNotPermitted ? kErrNoDevice : kErrError;
}

uint32_t ServicesWinMM::headerFlags(const MidiHeader* header) {
    // The acquire load lets a caller that sees kHeaderDone rely on the sender being finished with
    // the data.
    return header == nullptr ? 0 : header->flags.load(std::memory_order_acquire);
}

Result ServicesWinMM::outUnprepareHeader(PortHandle port, MidiHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outPort(port) == nullptr) return kErrInvalidHandle;
    return UnprepareOutputHeader(header);
}

Result ServicesWinMM::outReset(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Output keeps no queue of its own, so reset only checks the handle.
    return outPort(port) == nullptr ? kErrInvalidHandle : kOk;
}

Result ServicesWinMM::outClose(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    OutPort* out = outPort(port);
    if (out == nullptr) return kErrInvalidHandle;
    // Unlike input ports, this port is disposed under the lock. Outstanding requests keep the slot
    // from reuse until they complete.
    services_.portDispose(out->port);
    out->open = false;
    return kOk;
}

// ---- input --------------------------------------------------------------------

ServicesWinMM::InPort* ServicesWinMM::inPort(PortHandle handle) {
    if (handle <= kInHandleBase || handle > kInHandleBase + kMaxOpenPorts) return nullptr;
    InPort& port = ports_->in[handle - kInHandleBase - 1];
    return port.open ? &port : nullptr;
}

// On the services' MIDI input thread.
void ServicesWinMM::read(const midi::PacketList& packets, void* readRefCon, void* connRefCon) {
    auto* self = static_cast<ServicesWinMM*>(readRefCon);
    auto* in = static_cast<InPort*>(connRefCon);
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Input for a slot that is closed, or not yet marked open during inOpen, is dropped.
    if (!in->open) return;
    // One time stamp serves every packet of the list.
    const uint32_t timeMs = self->nowMs();
    packets.forEach([&](const midi::Packet& p) { in->buffers.deliver(p.data, p.length, timeMs); });
}

Result ServicesWinMM::inOpen(PortHandle* port, uint32_t device, InputCallback callback, std::uintptr_t instance) {
    if (port == nullptr) return kErrInvalidParam;
    const midi::Ref source = endpoint(true, device);
    if (source == 0) return kErrBadDeviceId;
    size_t slot = kMaxOpenPorts;
    midi::Ref inputPort = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ensureClient()) return kErrError;
        for (size_t i = 0; i < kMaxOpenPorts; ++i) {
            const InPort& in = ports_->in[i];
            if (in.open && in.source == source) return kErrAllocated;
            // Unlike output, a closed input slot is reusable at once.
            if (!in.open && slot == kMaxOpenPorts) slot = i;
        }
        if (slot == kMaxOpenPorts) return kErrNoMem;
        if (const midi::Status s =
                services_.inputPortCreate(client_, "Q5 Programmer in", &ServicesWinMM::read, this, &inputPort);
            s != midi::kOk) {
            return OpenResult(s);
        }
    }
    // Outside the lock: connecting opens the device node, and the input thread
    // may deliver (to a port not yet open, which drops it) meanwhile.
    InPort& in = ports_->in[slot];
    // The slot's address is the connection ref that read receives as in.
    if (const midi::Status s = services_.portConnectSource(inputPort, source, &in); s != midi::kOk) {
        services_.portDispose(inputPort);
        tellOpenFailure(source);
        return OpenResult(s);
    }
    // The slot is published under the lock; until open is set, read drops what arrives.
    std::lock_guard<std::mutex> lock(mutex_);
    in.port = inputPort;
    in.source = source;
    in.open = true;
    *port = kInHandleBase + slot + 1;
    // The queue is opened with the new handle, so the callback hears kMsgInOpen while the lock is
    // held.
    in.buffers.open(*port, callback, instance);
    return kOk;
}

Result ServicesWinMM::inPrepareHeader(PortHandle port, MidiHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inPort(port) == nullptr) return kErrInvalidHandle;
    return PrepareHeader(header);
}

Result ServicesWinMM::inUnprepareHeader(PortHandle port, MidiHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inPort(port) == nullptr) return kErrInvalidHandle;
    return UnprepareInputHeader(header);
}

Result ServicesWinMM::inAddBuffer(PortHandle port, MidiHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    InPort* in = inPort(port);
    return in == nullptr ? kErrInvalidHandle : in->buffers.add(header);
}

Result ServicesWinMM::inStart(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    InPort* in = inPort(port);
    if (in == nullptr) return kErrInvalidHandle;
    in->buffers.start();
    return kOk;
}

Result ServicesWinMM::inStop(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    InPort* in = inPort(port);
    if (in == nullptr) return kErrInvalidHandle;
    in->buffers.stop(nowMs());
    return kOk;
}

Result ServicesWinMM::inReset(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    InPort* in = inPort(port);
    if (in == nullptr) return kErrInvalidHandle;
    in->buffers.reset(nowMs());
    return kOk;
}

Result ServicesWinMM::inClose(PortHandle port) {
    midi::Ref inputPort = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        InPort* in = inPort(port);
        if (in == nullptr) return kErrInvalidHandle;
        // A port that still holds buffers is refused with kErrStillPlaying; they must come back
        // first, e.g. through inReset.
        if (!in->buffers.empty()) return kErrStillPlaying;
        in->buffers.close();
        in->open = false;
        inputPort = in->port;
    }
    // Outside the lock: disposing waits for a read procedure in progress,
    // which takes the lock.
    services_.portDispose(inputPort);
    return kOk;
}

// ---- time ---------------------------------------------------------------------

uint32_t ServicesWinMM::tickCount() { return nowMs(); }
// Milliseconds become microseconds in 64 bits, so even the largest 32-bit value cannot overflow.
void ServicesWinMM::sleep(uint32_t ms) { clock_.sleepUs(uint64_t{ms} * 1000); }

}  // namespace orva::platform::winmm
