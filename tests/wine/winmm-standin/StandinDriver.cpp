/*
 * Emulates a one-device MIDI input and output driver in the shape of the Windows multimedia API,
 * backed by an emulated Standard-protocol device. The Get singleton holds one input and one output
 * Port, each with a fixed queue of headers owned by the program. Public calls check their
 * arguments under mutex_ and pass work to a ThreadTimeline thread that start creates. On that
 * thread, sendNext hands output headers to the device, while device replies are copied into Reply
 * slots, delivered at their time, decoded, and then written into queued input headers or reported
 * through the program's callback. When both ports are closed, stopIfIdle stops the thread and
 * writes the flash and a report to the paths in the settings.
 */
#include "tests/wine/winmm-standin/StandinDriver.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>

namespace orva::standin {

namespace {

// A long message is at most 64 KiB, as the system allows.
constexpr DWORD kMaxBufferLength = 65536;
// Manufacturer and product identifiers of a driver with none registered.
constexpr WORD kUnregistered = 0xFFFF;
// Headers as older programs pass them end before dwOffset.
constexpr UINT kMinHeaderSize = offsetof(MIDIHDR, dwOffset);

// The header is the program's; its flags are read by the program's thread
// while ours sets them. MIDIHDR is byte-packed, so the field is reached by its
// offset rather than by a member pointer the compiler would refuse.
DWORD* FlagsOf(MIDIHDR* header) {
    return reinterpret_cast<DWORD*>(reinterpret_cast<char*>(header) + offsetof(MIDIHDR, dwFlags));
}
// The acquire and release pair with the program's reads, so buffer bytes written before MarkDone
// can be seen once the program sees MHDR_DONE.
DWORD Flags(MIDIHDR* header) { return __atomic_load_n(FlagsOf(header), __ATOMIC_ACQUIRE); }
void SetFlags(MIDIHDR* header, DWORD flags) { __atomic_store_n(FlagsOf(header), flags, __ATOMIC_RELEASE); }

// The read and the write are separate steps, so every caller holds mutex_.
void MarkDone(MIDIHDR* header) { SetFlags(header, (Flags(header) & ~static_cast<DWORD>(MHDR_INQUEUE)) | MHDR_DONE); }

MMRESULT CheckHeader(const MIDIHDR* header, UINT size) {
    // A size below kMinHeaderSize means fields before dwOffset are missing. A null buffer, an
    // empty one or one over 64 KiB is refused.
    if (header == nullptr || size < kMinHeaderSize) return MMSYSERR_INVALPARAM;
    if (header->lpData == nullptr || header->dwBufferLength == 0 || header->dwBufferLength > kMaxBufferLength) {
        return MMSYSERR_INVALPARAM;
    }
    return MMSYSERR_NOERROR;
}

// The port name is cut to what the capabilities' field holds.
void CopyName(const std::string& name, char (&field)[MAXPNAMELEN]) {
    // The name is cut to MAXPNAMELEN - 1 characters so the terminator always fits.
    const size_t n = std::min(name.size(), sizeof field - 1);
    std::memcpy(field, name.data(), n);
    field[n] = '\0';
}

}  // namespace

void Driver::Port::popFront() {
    // Shifts the remaining pointers down to keep FIFO order. On an empty queue it does nothing.
    if (queued == 0) return;
    std::move(queue + 1, queue + queued, queue);
    --queued;
}

Driver& Driver::Get() {
    // Allocated once and never deleted, so static destruction at exit never destroys it.
    static Driver* driver = new Driver;
    return *driver;
}

Driver::Driver() : settings_(ReadSettings()) {
    // A bad configuration leaves a driver that reports zero devices instead of failing.
    if (!settings_.valid) std::fprintf(stderr, "winmm stand-in: no device: %s\n", settings_.problem);
}

// The handles are the Port addresses, which isPort compares against.
void* Driver::inHandle() const { return const_cast<Port*>(&in_); }
void* Driver::outHandle() const { return const_cast<Port*>(&out_); }

bool Driver::isPort(bool input, const void* port) const {
    const Port& p = input ? in_ : out_;
    // A handle counts only while its port is open, so calls after a close return
    // MMSYSERR_INVALHANDLE.
    return port == (input ? inHandle() : outHandle()) && p.open;
}

UINT Driver::numDevs() const { return settings_.valid ? 1 : 0; }

MMRESULT Driver::inCaps(UINT_PTR device, MIDIINCAPSA* caps, UINT size) const {
    if (!settings_.valid || device != 0) return MMSYSERR_BADDEVICEID;
    if (caps == nullptr) return MMSYSERR_INVALPARAM;
    MIDIINCAPSA full{};
    full.wMid = kUnregistered;
    full.wPid = kUnregistered;
    full.vDriverVersion = 0x0100;
    CopyName(identity_.inputPortName, full.szPname);
    // Copies at most size bytes, so a caller passing a shorter struct gets only its leading
    // fields.
    std::memcpy(caps, &full, std::min<size_t>(size, sizeof full));
    return MMSYSERR_NOERROR;
}

MMRESULT Driver::outCaps(UINT_PTR device, MIDIOUTCAPSA* caps, UINT size) const {
    if (!settings_.valid || device != 0) return MMSYSERR_BADDEVICEID;
    if (caps == nullptr) return MMSYSERR_INVALPARAM;
    MIDIOUTCAPSA full{};
    full.wMid = kUnregistered;
    full.wPid = kUnregistered;
    full.vDriverVersion = 0x0100;
    CopyName(identity_.outputPortName, full.szPname);
    full.wTechnology = MOD_MIDIPORT;
    full.wChannelMask = 0xFFFF;
    std::memcpy(caps, &full, std::min<size_t>(size, sizeof full));
    return MMSYSERR_NOERROR;
}

namespace {

MMRESULT CallbackOf(DWORD flags, DWORD otherFlags, DWORD_PTR callback, void** proc) {
    // Refuses flags outside the callback type and otherFlags (MIDI_IO_STATUS for input, none for
    // output). Only null and function callbacks are accepted; other callback types return
    // MMSYSERR_NOTSUPPORTED.
    if ((flags & ~static_cast<DWORD>(CALLBACK_TYPEMASK | otherFlags)) != 0) return MMSYSERR_INVALFLAG;
    switch (flags & CALLBACK_TYPEMASK) {
    case CALLBACK_NULL: *proc = nullptr; return MMSYSERR_NOERROR;
    case CALLBACK_FUNCTION:
        if (callback == 0) return MMSYSERR_INVALPARAM;
        *proc = reinterpret_cast<void*>(callback);
        return MMSYSERR_NOERROR;
    default: return MMSYSERR_NOTSUPPORTED;
    }
}

}  // namespace

MMRESULT Driver::inOpen(HMIDIIN* port, UINT device, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    if (port == nullptr) return MMSYSERR_INVALPARAM;
    if (!settings_.valid || device != 0) return MMSYSERR_BADDEVICEID;
    void* proc = nullptr;
    if (const MMRESULT r = CallbackOf(flags, MIDI_IO_STATUS, callback, &proc)) return r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (in_.open) return MMSYSERR_ALLOCATED;
        // A fresh Port drops the queue left from an earlier open. Clearing started_ means input is
        // discarded until inStart.
        in_ = Port{};
        in_.open = true;
        in_.proc = reinterpret_cast<Proc>(proc);
        in_.instance = instance;
        started_ = false;
    }
    start();
    // onThread waits for the job, so MIM_OPEN has reached the callback before inOpen returns. The
    // decoder reset drops any half message left from before.
    onThread([this] {
        decoder_.reset();
        notify(in_, inHandle(), MIM_OPEN, 0, 0);
    });
    *port = static_cast<HMIDIIN>(inHandle());
    return MMSYSERR_NOERROR;
}

