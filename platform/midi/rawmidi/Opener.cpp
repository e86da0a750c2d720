#include "platform/midi/rawmidi/Opener.h"

#include "platform/midi/rawmidi/ControlDevice.h"
#include "platform/midi/rawmidi/NodeParameters.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstring>

namespace orva::platform::midi::rawmidi {

int SystemOpener::open(const char* path, int flags) {
    int fd = -1;
    do {
        fd = ::open(path, flags);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
}

void SystemOpener::close(int fd) {
    // Not retried on EINTR: on Linux the descriptor is released either way.
    ::close(fd);
}

ssize_t SystemOpener::write(int fd, const void* bytes, size_t length) {
    const ssize_t n = ::write(fd, bytes, length);
    return n >= 0 ? n : -errno;
}

ssize_t SystemOpener::read(int fd, void* bytes, size_t length) {
    const ssize_t n = ::read(fd, bytes, length);
    return n >= 0 ? n : -errno;
}

int SystemOpener::ioctl(int fd, unsigned long request, void* argument) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -errno;
    if (!S_ISCHR(st.st_mode)) return -ENOTTY;
    int answer = 0;
    do {
        answer = ::ioctl(fd, request, argument);
    } while (answer < 0 && errno == EINTR);
    return answer >= 0 ? answer : -errno;
}

namespace {

// The kernel's raw MIDI device passes every byte as it is. A terminal standing
// in for a device node (a pseudo-terminal of a test rig or an emulated device)
// would by default edit lines, echo the device's bytes back to it and turn
// 0x0A into 0x0D 0x0A: it is put into raw mode. A real device node is no
// terminal and is left as it is.
void PassBytesUnchanged(int fd) {
    termios mode{};
    if (::tcgetattr(fd, &mode) != 0) return;
    ::cfmakeraw(&mode);
    ::tcsetattr(fd, TCSANOW, &mode);
}

// What an earlier run left unread on the node is no reply to anything of this
// run. A terminal standing in for the node drops it at once; the kernel's
// node drops input while nobody has it open, but what came since the open
// is read and dropped (bounded: a device that keeps sending cannot hold the
// open here). The read also starts the kernel's input.
void DiscardPending(Opener& opener, int fd, bool input) {
    if (::isatty(fd) != 0) {
        ::tcflush(fd, input ? TCIFLUSH : TCOFLUSH);
        return;
    }
    if (!input) return;
    std::array<uint8_t, 256> dropped{};
    for (int i = 0; i < 256; ++i) {
        if (opener.read(fd, dropped.data(), dropped.size()) <= 0) break;
    }
}

// What a refused open means to the person, in one sentence.
std::string FailureSentence(int error, const std::string& node, const std::string& owner) {
    if (error == EBUSY) {
        return node + " is in use by another program" + (owner.empty() ? std::string() : " (" + owner + ")") +
               "; close that program and try again.";
    }
    if (error == EACCES || error == EPERM) {
        return "No permission to open " + node +
               "; access to MIDI devices is usually granted through the 'audio' group or the seat's access rules "
               "(log in again after a change).";
    }
    return "Cannot open " + node + ": " + std::strerror(error) + ".";
}

}  // namespace

OpenedPort OpenPort(Opener& opener, const Roots& roots, const PortNode& port, bool forInput, const PortOpening& how) {
    const uint64_t start = how.accessClock != nullptr ? how.accessClock->nowUs() : 0;
    for (;;) {
        int fd = OpenSubdevice(opener, port, (forInput ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 && !IsSubdevice(opener, fd, port, forInput)) {
            opener.close(fd);
            fd = -EBUSY;
        }
        if (fd >= 0) {
            PassBytesUnchanged(fd);
            SetNodeParameters(opener, fd, forInput);
            DiscardPending(opener, fd, forInput);
            return OpenedPort{fd, {}};
        }
        if (fd == -EACCES && how.accessClock != nullptr &&
            how.accessClock->nowUs() - start < how.accessRetryMs * 1000) {
            how.accessClock->sleepUs(how.accessRetryStepMs * 1000);
            continue;
        }
        const std::string owner = fd == -EBUSY ? PortOwner(roots, port, forInput) : std::string();
        return OpenedPort{fd, FailureSentence(-fd, port.node, owner)};
    }
}

}  // namespace orva::platform::midi::rawmidi
