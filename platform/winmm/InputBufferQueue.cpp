/*
 * Implements the header rules and the receive queue of an input port. Header flags are atomics.
 * Prepare and unprepare set and clear kHeaderPrepared; the queue sets kHeaderInQueue on add and
 * swaps it for kHeaderDone when the buffer goes back. The queue is a fixed ring of kMaxQueued
 * entries. deliver feeds raw bytes to the stream decoder, whose messages reach take. Short
 * messages go straight to the callback once started. System Exclusive bytes go into the front
 * buffer one at a time, which completes on F7, when full, or when a broken message ends.
 */
#include "platform/winmm/InputBufferQueue.h"

namespace orva::platform::winmm {

Result PrepareHeader(MidiHeader* header) {
    if (header == nullptr || header->data == nullptr) return kErrInvalidParam;
    header->flags.fetch_or(kHeaderPrepared);
    return kOk;
}

Result UnprepareOutputHeader(MidiHeader* header) {
    if (header == nullptr) return kErrInvalidParam;
    const uint32_t flags = header->flags.load();
    // An output header may be unprepared once done or if it was never prepared; a prepared header
    // without kHeaderDone is still with the sender.
    if ((flags & kHeaderDone) == 0 && (flags & kHeaderPrepared) != 0) return kErrStillPlaying;
    header->flags.fetch_and(~kHeaderPrepared);
    return kOk;
}

Result UnprepareInputHeader(MidiHeader* header) {
    if (header == nullptr) return kErrInvalidParam;
    // An input header is held only while kHeaderInQueue is set; once the queue has given it back
    // it may be unprepared.
    if (header->flags.load() & kHeaderInQueue) return kErrStillPlaying;
    header->flags.fetch_and(~kHeaderPrepared);
    return kOk;
}

void InputBufferQueue::open(PortHandle handle, InputCallback callback, std::uintptr_t instance) {
    handle_ = handle;
    callback_ = callback;
    instance_ = instance;
    started_ = false;
    // Buffers left from an earlier port are forgotten without being handed back, so the ring
    // starts empty.
    first_ = count_ = 0;
    decoder_.reset();
    dropping_ = false;
    if (callback_ != nullptr) callback_(handle_, kMsgInOpen, instance_, 0, 0);
}

void InputBufferQueue::close() {
    if (callback_ != nullptr) callback_(handle_, kMsgInClose, instance_, 0, 0);
    // Clearing the callback makes any later completion silent.
    callback_ = nullptr;
    started_ = false;
}

Result InputBufferQueue::add(MidiHeader* header) {
    if (header == nullptr || header->data == nullptr || header->bufferLength == 0) return kErrInvalidParam;
    if ((header->flags.load() & kHeaderPrepared) == 0) return kErrUnprepared;
    if (header->flags.load() & kHeaderInQueue) return kErrStillPlaying;
    // A full ring refuses the header: with 16 queued, a seventeenth gets kErrNoMem.
    if (count_ == kMaxQueued) return kErrNoMem;
    header->bytesRecorded = 0;
    // Setting in-queue and clearing done in one store means a reused header no longer reads as
    // complete.
    header->flags.store((header->flags.load() | kHeaderInQueue) & ~kHeaderDone);
    // The new entry goes just after the last one, wrapping round; e.g. first_ 14 and count_ 3 put
    // it at index 1.
    queue_[(first_ + count_) % kMaxQueued] = Queued{header, header->data, header->bufferLength, 0};
    ++count_;
    return kOk;
}

void InputBufferQueue::stop(uint32_t timeMs) {
    started_ = false;
    // Only a partly filled front buffer comes back; empty buffers stay queued for the next start.
    if (count_ > 0 && queue_[first_].used > 0) completeFront(timeMs);
    decoder_.reset();
    dropping_ = false;
}

void InputBufferQueue::reset(uint32_t timeMs) {
    // Unlike stop, every queued buffer comes back in queue order, the empty ones with
    // bytesRecorded 0.
    started_ = false;
    while (count_ > 0) completeFront(timeMs);
    decoder_.reset();
    dropping_ = false;
}

void InputBufferQueue::completeFront(uint32_t timeMs) {
    // The entry is copied before the ring advances, so its header pointer and byte count are kept
    // for the hand-back.
    const Queued buffer = queue_[first_];
    first_ = (first_ + 1) % kMaxQueued;
    --count_;
    MidiHeader* header = buffer.header;
    header->bytesRecorded = buffer.used;
    // The release store makes bytesRecorded and the bytes written visible to any thread that sees
    // kHeaderDone with an acquire load.
    header->flags.store((header->flags.load() | kHeaderDone) & ~kHeaderInQueue, std::memory_order_release);
    if (callback_ != nullptr) {
        callback_(handle_, kMsgInLongData, instance_, reinterpret_cast<std::uintptr_t>(header), timeMs);
    }
}

void InputBufferQueue::putSysexByte(uint8_t byte, uint32_t timeMs) {
    if (dropping_) return;
    if (count_ == 0) {
        // No buffer: the rest of this message is lost.
        dropping_ = true;
        return;
    }
    Queued& buffer = queue_[first_];
    // used < length holds here because a full buffer completes at once, so the write stays inside
    // the buffer.
    buffer.data[buffer.used++] = byte;
    // The F7 is stored before completion, so a whole message comes back with its end byte. A
    // message longer than its buffer continues in the next queued one.
    if (byte == 0xF7 || buffer.used == buffer.length) completeFront(timeMs);
}

void InputBufferQueue::deliver(const uint8_t* bytes, size_t length, uint32_t timeMs) {
    const auto take = [&](const midi::MidiMessage& m) { this->take(m, timeMs); };
    decoder_.feed(bytes, length, take);
    decoder_.flush(take);
}

void InputBufferQueue::take(const midi::MidiMessage& m, uint32_t timeMs) {
    if (m.kind != midi::MidiMessageKind::Sysex) {
        if (!started_) return;
        ++shortMessages_;
        // Packed as the system packs a short message: status in the low byte.
        std::uintptr_t packed = 0;
        // E.g. 90 3C 64 packs to 0x643C90; at most three bytes are used.
        for (size_t i = 0; i < m.length && i < 3; ++i) packed |= std::uintptr_t{m.bytes[i]} << (8 * i);
        if (callback_ != nullptr) callback_(handle_, kMsgInData, instance_, packed, timeMs);
        return;
    }
    // Whether a System Exclusive message is kept is decided at its first piece: one that began
    // before start() is dropped to its end, even if start() comes meanwhile.
    if (m.first) dropping_ = !started_;
    for (size_t i = 0; i < m.length; ++i) putSysexByte(m.bytes[i], timeMs);
    if (!m.last) return;
    // A message cut short comes back in its buffer without its F7.
    if (m.broken && !dropping_ && count_ > 0 && queue_[first_].used > 0) completeFront(timeMs);
    // The next message begins with dropping cleared.
    dropping_ = false;
}

}  // namespace orva::platform::winmm
