/*
 * Simulates WinMM for tests on a Clock and a Timeline: the test adds named ports, handles are port
 * indices offset by a base for each direction, and every call runs under one mutex and may be
 * recorded. Long messages go to an optional Peer and are marked done at once or by a timeline task
 * after the peer's transfer time. Bytes sent to an input are held as pending and, at the requested
 * time, a timeline task hands them to that port's InputBufferQueue. Tests can also force caps
 * failures, open results, long messages that never finish and a tick offset.
 */
#include "platform/winmm/VirtualWinMM.h"

#include <cstring>

namespace orva::platform::winmm {

namespace {

// A handle is base plus index plus one, so 0 and each base are never valid; input port 2 gets
// 0x10003.
constexpr PortHandle kInHandleBase = 0x10000;
constexpr PortHandle kOutHandleBase = 0x20000;

void CopyName(const std::string& name, PortCaps* caps) {
    std::memset(caps->name, 0, sizeof caps->name);
    // The memset first keeps the copy terminated and the tail zeroed; a longer name is cut one
    // short of the field's size.
    std::strncpy(caps->name, name.c_str(), sizeof caps->name - 1);
}

}  // namespace

VirtualWinMM::VirtualWinMM(Clock& clock, Timeline& timeline) : clock_(clock), timeline_(timeline) {}

// Both kinds of timeline task are posted with this as their context, so they are handed to cancel
// before the members go.
VirtualWinMM::~VirtualWinMM() { timeline_.cancel(this); }

// ---- set-up -------------------------------------------------------------------

uint32_t VirtualWinMM::addInputPort(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    InPort port;
    port.name = name;
    // The queue sits behind a pointer, so its address stays the same when inPorts_ grows.
    port.buffers = std::make_unique<InputBufferQueue>();
    inPorts_.push_back(std::move(port));
    // The device number is the index; ports are not removed in this code, so numbers stay stable.
    return static_cast<uint32_t>(inPorts_.size() - 1);
}

uint32_t VirtualWinMM::addOutputPort(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    OutPort port;
    port.name = name;
    outPorts_.push_back(std::move(port));
    return static_cast<uint32_t>(outPorts_.size() - 1);
}

uint32_t VirtualWinMM::addOutputPort(const std::string& name, Peer& peer) {
    const uint32_t index = addOutputPort(name);
    // Locks again only after addOutputPort has released the mutex, since std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    outPorts_[index].peer = &peer;
    return index;
}

void VirtualWinMM::detachPeer(Peer& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (OutPort& port : outPorts_) {
        // Long messages sent later on these ports reach no peer.
        if (port.peer == &peer) port.peer = nullptr;
    }
}

void VirtualWinMM::failCaps(bool input, uint32_t device, bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A device out of range is ignored without error.
    if (input && device < inPorts_.size()) inPorts_[device].failCaps = fail;
    if (!input && device < outPorts_.size()) outPorts_[device].failCaps = fail;
}

void VirtualWinMM::setOpenResult(bool input, uint32_t device, Result result) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (input && device < inPorts_.size()) inPorts_[device].openResult = result;
    if (!input && device < outPorts_.size()) outPorts_[device].openResult = result;
}

void VirtualWinMM::setLongMessagesNeverDone(bool never) {
    std::lock_guard<std::mutex> lock(mutex_);
    // While set, no long message is marked done, so a caller polling for kHeaderDone keeps
    // waiting.
    neverDone_ = never;
}

void VirtualWinMM::setTickOffset(uint32_t offset) {
    std::lock_guard<std::mutex> lock(mutex_);
    tickOffset_ = offset;
}

void VirtualWinMM::setWireLog(WireLog log, void* context) {
    std::lock_guard<std::mutex> lock(mutex_);
    wireLog_ = log;
    wireLogContext_ = context;
}

void VirtualWinMM::recordCalls(bool record) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordCalls_ = record;
}

