/*
 * Runs the device server's single loop: bytes read from the link go to the EmulatedDevice, and the
 * replies and presence changes it reports through two static callbacks are queued and released
 * when the system clock reaches their times. Replies are Reply records in a ring of 64 whose bytes
 * sit in one 64 KiB buffer, compacted when the end is reached; presence changes sit in a small
 * array sorted by time. Each turn of run() applies due presence changes, reads from the host,
 * writes due replies and active sensing, then sleeps in ppoll until the nearest deadline, a signal
 * or the link becoming readable or writable. After a stop signal the flash is saved and the link
 * removed.
 */
#include "emulator/orva-device/DeviceServer.h"

#include "emulator/orva-device/GadgetLink.h"
#include "emulator/orva-device/TerminalLink.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>

namespace orva::emu {

namespace fs = std::filesystem;

namespace {

// Means no deadline: run() then gives ppoll a null timeout and waits only for a descriptor or a
// signal.
constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
// Without a host the master reports a hang-up on every poll, so it leaves the
// poll set and is looked at this often for a host opening the node.
constexpr uint64_t kHostCheckUs = 5'000;
constexpr uint8_t kActiveSensing = 0xFE;

// Writes a sibling ".tmp" file, closes it at the end of the inner block, then renames it over the
// path, so a reader sees either the old file or the whole new one.
bool WriteWholeFile(const std::string& path, const char* bytes, size_t length) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes, static_cast<std::streamsize>(length));
        if (!out) return false;
    }
    std::error_code ec;
    fs::rename(temporary, path, ec);
    return !ec;
}

}  // namespace

// The link is chosen once here, a gadget for --gadget and otherwise a terminal; the device reports
// back through the two static callbacks with this object as their context.
DeviceServer::DeviceServer(const DeviceOptions& options, const Identity& identity)
    : options_(options), device_(options.protocol, identity, clock_), replyBytes_(kReplyBytes) {
    device_.setTiming(options_.timing);
    device_.setFaults(options_.faults);
    device_.setRecording(false);  // a long-running process keeps no record
    device_.setHostSink(&DeviceServer::onReply, this);
    device_.setPresenceSink(&DeviceServer::onPresence, this);
    if (options_.gadget) {
        link_ = std::make_unique<GadgetLink>(options_, identity);
    } else {
        link_ = std::make_unique<TerminalLink>(options_, identity);
    }
}

DeviceServer::~DeviceServer() {
    // Detaches the callbacks so no reply or presence change reaches this object once its
    // destruction has begun.
    device_.setHostSink(nullptr, nullptr);
    device_.setPresenceSink(nullptr, nullptr);
}

void DeviceServer::onReply(void* context, const uint8_t* bytes, size_t length, uint64_t atUs) {
    auto* self = static_cast<DeviceServer*>(context);
    // With nothing pending the buffer restarts at zero, so it fills from the front again after
    // each drained burst.
    if (self->replyCount_ == 0) self->replyBytesEnd_ = 0;
    // Reclaims bytes already released by moving the pending ones to the front and shifting every
    // pending offset down, e.g. first pending at 60000 with end 65000: 5000 bytes move to 0 and
    // the end becomes 5000.
    if (self->replyBytesEnd_ + length > kReplyBytes && self->replyCount_ > 0) {
        const size_t start = self->replies_[self->firstReply_].offset;
        std::memmove(self->replyBytes_.data(), self->replyBytes_.data() + start, self->replyBytesEnd_ - start);
        for (size_t i = 0; i < self->replyCount_; ++i) {
            self->replies_[(self->firstReply_ + i) % kMaxReplies].offset -= static_cast<uint32_t>(start);
        }
        self->replyBytesEnd_ -= start;
    }
    // Still no room, because 64 replies wait or the pending bytes plus this one exceed 64 KiB: the
    // reply is counted in repliesDropped_ and lost.
    if (self->replyCount_ == kMaxReplies || self->replyBytesEnd_ + length > kReplyBytes) {
        ++self->repliesDropped_;
        std::fprintf(stderr, "orva-device: a reply of %zu bytes lost: the host does not read\n", length);
        return;
    }
    std::memcpy(self->replyBytes_.data() + self->replyBytesEnd_, bytes, length);
    // Appended at the ring's tail, index (first + count) mod 64.
    self->replies_[(self->firstReply_ + self->replyCount_) % kMaxReplies] =
        Reply{atUs, static_cast<uint32_t>(self->replyBytesEnd_), static_cast<uint32_t>(length)};
    ++self->replyCount_;
    self->replyBytesEnd_ += length;
}

