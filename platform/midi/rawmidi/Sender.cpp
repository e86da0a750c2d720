#include "platform/midi/rawmidi/Sender.h"

#include <cerrno>
#include <cstring>
#include <sound/asound.h>
#include <sys/ioctl.h>

namespace orva::platform::midi::rawmidi {

Sender::Sender(Opener& opener, GoneProc gone, LogProc log)
    : opener_(opener), gone_(std::move(gone)), log_(std::move(log)) {
    thread_ = std::thread([this] { loop(); });
}

Sender::~Sender() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    room_.notify_all();
    thread_.join();
    // Whatever is left completes, so that no caller waits for ever.
    for (size_t i = 0; i < count_; ++i) {
        Slot& s = slots_[(head_ + i) % kQueueSlots];
        if (s.request != nullptr) complete(s.request);
        if (s.closeFd >= 0) opener_.close(s.closeFd);
    }
}

void Sender::complete(SysexSendRequest* request) {
    // The procedure first: once `complete` is set the caller may reuse or
    // free the request.
    if (request->completionProc != nullptr) request->completionProc(request);
    request->complete.store(true, std::memory_order_release);
}

Sender::Slot& Sender::claim(std::unique_lock<std::mutex>& lock) {
    room_.wait(lock, [&] { return count_ < kQueueSlots || stopping_; });
    Slot& s = slots_[(head_ + count_) % kQueueSlots];
    return s;
}

void Sender::sendPackets(Output& output, const PacketList& packets) {
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(output.mutex);
        generation = output.generation;
    }
    packets.forEach([&](const Packet& p) {
        size_t at = 0;
        while (at < p.length) {
            std::unique_lock<std::mutex> lock(mutex_);
            Slot& s = claim(lock);
            if (stopping_) return;
            const size_t n = std::min<size_t>(p.length - at, kSlotBytes);
            s.output = &output;
            s.generation = generation;
            s.request = nullptr;
            s.closeFd = -1;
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
        std::lock_guard<std::mutex> lock(output.mutex);
        generation = output.generation;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& s = claim(lock);
    if (stopping_) {
        lock.unlock();
        complete(request);
        return;
    }
    s.output = &output;
    s.generation = generation;
    s.request = request;
    s.closeFd = -1;
    s.length = 0;
    ++count_;
    lock.unlock();
    wake_.notify_one();
}

int Sender::takeFd(Output& output) {
    std::lock_guard<std::mutex> lock(output.mutex);
    ++output.generation;
    const int fd = output.fd;
    output.fd = -1;
    return fd;
}

void Sender::abandon(Output& output) {
    const int fd = takeFd(output);
    if (fd < 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    Slot& s = claim(lock);
    if (stopping_) {
        lock.unlock();
        opener_.close(fd);
        return;
    }
    s.output = &output;
    s.request = nullptr;
    s.closeFd = fd;
    s.length = 0;
    ++count_;
    lock.unlock();
    wake_.notify_one();
}

bool Sender::writeAll(Output& output, int fd, const uint8_t* bytes, size_t length) {
    size_t at = 0;
    while (at < length) {
        const ssize_t n = opener_.write(fd, bytes + at, length - at);
        if (n == -EINTR || n == -EAGAIN) continue;
        if (n <= 0) {
            log_("Raw MIDI: writing to " + output.path + " failed (" + std::strerror(static_cast<int>(-n)) +
                 "): the device is gone");
            return false;
        }
        at += static_cast<size_t>(n);
    }
    // The kernel holds the bytes in its buffer until the device has taken
    // them; the request counts as sent only then.
    int stream = SNDRV_RAWMIDI_STREAM_OUTPUT;
    if (::ioctl(fd, SNDRV_RAWMIDI_IOCTL_DRAIN, &stream) < 0 && errno != ENOTTY && errno != EINVAL) {
        if (errno == ENODEV || errno == EIO) {
            log_("Raw MIDI: draining " + output.path + " failed: the device is gone");
            return false;
        }
    }
    return true;
}

void Sender::loop() {
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return count_ != 0 || stopping_; });
        if (stopping_) return;
        Slot& s = slots_[head_];
        lock.unlock();

        Output& output = *s.output;
        int fd = -1;
        bool current = false;
        {
            std::lock_guard<std::mutex> outLock(output.mutex);
            current = output.generation == s.generation;
            fd = output.fd;
        }
        if (s.closeFd >= 0) {
            // A close can wait for the device to take what is buffered.
            opener_.close(s.closeFd);
        } else if (current && fd >= 0) {
            // A request for a node that went after it was queued is not written.
            const uint8_t* bytes = s.request != nullptr ? s.request->data : s.bytes.data();
            const size_t length = s.request != nullptr ? s.request->bytesToSend : s.length;
            if (!writeAll(output, fd, bytes, length)) {
                const int gone = takeFd(output);
                if (gone >= 0) opener_.close(gone);
                gone_(output);
            }
        }
        if (s.request != nullptr) complete(s.request);

        lock.lock();
        head_ = (head_ + 1) % kQueueSlots;
        --count_;
        lock.unlock();
        room_.notify_one();
    }
}

} // namespace orva::platform::midi::rawmidi
