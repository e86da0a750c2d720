#pragma once
// Where the served device meets its host. orva-device serves its emulated
// controller through one of two links: a pseudo-terminal behind entries laid
// out under a scratch root (TerminalLink.h), or a USB gadget on a device
// controller, which the host's kernel sees as a real USB-MIDI device
// (GadgetLink.h). Both give the device's end as a non-blocking descriptor.
#include <string>

namespace orva::emu {

class DeviceLink {
public:
    virtual ~DeviceLink() = default;
    // Makes the device present to the host and opens the device's end. Prints
    // what went wrong and returns false when it cannot. `description` gets one
    // line saying where the host finds the device.
    virtual bool plugIn(std::string& description) = 0;
    // Takes the device away from the host, as pulling its cable does: the
    // device's end first, then what the host sees.
    virtual void unplug() = 0;
    // Removes whatever the link made; the device cannot be plugged in again.
    virtual void remove() = 0;
    // The device's end: bytes the host sends are read here, replies written;
    // -1 while unplugged.
    virtual int fd() const = 0;
    // Whether a host reads what is written now. A link that cannot tell
    // answers true.
    virtual bool hostAttached() const = 0;
};

}  // namespace orva::emu
