#include "platform/midi/rawmidi/InputThread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>

namespace orva::platform::midi::rawmidi {

static_assert(InputThread::kPacketBytes + PacketList::kPacketOverhead + PacketList::kHeaderSize <= 4096,
              "a whole SysEx piece fits one packet list");

InputThread::InputThread(Sink& sink) : sink_(sink) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) return;
    list_.init(listBuffer_.data(), listBuffer_.size());
    thread_ = std::thread([this] { loop(); });
}

InputThread::~InputThread() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void InputThread::wake() {
    const uint64_t one = 1;
    // The counter cannot overflow in practice; a full one still wakes the poll.
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

bool InputThread::add(int fd, Ref source) {
    {
        MutexLock lock(mutex_);
        Slot* free = nullptr;
        for (auto& s : slots_) {
            if (s.fd < 0) {
                free = &s;
                break;
            }
        }
        if (free == nullptr) return false;
        free->fd = fd;
        free->source = source;
        free->fresh = true;
        ++requested_;
    }
    wake();
    return true;
}

bool InputThread::clearSlot(int fd) {
    bool found = false;
    for (auto& s : slots_) {
        if (s.fd == fd) {
            s.fd = -1;
            s.source = 0;
            found = true;
        }
    }
    return found;
}

bool InputThread::forget(int fd) {
    MutexLock lock(mutex_);
    if (!clearSlot(fd)) return false;
    ++requested_;
    return true;
}

bool InputThread::remove(int fd) {
    UniqueLock lock(mutex_);
    if (!clearSlot(fd)) return false;
    const uint64_t ticket = ++requested_;
    lock.unlock();
    wake();
    lock.lock();
    // The loop takes a change in only between two rounds of polling, so once
    // it has, it holds no copy of fd any more.
    while (seen_ < ticket && !stopping_ && thread_.joinable()) lock.wait(changed_);
    return true;
}

void InputThread::loop() {
    pthread_setname_np(pthread_self(), "midi-input");
    std::array<pollfd, kMaxInputs + 1> fds{};
    std::array<size_t, kMaxInputs> slotOf{};
    std::array<Ref, kMaxInputs> sourceOf{};
    for (;;) {
        size_t count = 0;
        {
            MutexLock lock(mutex_);
            if (stopping_) break;
            for (size_t i = 0; i < slots_.size(); ++i) {
                Slot& s = slots_[i];
                if (s.fd < 0) continue;
                if (s.fresh) {
                    decoders_[i].reset();
                    s.fresh = false;
                }
                fds[count] = pollfd{s.fd, POLLIN, 0};
                slotOf[count] = i;
                sourceOf[count] = s.source;
                ++count;
            }
            seen_ = requested_;
        }
        changed_.notify_all();
        fds[count] = pollfd{wakeFd_, POLLIN, 0};
        // No time-out: every change of the poll set and the stop come through
        // the eventfd, and hot-plug has a thread of its own.
        const int ready = ::poll(fds.data(), count + 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[count].revents != 0) {
            uint64_t value = 0;
            [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &value, sizeof value);
        }
        for (size_t i = 0; i < count; ++i) {
            const short ev = fds[i].revents;
            if (ev == 0) continue;
            if ((ev & POLLIN) != 0) {
                readFrom(slotOf[i], fds[i].fd, sourceOf[i]);
            } else if ((ev & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                dropGone(slotOf[i], fds[i].fd, sourceOf[i]);
            }
        }
    }
    MutexLock lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

void InputThread::readFrom(size_t index, int fd, Ref source) {
    const ssize_t n = ::read(fd, readBuffer_.data(), readBuffer_.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // 0 bytes, ENODEV, EIO or anything else: the node is no more.
        dropGone(index, fd, source);
        return;
    }
    decoders_[index].feed(readBuffer_.data(), static_cast<size_t>(n), [&](const MidiMessage& m) {
        if (m.length != 0) addPacket(source, m.bytes, m.length);
    });
    flush(source);
}

void InputThread::dropGone(size_t index, int fd, Ref source) {
    {
        MutexLock lock(mutex_);
        Slot& s = slots_[index];
        // Removed meanwhile: whoever removed it closes it.
        if (s.fd != fd) return;
        s.fd = -1;
        s.source = 0;
    }
    // What was collected of an unfinished message goes too; the reader sees
    // it broken off, as the device left it.
    decoders_[index].finish([&](const MidiMessage& m) {
        if (m.length != 0) addPacket(source, m.bytes, m.length);
    });
    flush(source);
    sink_.gone(source, fd);
}

void InputThread::addPacket(Ref source, const uint8_t* bytes, size_t length) {
    if (!list_.add(0, bytes, length)) {
        flush(source);
        list_.add(0, bytes, length);
    }
}

void InputThread::flush(Ref source) {
    if (list_.count() != 0) sink_.received(source, list_);
    list_.init(listBuffer_.data(), listBuffer_.size());
}

}  // namespace orva::platform::midi::rawmidi