MMRESULT Driver::outOpen(HMIDIOUT* port, UINT device, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
    if (port == nullptr) return MMSYSERR_INVALPARAM;
    if (!settings_.valid || device != 0) return MMSYSERR_BADDEVICEID;
    void* proc = nullptr;
    if (const MMRESULT r = CallbackOf(flags, 0, callback, &proc)) return r;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (out_.open) return MMSYSERR_ALLOCATED;
        out_ = Port{};
        out_.open = true;
        out_.proc = reinterpret_cast<Proc>(proc);
        out_.instance = instance;
    }
    start();
    onThread([this] { notify(out_, outHandle(), MOM_OPEN, 0, 0); });
    *port = static_cast<HMIDIOUT>(outHandle());
    return MMSYSERR_NOERROR;
}

MMRESULT Driver::prepare(bool input, const void* port, MIDIHDR* header, UINT size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isPort(input, port)) return MMSYSERR_INVALHANDLE;
    if (const MMRESULT r = CheckHeader(header, size)) return r;
    // Preparing a prepared header changes nothing, also while it is queued.
    const DWORD flags = Flags(header);
    if ((flags & MHDR_PREPARED) == 0) SetFlags(header, flags | MHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

MMRESULT Driver::unprepare(bool input, const void* port, MIDIHDR* header, UINT size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isPort(input, port)) return MMSYSERR_INVALHANDLE;
    if (header == nullptr || size < kMinHeaderSize) return MMSYSERR_INVALPARAM;
    const DWORD flags = Flags(header);
    // A queued header cannot be unprepared. The buffer fields are not checked here.
    if (flags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    SetFlags(header, flags & ~static_cast<DWORD>(MHDR_PREPARED));
    return MMSYSERR_NOERROR;
}

MMRESULT Driver::addBuffer(HMIDIIN port, MIDIHDR* header, UINT size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isPort(true, port)) return MMSYSERR_INVALHANDLE;
    if (const MMRESULT r = CheckHeader(header, size)) return r;
    const DWORD flags = Flags(header);
    if ((flags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
    if (flags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    // The queue has a fixed size; when it is full the header is refused.
    if (in_.queued == kMaxQueued) return MMSYSERR_NOMEM;
    // The count restarts so takeSysex fills the buffer from its start.
    header->dwBytesRecorded = 0;
    // DONE is cleared on queuing, so the program can watch for the buffer to come back.
    SetFlags(header, (flags | MHDR_INQUEUE) & ~static_cast<DWORD>(MHDR_DONE));
    in_.queue[in_.queued++] = header;
    return MMSYSERR_NOERROR;
}

MMRESULT Driver::longMsg(HMIDIOUT port, MIDIHDR* header, UINT size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isPort(false, port)) return MMSYSERR_INVALHANDLE;
        if (const MMRESULT r = CheckHeader(header, size)) return r;
        const DWORD flags = Flags(header);
        if ((flags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
        if (flags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
        if (out_.queued == kMaxQueued) return MMSYSERR_NOMEM;
        SetFlags(header, (flags | MHDR_INQUEUE) & ~static_cast<DWORD>(MHDR_DONE));
        out_.queue[out_.queued++] = header;
    }
    // The message leaves on the driver's thread, which marks it done there.
    thread_->postAt(clock_.nowUs(), &SendTask, this, 0);
    return MMSYSERR_NOERROR;
}

MMRESULT Driver::inStart(HMIDIIN port) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isPort(true, port)) return MMSYSERR_INVALHANDLE;
    if (!started_) {
        started_ = true;
        // startUs_ is the zero point for input timestamps, and it is set only on the first start.
        startUs_ = clock_.nowUs();
    }
    return MMSYSERR_NOERROR;
}

MMRESULT Driver::inStop(HMIDIIN port) {
    // A buffer holding part of a message comes back; empty ones stay queued.
    return stopInput(port, false, true);
}

MMRESULT Driver::inReset(HMIDIIN port) {
    // Every queued buffer comes back.
    return stopInput(port, true, false);
}

MMRESULT Driver::stopInput(HMIDIIN port, bool all, bool onlyWithData) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isPort(true, port)) return MMSYSERR_INVALHANDLE;
    }
    // Input stops before buffers are returned, so deliver discards anything that arrives
    // meanwhile.
    onThread([this, all, onlyWithData] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            started_ = false;
        }
        decoder_.reset();
        returnInput(all, onlyWithData);
    });
    return MMSYSERR_NOERROR;
}

