#pragma once
// MIDI services over the kernel's raw MIDI devices (/dev/snd/midiC<c>D<d>),
// found through sysfs, with hot-plug. Meant to be made once at start-up and
// handed to the MIDI module as its Services:
//
//   auto midi = RawMidiServices::create(Roots::fromEnvironment(), mainQueue,
//                                       [&](const std::string& line) { log(line); });
//
// What it makes of the system:
// - one MIDI device per USB device (name and model: DeviceName, its product
//   string, else the card's name, else as the kernel names it; USBVendorProduct
//   = vendor << 16 | product), one per card that is not USB (no
//   USBVendorProduct);
// - one entity per port: a subdevice of a raw MIDI device node (a USB-MIDI
//   interface has one per port), with a source where the port has input and
//   a destination where it has output, named as the system names the port;
// - identity from bus, port path, vendor:product and serial, never the card
//   or device number: a device that goes away stays listed as offline and
//   comes back online under the same refs and unique IDs. The device's unique
//   ID is made from that identity, so it is the same in every run;
// - on a USB device the properties USBSerialNumber (only when the device has
//   a serial string) and USBPortPath ("<bus>-<devpath>"), by which --device
//   chooses it.
// Listing never opens a device node; connecting a source opens its port for
// input, the first send to a destination (an empty packet list does) opens it
// for output, each asking the kernel for that port's subdevice. Another
// program holding the port, or missing access rights, is said plainly in the
// log and in the endpoint's openFailure property.
//
// Threads: the MIDI input thread calls the read procedures; one sender thread
// writes, drains and completes SysEx requests; the hot-plug thread rescans.
// Notifications reach the clients' procedures through the notification queue.
#include "platform/clock/Clock.h"
#include "platform/dispatch/TaskQueue.h"
#include "platform/midi/ForwardingServices.h"
#include "platform/midi/MidiObjectTable.h"
#include "platform/midi/rawmidi/Opener.h"
#include "platform/midi/rawmidi/SysfsScan.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orva::platform::midi::rawmidi {

class RawMidiServices final : public ForwardingServices<MidiObjectTable> {
public:
    // Called on any of the backend's threads, one whole line at a time.
    using LogProc = std::function<void(const std::string& line)>;
    using ScanProc = std::function<ScanResult()>;

    struct Options {
        Roots roots;
        Opener* opener = nullptr;   // null: the system calls
        ScanProc scan;              // null: ScanRawMidi(roots)
        Clock* clock = nullptr;     // waits between open attempts; null: the system clock
        bool hotplugThread = true;  // false: the device list changes only on rescan()
        // How long a node may answer EACCES before that counts as lasting:
        // udev sets the permissions of a new node a moment after it appears.
        uint64_t accessRetryMs = 2000;
        uint64_t accessRetryStepMs = 50;
    };

    static std::unique_ptr<RawMidiServices> create(const Roots& roots, TaskQueue& notificationQueue, LogProc log,
                                                   Opener* opener = nullptr);
    static std::unique_ptr<RawMidiServices> create(Options options, TaskQueue& notificationQueue, LogProc log);
    ~RawMidiServices() override;

    // Reads the system again and brings the device list up to date; the
    // hot-plug thread calls it, and anyone may. Serialised.
    void rescan();

    // Every device the backend knows, for a listing of what the system shows.
    struct ListedDevice {
        Ref device = 0;
        int32_t uniqueID = 0;
        bool online = false;
        ScannedDevice scan;  // as last seen
    };
    std::vector<ListedDevice> listDevices();

    // --- Services: where the table's answer is not all ---
    // Connecting a source opens its port for input; letting go of the last
    // connection closes it.
    Status clientDispose(Ref client) override;
    Status portConnectSource(Ref port, Ref source, void* connRefCon) override;
    Status portDisconnectSource(Ref port, Ref source) override;
    Status portDispose(Ref port) override;
    Status send(Ref outputPort, Ref destination, const PacketList& packets) override;
    Status sendSysex(SysexSendRequest* request) override;

    struct Impl;

private:
    explicit RawMidiServices(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace orva::platform::midi::rawmidi
