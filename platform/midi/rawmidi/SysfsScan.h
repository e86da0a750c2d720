#pragma once
// What the kernel shows of its raw MIDI devices, read from sysfs and proc alone:
// listing and searching never open a device node. Every file read here is
// untrusted (a test, a container or a broken driver can put anything there):
// reads are bounded, and an entry whose files cannot be read or make no sense
// is passed over with a reason instead of being guessed at.
#include <cstdint>
#include <string>
#include <vector>

namespace orva::platform::midi::rawmidi {

// Where the kernel's trees are; a test or orva-device points them at a scratch folder.
struct Roots {
    std::string sysfs = "/sys";    // ORVA_SYSFS_ROOT
    std::string dev = "/dev/snd";  // ORVA_DEV_DIR
    std::string proc = "/proc";    // ORVA_PROC_ROOT
    // The defaults, each replaced by its variable when set and non-empty.
    static Roots fromEnvironment();
};

// One raw MIDI device of a card: midiC<card>D<device>.
struct PortNode {
    int card = -1, device = -1;
    std::string node;  // <dev>/midiC<c>D<d>
    // The port's subdevice; -1 when the control device did not say, and the
    // kernel picks one at open.
    int subdevice = -1;
    // The directions the port has, and their names (LayOutSubdevices).
    bool hasInput = true, hasOutput = true;
    std::string inputName{}, outputName{};
    bool controlAnswered = false;  // the layout and names are the control device's
};

struct ScannedDevice {
    // Identity that survives re-enumeration (card and device numbers do not):
    // "usb:<busnum>:<devpath>:<vvvv>:<pppp>:<serial>" for USB (hex in lower
    // case), "card:<card id>" for a card that is not USB.
    std::string key;
    bool usb = false;
    uint16_t vendorID = 0, productID = 0;
    std::string manufacturer, product, serial;  // empty when the device has no such string
    int busnum = 0;
    std::string devpath;          // "2.4" for port path "1-2.4"
    int card = -1;                // the lowest card number among its ports
    std::string cardId;           // that card's id (sysfs)
    std::string cardName;         // its short name from <proc>/asound/cards, else empty
    std::vector<PortNode> ports;  // ordered by card, then device number
    // "<busnum>-<devpath>" for USB, empty otherwise.
    std::string portPath() const;
};

struct ScanResult {
    std::vector<ScannedDevice> devices;  // ordered by key
    std::vector<std::string> skipped;    // one readable reason per entry passed over
};

// Reads every <sysfs>/class/sound/midiC*D*: resolves the link into the device
// tree and walks up to the first folder with idVendor and idProduct (the USB
// device; the card may hang under a sibling interface), groups the ports of one
// device, and passes over a card whose controlC<c> is not there yet (the
// kernel is still registering it). A card without a USB device above it is
// listed without USB identity.
ScanResult ScanRawMidi(const Roots& roots);

// A USB port path below the root hub as sysfs writes it in devpath: port
// numbers joined by dots ("2.4").
bool IsUsbPortPath(const std::string& text);

// "<name>, PID <pid>" of the program holding one direction of the port, from
// the kernel's proc entry of its raw MIDI device (<proc>/asound/card<c>/midi<d>:
// a section per substream, each with an "Owner PID" line while open) and the
// process's own entries. Empty when the system does not say, or when it is
// this program: the kernel records the thread that opened the port, and the
// program is that thread's group.
std::string PortOwner(const Roots& roots, const PortNode& port, bool input);

// The device's name as the backend lists it: its product string, else the
// card's name, else "USB Device 0x<vendor>:0x<product>" as the kernel prints
// it ("%#04x"), else the card's id.
std::string DeviceName(const ScannedDevice& device);

// The kernel's default name of port `subdevice` (0-based) of a USB-MIDI
// device, for when the control device does not answer: "<short name> MIDI
// <n>" (n 1-based), the card's short name being the device's name with a
// product string cut to 31 bytes.
std::string DefaultPortName(const ScannedDevice& device, int subdevice);

}  // namespace orva::platform::midi::rawmidi