MMRESULT Driver::inClose(HMIDIIN port) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isPort(true, port)) return MMSYSERR_INVALHANDLE;
        // Closing while buffers are queued is refused, so they must come back first, for example
        // through inReset.
        if (in_.queued > 0) return MIDIERR_STILLPLAYING;
    }
    onThread([this] {
        Port closing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The copy keeps proc and instance for the close notification after the open flag is
            // cleared under the lock.
            closing = in_;
            in_.open = false;
            started_ = false;
        }
        notify(closing, inHandle(), MIM_CLOSE, 0, 0);
    });
    // Stops the thread and writes outputs only once both ports are closed.
    stopIfIdle();
    return MMSYSERR_NOERROR;
}

MMRESULT Driver::outReset(HMIDIOUT port) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isPort(false, port)) return MMSYSERR_INVALHANDLE;
    }
    // Messages not yet handed to the device come back done, unsent; the device
    // plays no notes, so there is nothing to turn off.
    onThread([this] {
        // Takes one header at a time under the lock and notifies outside it, so the callback can
        // call back into the driver without blocking on mutex_.
        for (;;) {
            MIDIHDR* header = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                header = out_.front();
                if (header == nullptr) return;
                out_.popFront();
                MarkDone(header);
            }
            notify(out_, outHandle(), MOM_DONE, reinterpret_cast<DWORD_PTR>(header), 0);
        }
    });
    return MMSYSERR_NOERROR;
}