std::vector<VirtualWinMM::Call> VirtualWinMM::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void VirtualWinMM::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

bool VirtualWinMM::inputBufferQueued(uint32_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    return device < inPorts_.size() && !inPorts_[device].buffers->empty();
}

bool VirtualWinMM::inputOpen(uint32_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    return device < inPorts_.size() && inPorts_[device].open;
}

bool VirtualWinMM::outputOpen(uint32_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    return device < outPorts_.size() && outPorts_[device].open;
}

uint32_t VirtualWinMM::shortMessagesDelivered() {
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t count = 0;
    for (const InPort& port : inPorts_) count += port.buffers->shortMessagesDelivered();
    return count;
}

void VirtualWinMM::note(Call call) {
    // Runs with mutex_ held; callers note before checking their arguments, so a call that fails is
    // still recorded.
    if (recordCalls_) calls_.push_back(call);
}

VirtualWinMM::InPort* VirtualWinMM::inPort(PortHandle handle) {
    // Handle 0x10001 maps to index 0; a handle out of range, or one for a closed port, yields
    // null, so a handle kept after close fails with kErrInvalidHandle.
    if (handle <= kInHandleBase || handle > kInHandleBase + inPorts_.size()) return nullptr;
    InPort& port = inPorts_[handle - kInHandleBase - 1];
    return port.open ? &port : nullptr;
}

VirtualWinMM::OutPort* VirtualWinMM::outPort(PortHandle handle) {
    if (handle <= kOutHandleBase || handle > kOutHandleBase + outPorts_.size()) return nullptr;
    OutPort& port = outPorts_[handle - kOutHandleBase - 1];
    return port.open ? &port : nullptr;
}

// ---- output -------------------------------------------------------------------

uint32_t VirtualWinMM::outNumDevs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(outPorts_.size());
}

Result VirtualWinMM::outDevCaps(uint32_t device, PortCaps* caps) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device >= outPorts_.size()) return kErrBadDeviceId;
    if (caps == nullptr) return kErrInvalidParam;
    if (outPorts_[device].failCaps) return kErrNoDriver;
    CopyName(outPorts_[device].name, caps);
    return kOk;
}

Result VirtualWinMM::outOpen(PortHandle* port, uint32_t device) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::OutOpen);
    if (port == nullptr) return kErrInvalidParam;
    if (device >= outPorts_.size()) return kErrBadDeviceId;
    OutPort& out = outPorts_[device];
    // A forced open result wins over all else, even over a port already open; kErrAllocated
    // reports a second open of the same device.
    if (out.openResult != kOk) return out.openResult;
    if (out.open) return kErrAllocated;
    out.open = true;
    *port = kOutHandleBase + device + 1;
    return kOk;
}

Result VirtualWinMM::outPrepareHeader(PortHandle port, MidiHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::OutPrepare);
    if (outPort(port) == nullptr) return kErrInvalidHandle;
    return PrepareHeader(header);
}

