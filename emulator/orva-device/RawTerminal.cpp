/*
 * Opens a pseudo-terminal pair and sets its slave side to raw mode through a short-lived slave
 * descriptor. After that only the non-blocking master and the slave's path are kept. close() drops
 * both, and hostAttached() asks the master, without waiting, whether the slave has hung up.
 */
#include "emulator/orva-device/RawTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace orva::emu {

RawTerminal::~RawTerminal() { close(); }

bool RawTerminal::open(std::string& error) {
    // Closing first means a second open replaces the earlier pair instead of keeping two masters.
    close();
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        return false;
    }
    // The line settings belong to the slave side; they stay while the master
    // is open, across every open and close of the host.
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (slave < 0 || ::tcgetattr(slave, &mode) != 0) {
        error = std::string(name) + ": " + std::strerror(errno);
        if (slave >= 0) ::close(slave);
        ::close(master);
        return false;
    }
    ::cfmakeraw(&mode);
    // The slave descriptor is needed only to apply the settings, so it is closed whether or not
    // they took.
    const bool raw = ::tcsetattr(slave, TCSANOW, &mode) == 0;
    ::close(slave);
    // O_NONBLOCK is added to the existing flags, so a read on an empty master returns at once
    // instead of stalling the device loop.
    if (!raw || ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK) != 0) {
        error = std::string(name) + ": cannot be put in raw mode";
        ::close(master);
        return false;
    }
    // The members are set only once every step has succeeded, so a failed open leaves the object
    // closed.
    master_ = master;
    slavePath_ = name;
    return true;
}

void RawTerminal::close() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    slavePath_.clear();
}

bool RawTerminal::hostAttached() const {
    if (master_ < 0) return false;
    // A zero timeout makes poll return at once. POLLHUP is reported even though only POLLIN is
    // requested, and a failing poll counts as no host.
    pollfd p{master_, POLLIN, 0};
    return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
}

}  // namespace orva::emu