MMRESULT Driver::outClose(HMIDIOUT port) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!isPort(false, port)) return MMSYSERR_INVALHANDLE;
        if (out_.queued > 0) return MIDIERR_STILLPLAYING;
    }
    onThread([this] {
        Port closing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing = out_;
            out_.open = false;
        }
        notify(closing, outHandle(), MOM_CLOSE, 0, 0);
    });
    stopIfIdle();
    return MMSYSERR_NOERROR;
}

void Driver::start() {
    if (!device_) {
        // The device is made once and kept across closes, so its flash persists between opens. The
        // thread is created again after stopIfIdle drops it.
        device_ = std::make_unique<emu::EmulatedDevice>(emu::Protocol::Standard, identity_, clock_);
        device_->setHostSink(&FromDevice, this);
        device_->setPresenceSink(&PresenceChanged, this);
        device_->setFaults(settings_.faults);
    }
    if (!thread_) thread_ = std::make_unique<platform::ThreadTimeline>(clock_);
}

void Driver::stopIfIdle() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (in_.open || out_.open) return;
    }
    if (thread_) {
        thread_->stop();
        thread_.reset();
    }
    // Replies still waiting were abandoned with the thread, so their slots are freed here.
    for (Reply& r : replies_) r.busy = false;
    writeOutputs();
}

