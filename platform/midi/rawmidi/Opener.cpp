#include "platform/midi/rawmidi/Opener.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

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

}  // namespace orva::platform::midi::rawmidi
