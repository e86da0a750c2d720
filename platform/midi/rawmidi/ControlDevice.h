#pragma once
// What a card's control device (<dev>/controlC<c>) says about its raw MIDI
// devices, and opening one chosen port of them. A USB-MIDI interface is one
// raw MIDI device with one subdevice per port: opening its node gives the
// first free subdevice, so input and output could land on different ports.
// Every call goes through the Opener.
#include "platform/midi/rawmidi/Opener.h"
#include "platform/midi/rawmidi/SysfsScan.h"

#include <optional>
#include <string>

namespace orva::platform::midi::rawmidi {

// Lays out every node of the device as its ports: one per subdevice, each
// direction present only where the device has a substream for it, named as
// the control device names it. Where the control device does not answer (not
// accessible yet, or no such device), one port with both directions and the
// kernel's default name, and the kernel picks the subdevice at open.
void LayOutSubdevices(Opener& opener, ScannedDevice& device);

// Opens the port's node with `flags`, asking the kernel for the port's
// subdevice through the control device first (the request holds for the
// calling thread while the control device is open). A descriptor, or -errno.
int OpenSubdevice(Opener& opener, const PortNode& port, int flags);

// Whether `fd` is the port's subdevice in that direction; true when the node
// does not say (a terminal standing in for it) or the port has none chosen.
bool IsSubdevice(Opener& opener, int fd, const PortNode& port, bool input);

}  // namespace orva::platform::midi::rawmidi