void DeviceServer::onPresence(void* context, bool offline, uint64_t atUs) {
    auto* self = static_cast<DeviceServer*>(context);
    // A full list of eight keeps the older changes and loses the new one.
    if (self->presenceCount_ == kMaxPresence) {
        std::fprintf(stderr, "orva-device: too many presence changes pending; one dropped\n");
        return;
    }
    // Kept in time order; changes due at the same time keep the order given.
    size_t at = self->presenceCount_;
    // Insertion from the back: only entries strictly later than atUs shift up, so an equal time
    // stops the shift and keeps arrival order.
    while (at > 0 && self->presence_[at - 1].atUs > atUs) {
        self->presence_[at] = self->presence_[at - 1];
        --at;
    }
    self->presence_[at] = PresenceChange{atUs, offline};
    ++self->presenceCount_;
}

bool DeviceServer::plugIn() {
    if (pluggedIn_) return true;
    // Read before plugging in, since the ready file is written afterwards; only the plug-in that
    // finds no ready file writes it, and later ones after a reset just print the description.
    const bool first = !options_.readyFile.empty() && !fs::exists(options_.readyFile);
    std::string description;
    if (!link_->plugIn(description)) return false;
    pluggedIn_ = true;
    attached_ = false;
    // Active sensing restarts one period after each plug-in.
    nextSensingUs_ = clock_.nowUs() + uint64_t{options_.activeSensingMs} * 1000;
    const std::string line = description + "\n";
    std::printf("orva-device: %s", line.c_str());
    std::fflush(stdout);
    if (first && !WriteWholeFile(options_.readyFile, line.data(), line.size())) {
        std::fprintf(stderr, "orva-device: cannot write %s\n", options_.readyFile.c_str());
    }
    return true;
}

void DeviceServer::unplug() {
    if (!pluggedIn_) return;
    link_->unplug();
    pluggedIn_ = false;
    attached_ = false;
    // Pending replies are discarded, along with any partial write and blocked state.
    dropReplies();
}

// SIGUSR1 sets unpluggedByHand_, which keeps a reboot's scheduled plug-in in applyPresenceDue from
// bringing the device back; SIGUSR2 clears it, power-cycles the device and plugs in. Any other
// signal returns false, which ends run()'s loop.
bool DeviceServer::onSignal(uint32_t signal) {
    if (signal == SIGUSR1) {
        unpluggedByHand_ = true;
        unplug();
        return true;
    }
    if (signal == SIGUSR2) {
        unpluggedByHand_ = false;
        device_.powerCycle();
        plugIn();
        return true;
    }
    return false;
}

void DeviceServer::dropReplies() {
    firstReply_ = 0;
    replyCount_ = 0;
    replyBytesEnd_ = 0;
    written_ = 0;
    outputBlocked_ = false;
}

