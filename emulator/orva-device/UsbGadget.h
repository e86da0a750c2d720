#pragma once
// A USB gadget made through the kernel's configfs interface (the usb_gadget
// folder under configfs, usually /sys/kernel/config): one configuration with
// one USB-MIDI function, bound to a USB device controller (UDC). Bound, the
// gadget is a USB device on the controller's cable: the host across it
// enumerates it as any USB-MIDI device, and this side gets a sound card of the
// function's own with a raw MIDI device whose input carries what the host
// sends and whose output goes to the host.
#include <cstdint>
#include <string>
#include <vector>

namespace orva::emu {

struct GadgetIdentity {
    uint16_t vendorID = 0;
    uint16_t productID = 0;
    uint16_t deviceRelease = 0x0100;  // bcdDevice
    std::string manufacturer;
    std::string product;
    std::string serial;  // empty: no serial number string
};

struct MidiFunctionPorts {
    // As the host sees the device (the USB descriptors): in_ports are jacks on
    // the IN endpoint, the host's inputs; out_ports on the OUT endpoint, its
    // outputs. The function's own card does not mirror this when a count is 0.
    unsigned inPorts = 1;   // the function's in_ports
    unsigned outPorts = 1;  // the function's out_ports
};

class UsbGadget {
public:
    // `configfs` is where configfs is mounted; `name` the gadget's folder.
    UsbGadget(std::string configfs, std::string name);
    ~UsbGadget();
    UsbGadget(const UsbGadget&) = delete;
    UsbGadget& operator=(const UsbGadget&) = delete;

    // Makes the gadget's folders and writes its attributes. Returns an empty
    // string, or what could not be made (the parts made are removed again).
    std::string create(const GadgetIdentity& identity, const MidiFunctionPorts& ports);
    // The identity may change only while the gadget is not bound.
    std::string setIdentity(const GadgetIdentity& identity);
    // Binds the gadget to the controller named as in /sys/class/udc: the host
    // sees the device plugged in.
    std::string bind(const std::string& udc);
    // The host sees the device unplugged.
    void unbind();
    // Unbinds and takes the folders away, in the reverse order of making them.
    void remove();

    bool created() const { return created_; }
    bool bound() const { return bound_; }
    const std::string& folder() const { return folder_; }

private:
    std::string configfs_;
    std::string folder_;
    bool created_ = false;
    bool bound_ = false;
};

// The controllers the system has, sorted by name (entries of `sysfs`/class/udc).
std::vector<std::string> UsbDeviceControllers(const std::string& sysfs);

}  // namespace orva::emu
