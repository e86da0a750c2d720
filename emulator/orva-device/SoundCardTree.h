#pragma once
// The entries the kernel makes for one sound card with raw MIDI devices, laid
// out under a scratch root instead of /sys, /dev/snd and /proc: the device
// folders in sysfs (a USB device with its interfaces, or a virtual card), the
// class symlinks, the device nodes and the proc files. orva-device serves its
// emulated controller behind such a tree, and tests build their fixtures with
// it. The order of laying out and removing follows the kernel's: a reader sees
// the card complete (controlC<c>) only once everything else is in place.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orva::emu {

// The USB device the card belongs to.
struct UsbDeviceEntry {
    int bus = 1;
    std::string devpath = "2.4";  // ports from the root hub, joined by dots
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    std::optional<std::string> manufacturer;  // a file only when the device has the string
    std::optional<std::string> product;
    std::optional<std::string> serial;
};

struct SoundCardTree {
    std::string root;                   // holds sys/, dev/snd/ and proc/
    std::optional<UsbDeviceEntry> usb;  // none: a virtual card (devices/virtual/sound)
    std::string cardInterface = "1.0";  // the USB interface the card hangs under
    int card = 0;
    std::string cardId;                 // empty: made from the short name as the kernel does
    std::string shortName = "Orva Q5";  // the card's names in proc/asound/cards
    std::string longName;
    int midiDevices = 1;  // midiC<c>D0 .. D<n-1>
    // What each dev/snd/midiC<c>D<d> points at; a device without a target gets no node.
    std::vector<std::string> nodeTargets;
    bool control = true;  // controlC<c>: the card is registered
};

// Lays the card out; the shared folders above it (buses, hubs, class folder)
// may already be there from another card. Fills in tree.cardId when it was
// empty (unique among the cards under the root, as the kernel keeps it).
// Returns an empty string, or what could not be made.
std::string LayOut(SoundCardTree& tree);

// Takes away what LayOut made for this card (class links, nodes, card folder,
// proc entries), the registration first; with `usbDevice` also the USB device's
// folder. Folders another card may share stay.
void Remove(const SoundCardTree& tree, bool usbDevice);

// Where things are, for tests that damage a tree on purpose.
std::string UsbDeviceFolder(const SoundCardTree& tree);  // sys/devices/.../usb<B>/<B>-<devpath>
std::string CardFolder(const SoundCardTree& tree);

}  // namespace orva::emu
