/*
 * A single sender thread writes queued MIDI bytes and SysEx requests to raw MIDI descriptors, one
 * at a time in the order they were queued. Callers copy packet bytes into a fixed ring of slots,
 * or queue a SysEx request pointer, and wait while the ring is full. The thread takes the head
 * slot, writes it, drains the kernel buffer and completes any request. Each Output carries a
 * generation: taking its descriptor raises it, so slots queued before an abandon or a failure are
 * skipped and never reach a node opened again since. Descriptors handed over by abandon are closed
 * on the thread.
 */
#include "platform/midi/rawmidi/Sender.h"

#include <pthread.h>
#include <sound/asound.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace orva::platform::midi::rawmidi {

Sender::Sender(Opener& opener, GoneProc gone, LogProc log)
    : opener_(opener), gone_(std::move(gone)), log_(std::move(log)) {
    // The thread starts only after every member is set, because loop reads them at once.
    thread_ = std::thread([this] { loop(); });
}

Sender::~Sender() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    // Both conditions are woken: the loop returns, and callers waiting in claim for room see
    // stopping_ and give up.
    wake_.notify_all();
    room_.notify_all();
    thread_.join();
    // Whatever is left completes, unsent, so that no caller waits for ever.
    std::array<SysexSendRequest*, kQueueSlots> left{};
    size_t leftCount = 0;
    {
        MutexLock lock(mutex_);
        // Only SysEx slots have someone waiting on them; packet slots are simply dropped.
        for (size_t i = 0; i < count_; ++i) {
            Slot& s = slots_[(head_ + i) % kQueueSlots];
            if (s.request != nullptr) left[leftCount++] = s.request;
        }
        count_ = 0;
    }
    // Completion runs without mutex_ held, so a completion procedure may queue again without
    // deadlock.
    for (size_t i = 0; i < leftCount; ++i) complete(left[i], kErrNotPermitted);
    closePending();
}

void Sender::complete(SysexSendRequest* request, Status result) {
    request->result = result;
    // The procedure first: once `complete` is set the caller may reuse or
    // free the request.
    if (request->completionProc != nullptr) request->completionProc(request);
    request->complete.store(true, std::memory_order_release);
}

Sender::Slot& Sender::claim(UniqueLock& lock) {
    while (count_ >= kQueueSlots && !stopping_) lock.wait(room_);
    Slot& s = slots_[(head_ + count_) % kQueueSlots];
    return s;
}

void Sender::sendPackets(Output& output, const PacketList& packets) {
    uint64_t generation = 0;
    {
        MutexLock lock(output.mutex);
        generation = output.generation;
    }
    // The generation is read once for the whole list: if the output is abandoned meanwhile, every
    // slot of this list is skipped.
    packets.forEach([&](const Packet& p) {
        size_t at = 0;
        while (at < p.length) {
            UniqueLock lock(mutex_);
            Slot& s = claim(lock);
            if (stopping_) return;
            // A packet longer than kSlotBytes spans several consecutive slots: the first takes
            // kSlotBytes bytes, `at` advances by n, and the last slot takes the remainder.
            const size_t n = std::min<size_t>(p.length - at, kSlotBytes);
            s.output = &output;
            s.generation = generation;
            s.request = nullptr;
            s.length = n;
            std::memcpy(s.bytes.data(), p.data + at, n);
            ++count_;
            at += n;
            lock.unlock();
            wake_.notify_one();
        }
    });
}

void Sender::sendSysex(Output& output, SysexSendRequest* request) {
    uint64_t generation = 0;
    {
        MutexLock lock(output.mutex);
        generation = output.generation;
    }
    UniqueLock lock(mutex_);
    Slot& s = claim(lock);
    if (stopping_) {
        lock.unlock();
        complete(request, kErrNotPermitted);
        return;
    }
    s.output = &output;
    s.generation = generation;
    s.request = request;
    s.length = 0;
    ++count_;
    lock.unlock();
    wake_.notify_one();
}

int Sender::takeFd(Output& output) {
    MutexLock lock(output.mutex);
    // Raising the generation makes every slot already queued for this output stale.
    ++output.generation;
    const int fd = output.fd;
    output.fd = -1;
    return fd;
}