Result VirtualWinMM::outLongMsg(PortHandle port, MidiHeader* header) {
    Peer* peer = nullptr;
    uint64_t transferUs = 0;
    bool neverDone = false;
    {
        // Checks and copies under the lock, then calls the peer and posts outside it, so the peer
        // can call locking methods such as sendToInput without taking mutex_ twice.
        std::lock_guard<std::mutex> lock(mutex_);
        note(Call::OutLongMsg);
        OutPort* out = outPort(port);
        if (out == nullptr) return kErrInvalidHandle;
        if (header == nullptr) return kErrInvalidParam;
        if ((header->flags.load() & kHeaderPrepared) == 0) return kErrUnprepared;
        // Done is cleared before sending, so a caller polling headerFlags sees the message pending
        // until it is marked done again.
        header->flags.fetch_and(~kHeaderDone);
        if (wireLog_ != nullptr) wireLog_(wireLogContext_, true, header->data, header->bufferLength);
        if (out->peer != nullptr) {
            peer = out->peer;
            transferUs = peer->transferUs(header->bufferLength);
        }
        neverDone = neverDone_;
    }
    if (peer != nullptr) peer->fromHost(header->data, header->bufferLength);
    // With neverDone the bytes still reach the peer, but done stays clear.
    if (neverDone) return kOk;
    // No peer leaves transferUs at 0 and the header done before return; otherwise done comes
    // later, e.g. transferUs 3200 posted at 1,000,000 µs marks it at 1,003,200 µs.
    if (transferUs == 0) {
        header->flags.fetch_or(kHeaderDone, std::memory_order_release);
    } else {
        // The header pointer travels as the task's integer argument and must still be alive when
        // doneTask runs.
        timeline_.postAt(clock_.nowUs() + transferUs, &VirtualWinMM::doneTask, this,
                         static_cast<uint64_t>(reinterpret_cast<std::uintptr_t>(header)));
    }
    return kOk;
}

uint32_t VirtualWinMM::headerFlags(const MidiHeader* header) {
    // No lock: flags are atomic, and doneTask sets them outside mutex_.
    return header == nullptr ? 0 : header->flags.load(std::memory_order_acquire);
}

void VirtualWinMM::doneTask(void*, uint64_t header) {
    reinterpret_cast<MidiHeader*>(static_cast<std::uintptr_t>(header))
        ->flags.fetch_or(kHeaderDone, std::memory_order_release);
}

Result VirtualWinMM::outUnprepareHeader(PortHandle port, MidiHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::OutUnprepare);
    if (outPort(port) == nullptr) return kErrInvalidHandle;
    return UnprepareOutputHeader(header);
}

Result VirtualWinMM::outReset(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::OutReset);
    // Only checks the handle; done tasks already posted still run.
    return outPort(port) == nullptr ? kErrInvalidHandle : kOk;
}

Result VirtualWinMM::outClose(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::OutClose);
    OutPort* out = outPort(port);
    if (out == nullptr) return kErrInvalidHandle;
    // Closing leaves any posted done tasks for this port's headers in place.
    out->open = false;
    return kOk;
}

// ---- input --------------------------------------------------------------------

uint32_t VirtualWinMM::inNumDevs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<uint32_t>(inPorts_.size());
}

Result VirtualWinMM::inDevCaps(uint32_t device, PortCaps* caps) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (device >= inPorts_.size()) return kErrBadDeviceId;
    if (caps == nullptr) return kErrInvalidParam;
    if (inPorts_[device].failCaps) return kErrNoDriver;
    CopyName(inPorts_[device].name, caps);
    return kOk;
}

Result VirtualWinMM::inOpen(PortHandle* port, uint32_t device, InputCallback callback, std::uintptr_t instance) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::InOpen);
    if (port == nullptr) return kErrInvalidParam;
    if (device >= inPorts_.size()) return kErrBadDeviceId;
    InPort& in = inPorts_[device];
    if (in.openResult != kOk) return in.openResult;
    if (in.open) return kErrAllocated;
    in.open = true;
    *port = kInHandleBase + device + 1;
    // The queue gets the new handle, callback and instance, so its deliveries name this port as
    // the system would.
    in.buffers->open(*port, callback, instance);
    return kOk;
}

Result VirtualWinMM::inPrepareHeader(PortHandle port, MidiHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::InPrepare);
    if (inPort(port) == nullptr) return kErrInvalidHandle;
    return PrepareHeader(header);
}

Result VirtualWinMM::inUnprepareHeader(PortHandle port, MidiHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::InUnprepare);
    if (inPort(port) == nullptr) return kErrInvalidHandle;
    return UnprepareInputHeader(header);
}

Result VirtualWinMM::inAddBuffer(PortHandle port, MidiHeader* header) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::InAddBuffer);
    InPort* in = inPort(port);
    if (in == nullptr) return kErrInvalidHandle;
    return in->buffers->add(header);
}