void Driver::writeOutputs() {
    if (!device_) return;
    if (settings_.flashPath[0] != '\0') {
        const std::vector<uint8_t>& flash = device_->flash();
        std::FILE* out = std::fopen(settings_.flashPath, "wb");
        const bool written = out != nullptr && std::fwrite(flash.data(), 1, flash.size(), out) == flash.size();
        // A failed close removes the file. A failed open or a short write is only reported.
        if (out != nullptr && std::fclose(out) != 0) std::remove(settings_.flashPath);
        if (!written) std::fprintf(stderr, "winmm stand-in: cannot write %s\n", settings_.flashPath);
    }
    if (settings_.reportPath[0] != '\0') {
        std::FILE* out = std::fopen(settings_.reportPath, "w");
        if (out == nullptr) {
            std::fprintf(stderr, "winmm stand-in: cannot write %s\n", settings_.reportPath);
            return;
        }
        std::fprintf(out, "messages received: %u\n", static_cast<unsigned>(device_->received().size()));
        std::fprintf(out, "checksums received: %u\n", static_cast<unsigned>(device_->checksumsReceived()));
        std::fprintf(out, "checksum accepted: %s\n", device_->checksumAccepted() ? "yes" : "no");
        std::fprintf(out, "resets received: %u\n", static_cast<unsigned>(device_->resetsReceived()));
        std::fprintf(out, "input bytes without a buffer: %llu\n", static_cast<unsigned long long>(bytesLost_));
        std::fprintf(out, "replies dropped: %llu\n", static_cast<unsigned long long>(repliesDropped_));
        std::fclose(out);
    }
}

template <class Job>
void Driver::onThread(Job&& job) {
    // Runs inline when there is no thread or when already on it; waiting on its own thread would
    // never end.
    if (!thread_ || thread_->isTimelineThread()) {
        job();
        return;
    }
    // The Waiter lives in this frame, and the wait below keeps it alive until the task has set
    // ran.
    struct Waiter {
        Job* job;
        std::mutex mutex;
        std::condition_variable done;
        bool ran = false;
    } waiter{&job, {}, {}, false};
    thread_->postAt(
        clock_.nowUs(),
        [](void* context, uint64_t) {
            auto* w = static_cast<Waiter*>(context);
            (*w->job)();
            std::lock_guard<std::mutex> lock(w->mutex);
            w->ran = true;
            w->done.notify_one();
        },
        &waiter, 0);
    std::unique_lock<std::mutex> lock(waiter.mutex);
    // The predicate guards against spurious wakeups.
    waiter.done.wait(lock, [&] { return waiter.ran; });
}

void Driver::notify(const Port& port, void* handle, UINT message, DWORD_PTR param1, DWORD_PTR param2) {
    // A null proc comes from CALLBACK_NULL, and such notifications are dropped.
    if (port.proc != nullptr) port.proc(handle, message, port.instance, param1, param2);
}

DWORD_PTR Driver::timestampMs() { return static_cast<DWORD_PTR>((clock_.nowUs() - startUs_) / 1000); }

void Driver::SendTask(void* context, uint64_t) { static_cast<Driver*>(context)->sendNext(); }

void Driver::sendNext() {
    MIDIHDR* header = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        header = out_.front();
        if (header == nullptr) return;  // given back by a reset
    }
    // Only this thread takes headers off the queue, so it is still the front.
    device_->fromHost(reinterpret_cast<const uint8_t*>(header->lpData), header->dwBufferLength);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out_.popFront();
        MarkDone(header);
    }
    notify(out_, outHandle(), MOM_DONE, reinterpret_cast<DWORD_PTR>(header), 0);
}

void Driver::FromDevice(void* context, const uint8_t* bytes, size_t length, uint64_t atUs) {
    auto* self = static_cast<Driver*>(context);
    // Called inside fromHost on the driver's thread; the reply waits in slots
    // until it reaches the host, split over several when it is long.
    while (length > 0) {
        Reply* free = nullptr;
        for (Reply& r : self->replies_) {
            if (!r.busy) {
                free = &r;
                break;
            }
        }
        if (free == nullptr) {
            ++self->repliesDropped_;
            std::fprintf(stderr, "winmm stand-in: a reply was dropped, every slot is taken\n");
            // Chunks already posted still go out; this chunk and the rest of the reply are lost.
            return;
        }
        // A long reply is split into kReplySlotBytes chunks, each posted for atUs with its slot
        // index as the task argument.
        const size_t n = std::min(length, kReplySlotBytes);
        std::memcpy(free->bytes, bytes, n);
        free->length = n;
        free->busy = true;
        self->thread_->postAt(atUs, &DeliverTask, self, static_cast<uint64_t>(free - self->replies_));
        bytes += n;
        length -= n;
    }
}

