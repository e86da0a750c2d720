#pragma once
// The system calls that touch a raw MIDI device node, behind one small
// interface so that tests can make them fail as a real machine does: EBUSY
// (another program holds the port), EACCES for a moment after the node appears
// (udev still setting its permissions), ENODEV or EIO once the device is gone.
#include <cstddef>
#include <sys/types.h>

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
};

// The plain system calls.
class SystemOpener final : public Opener {
public:
    int open(const char* path, int flags) override;
    void close(int fd) override;
    ssize_t write(int fd, const void* bytes, size_t length) override;
};

} // namespace orva::platform::midi::rawmidi
