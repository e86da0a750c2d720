#pragma once
// The system calls that touch a raw MIDI device node, behind one small
// interface so that tests can make them fail as a real machine does: EBUSY
// (another program holds the port), EACCES for a moment after the node appears
// (udev still setting its permissions), ENODEV once the device is gone, EIO when
// it stopped taking bytes, and the answers of the kernel's raw MIDI ioctls.
#include "platform/clock/Clock.h"
#include "platform/midi/rawmidi/SysfsScan.h"

#include <sys/types.h>
#include <cstddef>
#include <cstdint>
#include <string>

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

// How one direction of a port is opened, the way a raw MIDI device must be:
// never blocking (a busy device would keep a blocking open waiting for ever),
// on the port's own subdevice (the kernel handing out another port of the
// node means the one wanted is taken: EBUSY), then bytes passed unchanged
// where a terminal stands in for the node, the node's buffer set, and what an
// earlier run left unread dropped.
struct PortOpening {
    // EACCES is tried again every stepMs for retryMs: udev sets the
    // permissions of a new node a moment after it appears. Null: not waited for.
    Clock* accessClock = nullptr;
    uint64_t accessRetryMs = 0;
    uint64_t accessRetryStepMs = 0;
};
struct OpenedPort {
    int fd = -1;  // the descriptor, or -errno
    // When refused: what it means to the person, one sentence naming the node
    // and how access is granted, or the program that holds the port (looked up
    // under roots.proc).
    std::string failure;
};
OpenedPort OpenPort(Opener& opener, const Roots& roots, const PortNode& port, bool forInput, const PortOpening& how);

}  // namespace orva::platform::midi::rawmidi