void Driver::DeliverTask(void* context, uint64_t slot) { static_cast<Driver*>(context)->deliver(slot); }

void Driver::deliver(size_t slot) {
    Reply& reply = replies_[slot];
    bool listening = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listening = in_.open && started_;
    }
    // Input that arrives while the port is not started is discarded.
    if (listening) {
        decoder_.feed(reply.bytes, reply.length, [this](const platform::midi::MidiMessage& message) {
            if (message.kind == platform::midi::MidiMessageKind::Sysex) {
                takeSysex(message);
            } else {
                takeShort(message);
            }
        });
    }
    // The slot is freed whether its bytes were delivered or discarded.
    reply.busy = false;
}

void Driver::takeSysex(const platform::midi::MidiMessage& message) {
    size_t taken = 0;
    // Example: a complete 300-byte sysex with 256-byte buffers fills the first buffer, which
    // returns as MIM_LONGDATA, then puts 44 bytes in the next, which returns because the message
    // ends. A fragment that is not last and fills nothing stays in its buffer for the next
    // fragment.
    do {
        MIDIHDR* full = nullptr;
        UINT kind = MIM_LONGDATA;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            MIDIHDR* header = in_.front();
            if (header == nullptr) {
                // With no buffer queued, the rest of the message is counted as lost, not kept.
                bytesLost_ += message.length - taken;
                return;
            }
            // A message longer than the buffer goes on in the next one.
            const size_t room = header->dwBufferLength - header->dwBytesRecorded;
            const size_t n = std::min(room, message.length - taken);
            std::memcpy(header->lpData + header->dwBytesRecorded, message.bytes + taken, n);
            header->dwBytesRecorded += static_cast<DWORD>(n);
            taken += n;
            const bool ends = taken == message.length && message.last;
            if (header->dwBytesRecorded == header->dwBufferLength || (ends && header->dwBytesRecorded > 0)) {
                in_.popFront();
                MarkDone(header);
                full = header;
                // Only the buffer that ends a broken message reports MIM_LONGERROR; earlier full
                // buffers report MIM_LONGDATA.
                if (ends && message.broken) kind = MIM_LONGERROR;
            }
        }
        if (full != nullptr) notify(in_, inHandle(), kind, reinterpret_cast<DWORD_PTR>(full), timestampMs());
    } while (taken < message.length);
}

void Driver::takeShort(const platform::midi::MidiMessage& message) {
    DWORD packed = 0;
    // Packs up to three bytes little-endian with status lowest: 90 3C 7F becomes 0x007F3C90.
    for (size_t i = 0; i < message.length && i < 3; ++i) packed |= static_cast<DWORD>(message.bytes[i]) << (8 * i);
    notify(in_, inHandle(), MIM_DATA, packed, timestampMs());
}

void Driver::returnInput(bool all, bool onlyWithData) {
    for (;;) {
        MIDIHDR* header = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            header = in_.front();
            // For inStop, the first empty buffer at the front ends the return, and it stays
            // queued.
            if (header == nullptr || (onlyWithData && header->dwBytesRecorded == 0)) return;
            in_.popFront();
            MarkDone(header);
        }
        notify(in_, inHandle(), MIM_LONGDATA, reinterpret_cast<DWORD_PTR>(header), timestampMs());
        // Without all, only one buffer comes back, so inStop returns at most the partly filled
        // front buffer.
        if (!all) return;
    }
}

}  // namespace orva::standin