void DeviceServer::readFromHost() {
    for (;;) {
        if (link_->fd() < 0) return;
        // Drains the non-blocking descriptor in 4096-byte reads, each chunk passed straight to the
        // device; EINTR retries, and 0 or any other error stops.
        const ssize_t n = ::read(link_->fd(), input_.data(), input_.size());
        if (n > 0) {
            bytesFromHost_ += static_cast<uint64_t>(n);
            device_.fromHost(input_.data(), static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;  // nothing more now (EAGAIN), or no host (EIO)
    }
}

void DeviceServer::applyPresenceDue(uint64_t nowUs) {
    // Applies every change due by nowUs, oldest first, shifting the rest down; coming online is
    // ignored while unplugged by hand.
    while (presenceCount_ > 0 && presence_[0].atUs <= nowUs) {
        const bool offline = presence_[0].offline;
        std::move(presence_.begin() + 1, presence_.begin() + static_cast<std::ptrdiff_t>(presenceCount_),
                  presence_.begin());
        --presenceCount_;
        if (offline) {
            unplug();
        } else if (!unpluggedByHand_) {
            plugIn();
        }
    }
}

void DeviceServer::writeRepliesDue(uint64_t nowUs) {
    // Due replies leave strictly from the ring's head, so a blocked head holds back every later
    // one.
    while (replyCount_ > 0 && replies_[firstReply_].atUs <= nowUs) {
        const Reply& reply = replies_[firstReply_];
        if (attached_) {
            const ssize_t n =
                ::write(link_->fd(), replyBytes_.data() + reply.offset + written_, reply.length - written_);
            // An interrupted write retries the same reply with written_ unchanged.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                outputBlocked_ = true;
                return;
            }
            // A short write keeps its progress in written_ and waits for POLLOUT; a write of 0
            // bytes, or a failure other than EINTR and EAGAIN, falls through and the reply is
            // dropped like a finished one.
            if (n > 0 && written_ + static_cast<uint32_t>(n) < reply.length) {
                written_ += static_cast<uint32_t>(n);
                outputBlocked_ = true;
                return;
            }
        }
        // Written whole, or nobody holds the node: the kernel drops what no one reads.
        firstReply_ = (firstReply_ + 1) % kMaxReplies;
        --replyCount_;
        written_ = 0;
        outputBlocked_ = false;
    }
}

void DeviceServer::sendActiveSensing(uint64_t nowUs) {
    if (options_.activeSensingMs == 0) return;
    const uint64_t periodUs = uint64_t{options_.activeSensingMs} * 1000;
    if (!attached_) {
        nextSensingUs_ = nowUs + periodUs;
        return;
    }
    if (written_ > 0 || nowUs < nextSensingUs_) return;  // never inside a reply
    const ssize_t n = ::write(link_->fd(), &kActiveSensing, 1);
    (void)n;  // a full terminal loses this one; the next follows a period later
    // Advancing from the last due time keeps the period steady; after a stall, e.g. due at 1000
    // ms, now 3500 ms, period 1000 ms, the sum 2000 is still past, so the next falls at 4500
    // instead of a burst of catch-up bytes.
    nextSensingUs_ += periodUs;
    if (nextSensingUs_ <= nowUs) nextSensingUs_ = nowUs + periodUs;
}

uint64_t DeviceServer::nextDeadlineUs(uint64_t nowUs) const {
    uint64_t deadline = kNever;
    // The head reply's time counts only while output is not blocked, since POLLOUT wakes the loop
    // then.
    if (replyCount_ > 0 && !outputBlocked_) deadline = std::min(deadline, replies_[firstReply_].atUs);
    if (presenceCount_ > 0) deadline = std::min(deadline, presence_[0].atUs);
    if (options_.activeSensingMs != 0 && attached_ && written_ == 0) deadline = std::min(deadline, nextSensingUs_);
    // While the link is open but no host is attached, the loop wakes every 5 ms to look again.
    if (link_->fd() >= 0 && !attached_) deadline = std::min(deadline, nowUs + kHostCheckUs);
    return deadline;
}

bool DeviceServer::writeFlash() const {
    // No --flash-out counts as success.
    if (options_.flashOut.empty()) return true;
    const std::vector<uint8_t>& flash = device_.flash();
    if (WriteWholeFile(options_.flashOut, reinterpret_cast<const char*>(flash.data()), flash.size())) return true;
    std::fprintf(stderr, "orva-device: cannot write %s\n", options_.flashOut.c_str());
    return false;
}

int DeviceServer::run(int signalFd) {
    // A failed first plug-in removes whatever the link made and ends with status 1.
    if (!plugIn()) {
        link_->remove();
        return 1;
    }
    for (;;) {
        applyPresenceDue(clock_.nowUs());
        // attached_ is refreshed before the read and again after it, so the writes below act on
        // the latest state.
        attached_ = pluggedIn_ && link_->hostAttached();
        readFromHost();
        attached_ = pluggedIn_ && link_->hostAttached();
        const uint64_t nowUs = clock_.nowUs();
        writeRepliesDue(nowUs);
        sendActiveSensing(nowUs);

        pollfd fds[2] = {{signalFd, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        // The link's descriptor is polled only while a host is attached, asking for POLLOUT only
        // while output is blocked.
        if (attached_) {
            fds[1] = pollfd{link_->fd(), static_cast<short>(POLLIN | (outputBlocked_ ? POLLOUT : 0)), 0};
            count = 2;
        }
        const uint64_t deadline = nextDeadlineUs(clock_.nowUs());
        timespec wait{};
        timespec* timeout = nullptr;
        if (deadline != kNever) {
            const uint64_t now = clock_.nowUs();
            // A deadline already past gives a zero timeout; e.g. 2,500,000 us left gives 2 s and
            // 500,000,000 ns.
            const uint64_t us = deadline > now ? deadline - now : 0;
            wait.tv_sec = static_cast<time_t>(us / 1'000'000);
            wait.tv_nsec = static_cast<long>(us % 1'000'000 * 1000);
            timeout = &wait;
        }
        // EINTR just starts the next turn of the loop.
        if (::ppoll(fds, count, timeout, nullptr) < 0 && errno != EINTR) {
            std::fprintf(stderr, "orva-device: poll: %s\n", std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            // A read shorter than a whole siginfo is ignored; a stop signal, for which onSignal
            // returns false, leaves the loop.
            if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info) &&
                !onSignal(info.ssi_signo)) {
                break;
            }
        }
        // When only one descriptor is polled, fds[1].revents stays 0 from its initialiser, so this
        // test is harmless.
        if (fds[1].revents & POLLOUT) outputBlocked_ = false;
    }
    // The flash is written before the link is removed, and its failure alone makes the exit status
    // 1.
    const bool flashWritten = writeFlash();
    link_->remove();
    // What reached the device, for tests that must see that nothing did.
    std::printf("orva-device: %llu bytes from the host\n", static_cast<unsigned long long>(bytesFromHost_));
    std::fflush(stdout);
    return flashWritten ? 0 : 1;
}

}  // namespace orva::emu