void Sender::abandon(Output& output) {
    const int fd = takeFd(output);
    if (fd < 0) return;
    {
        MutexLock lock(mutex_);
        // A write may still be using fd on the sender thread, so the close is left to that thread
        // between writes.
        if (!stopping_) {
            toClose_.push_back(fd);
            wake_.notify_one();
            return;
        }
    }
    // Stopped: no write runs any more.
    opener_.close(fd);
}

void Sender::closePending() {
    std::vector<int> closing;
    {
        MutexLock lock(mutex_);
        closing.swap(toClose_);
    }
    // A close can wait for the device to take what is buffered.
    for (const int fd : closing) opener_.close(fd);
}

Sender::Outcome Sender::writeAll(Output& output, int fd, const uint8_t* bytes, size_t length) {
    size_t at = 0;
    while (at < length) {
        const ssize_t n = opener_.write(fd, bytes + at, length - at);
        // Interrupted or not-ready writes are retried with the same offset.
        if (n == -EINTR || n == -EAGAIN) continue;
        if (n == -EIO && ::isatty(fd) == 0) {
            log_("Raw MIDI: writing to " + output.path + " timed out: the device took nothing for a while");
            return Outcome::TimedOut;
        }
        // A write that returns 0 is treated like an error, as a gone device, so the loop cannot
        // spin.
        if (n <= 0) {
            log_("Raw MIDI: writing to " + output.path + " failed (" +
                 (n < 0 ? std::strerror(static_cast<int>(-n)) : "nothing written") + "): the device is gone");
            return Outcome::Gone;
        }
        at += static_cast<size_t>(n);
    }
    // The kernel holds the bytes in its buffer until the device has taken
    // them; the request counts as sent only then.
    int stream = SNDRV_RAWMIDI_STREAM_OUTPUT;
    const int drained = opener_.ioctl(fd, SNDRV_RAWMIDI_IOCTL_DRAIN, &stream);
    if (drained == -ENODEV) {
        log_("Raw MIDI: draining " + output.path + " failed: the device is gone");
        return Outcome::Gone;
    }
    if (drained == -EIO) {
        log_("Raw MIDI: draining " + output.path + " timed out; what was not sent was discarded");
        return Outcome::TimedOut;
    }
    return Outcome::Sent;
}

void Sender::loop() {
    pthread_setname_np(pthread_self(), "midi-sender");
    for (;;) {
        UniqueLock lock(mutex_);
        while (count_ == 0 && toClose_.empty() && !stopping_) lock.wait(wake_);
        if (stopping_) return;
        lock.unlock();
        closePending();
        lock.lock();
        // The wake was only for closing descriptors.
        if (count_ == 0) continue;
        // The head slot stays counted while it is written, so producers cannot reuse it; only this
        // thread moves head_, so reading s without the lock is sound.
        Slot& s = slots_[head_];
        lock.unlock();

        Output& output = *s.output;
        int fd = -1;
        bool current = false;
        {
            MutexLock outLock(output.mutex);
            current = output.generation == s.generation;
            fd = output.fd;
        }
        Status result = kErrNotPermitted;
        if (current && fd >= 0) {
            // A request for a node that went after it was queued is not written.
            const uint8_t* bytes = s.request != nullptr ? s.request->data : s.bytes.data();
            const size_t length = s.request != nullptr ? s.request->bytesToSend : s.length;
            const Outcome outcome = writeAll(output, fd, bytes, length);
            if (outcome == Outcome::Sent) result = kOk;
            if (outcome == Outcome::Gone) {
                // Only the descriptor that failed: the node may have been
                // opened again since this request was taken up.
                bool ours = false;
                {
                    MutexLock outLock(output.mutex);
                    ours = output.fd == fd;
                    if (ours) {
                        output.fd = -1;
                        ++output.generation;
                    }
                }
                if (ours) {
                    opener_.close(fd);
                    gone_(output);
                }
            }
        }
        // A request completes whatever happened: kOk only when its bytes were written and drained.
        if (s.request != nullptr) complete(s.request, result);

        lock.lock();
        head_ = (head_ + 1) % kQueueSlots;
        --count_;
        lock.unlock();
        room_.notify_one();
    }
}

}  // namespace orva::platform::midi::rawmidi