Result VirtualWinMM::inStart(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::InStart);
    InPort* in = inPort(port);
    if (in == nullptr) return kErrInvalidHandle;
    in->buffers->start();
    return kOk;
}

Result VirtualWinMM::inStop(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::InStop);
    InPort* in = inPort(port);
    if (in == nullptr) return kErrInvalidHandle;
    // The queue is handed the current virtual time in milliseconds.
    in->buffers->stop(nowMs());
    return kOk;
}

Result VirtualWinMM::inReset(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::InReset);
    InPort* in = inPort(port);
    if (in == nullptr) return kErrInvalidHandle;
    in->buffers->reset(nowMs());
    return kOk;
}

Result VirtualWinMM::inClose(PortHandle port) {
    std::lock_guard<std::mutex> lock(mutex_);
    note(Call::InClose);
    InPort* in = inPort(port);
    if (in == nullptr) return kErrInvalidHandle;
    // A port with buffers still queued stays open and reports kErrStillPlaying.
    if (!in->buffers->empty()) return kErrStillPlaying;
    in->buffers->close();
    in->open = false;
    return kOk;
}

// ---- time ---------------------------------------------------------------------

uint32_t VirtualWinMM::tickCount() {
    uint32_t offset;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        offset = tickOffset_;
    }
    // Adds in 32 bits, so a large offset wraps as GetTickCount does: offset 0xFFFFFF00 at 300 ms
    // gives 44.
    return static_cast<uint32_t>(clock_.nowUs() / 1000) + offset;
}

// Sleeps on the injected clock, converting milliseconds to microseconds.
void VirtualWinMM::sleep(uint32_t ms) { clock_.sleepUs(uint64_t{ms} * 1000); }

// ---- replies ------------------------------------------------------------------

void VirtualWinMM::sendToInput(uint32_t inputPort, const uint8_t* bytes, size_t length, uint64_t atUs) {
    // inputPort is a device number, not a handle, and atUs an absolute clock time.
    post(inputPort, bytes, length, atUs);
}

void VirtualWinMM::post(uint32_t inputPort, const uint8_t* bytes, size_t length, uint64_t atUs) {
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The bytes are copied under a fresh id, and only the id goes to the timeline, whose task
        // argument is one integer.
        id = nextPending_++;
        pending_[id] = Pending{inputPort, std::vector<uint8_t>(bytes, bytes + length)};
    }
    // Posted after the lock is released.
    timeline_.postAt(atUs, &VirtualWinMM::deliverTask, this, id);
}

void VirtualWinMM::deliverTask(void* context, uint64_t id) {
    auto* self = static_cast<VirtualWinMM*>(context);
    std::lock_guard<std::mutex> lock(self->mutex_);
    auto it = self->pending_.find(id);
    // An id no longer pending is skipped.
    if (it == self->pending_.end()) return;
    // Moved out before erase, so the bytes outlive their map entry during delivery.
    const Pending pending = std::move(it->second);
    self->pending_.erase(it);
    // Delivery happens with mutex_ still held, so whatever the queue calls from deliver runs under
    // the lock.
    self->deliver(pending.inputPort, pending.bytes.data(), pending.bytes.size());
}

uint32_t VirtualWinMM::nowMs() { return static_cast<uint32_t>(clock_.nowUs() / 1000); }

void VirtualWinMM::deliver(uint32_t inputPort, const uint8_t* bytes, size_t length) {
    // A port out of range drops the bytes unlogged; whether the port is open is not checked here
    // but left to its queue.
    if (inputPort >= inPorts_.size()) return;
    if (wireLog_ != nullptr) wireLog_(wireLogContext_, false, bytes, length);
    inPorts_[inputPort].buffers->deliver(bytes, length, nowMs());
}

}  // namespace orva::platform::winmm
