#pragma once
// The system calls that touch a raw MIDI device node, behind one small
// interface so that tests can make them fail as a real machine does: EBUSY
// (another program holds the port), EACCES for a moment after the node appears
// (udev still setting its permissions), ENODEV once the device is gone, EIO when
// it stopped taking bytes, and the answers of the kernel's raw MIDI ioctls.
#include <sys/types.h>
#include <cstddef>

namespace orva::platform::midi::rawmidi {

class Opener {
public:
    virtual ~Opener() = default;
    // open(2): a descriptor, or -errno.
    virtual int open(const char* path, int flags) = 0;
    // close(2).
    virtual void close(int fd) = 0;
    // write(2) on an output: the bytes written, or -errno.
    virtual ssize_t write(int fd, const void* bytes, size_t length) = 0;
    // read(2) on an input: the bytes read, or -errno.
    virtual ssize_t read(int fd, void* bytes, size_t length) = 0;
    // ioctl(2) with a pointer argument: 0 (or the call's non-negative
    // answer), or -errno.
    virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
};

// The plain system calls.
class SystemOpener final : public Opener {
public:
    int open(const char* path, int flags) override;
    void close(int fd) override;
    ssize_t write(int fd, const void* bytes, size_t length) override;
    ssize_t read(int fd, void* bytes, size_t length) override;
    // Sent only to a character device: anything else a test tree or a broken
    // system put where a device node belongs answers ENOTTY.
    int ioctl(int fd, unsigned long request, void* argument) override;
};

}  // namespace orva::platform::midi::rawmidi
