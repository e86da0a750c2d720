#pragma once
// A device on a pseudo-terminal, as the raw MIDI tests use it: the far side of
// the terminal (the master) plays the device, the near side is what the
// device node points at. Raw mode, so bytes pass unchanged and nothing echoes,
// unless the test asks for the terminal as the system makes it.
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orva::test {

class PtyDevice {
public:
    enum class Mode { Raw, AsMade };
    explicit PtyDevice(Mode mode = Mode::Raw) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
        char name[64] = {};
        if (::ptsname_r(master_, name, sizeof name) != 0) return;
        path_ = name;
        // Kept open so the master never reads EIO while the host has no node open.
        near_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (mode == Mode::Raw && near_ >= 0 && ::tcgetattr(near_, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(near_, TCSANOW, &t);
        }
    }
    ~PtyDevice() { unplug(); }
    PtyDevice(const PtyDevice&) = delete;
    PtyDevice& operator=(const PtyDevice&) = delete;

    bool ok() const { return near_ >= 0; }
    const std::string& nodeTarget() const { return path_; }

    // The device goes away: the host's descriptors hang up.
    void unplug() {
        if (near_ >= 0) ::close(near_);
        if (master_ >= 0) ::close(master_);
        near_ = master_ = -1;
    }
    void send(const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (master_ >= 0 && at < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + at, bytes.size() - at);
            if (n <= 0) return;
            at += static_cast<size_t>(n);
        }
    }
    // Everything received so far, after waiting (at most a few seconds) until
    // there are at least `atLeast` bytes.
    const std::vector<uint8_t>& received(size_t atLeast) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            const bool enough = received_.size() >= atLeast;
            if (master_ < 0 || ::poll(&p, 1, enough ? 0 : 20) <= 0) {
                if (enough || master_ < 0 || std::chrono::steady_clock::now() > deadline) return received_;
                continue;
            }
            uint8_t buffer[4096];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return received_;
            received_.insert(received_.end(), buffer, buffer + n);
        }
    }
    // Waits (at most a few seconds) until what the device sent is there for
    // the host to read.
    bool waitUntilPending() {
        pollfd p{near_, POLLIN, 0};
        return near_ >= 0 && ::poll(&p, 1, 5000) == 1 && (p.revents & POLLIN) != 0;
    }
    // Stops taking bytes, so that the host's writes fill the terminal and block.
    int masterFd() const { return master_; }

private:
    int master_ = -1;
    int near_ = -1;
    std::string path_;
    std::vector<uint8_t> received_;
};

}  // namespace orva::test
