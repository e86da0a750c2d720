#include "platform/midi/rawmidi/Opener.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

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

} // namespace orva::platform::midi::rawmidi
