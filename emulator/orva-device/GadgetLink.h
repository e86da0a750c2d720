#pragma once
// The device as a real USB device: a configfs gadget with one USB-MIDI
// function, bound to a USB device controller. Plugging in binds the gadget and
// opens the raw MIDI node of the sound card the function makes on this side
// (found through sysfs: the card that hangs under the controller's gadget);
// unplugging closes the node and unbinds, which the host sees as the cable
// pulled. Works with any controller: dummy_hcd's loops back to a host in the
// same kernel, a board's USB OTG port makes the board an Orva device.
#include "emulator/EmulatedDevice.h"
#include "emulator/orva-device/DeviceLink.h"
#include "emulator/orva-device/DeviceOptions.h"
#include "emulator/orva-device/UsbGadget.h"

namespace orva::emu {

class GadgetLink final : public DeviceLink {
public:
    GadgetLink(const DeviceOptions& options, const Identity& identity);
    ~GadgetLink() override;

    bool plugIn(std::string& description) override;
    void unplug() override;
    void remove() override;
    int fd() const override { return fd_; }
    // The gadget cannot tell; what the host does not read waits in the
    // function's buffers, as on a real device.
    bool hostAttached() const override { return true; }

private:
    // The raw MIDI node of the function's card, or empty (with `error` set).
    std::string findNode(std::string& error) const;
    bool openNode(const std::string& node, std::string& error);
    void closeNode();

    DeviceOptions options_;
    GadgetIdentity identity_;
    MidiFunctionPorts ports_;
    std::string udc_;
    UsbGadget gadget_;
    int fd_ = -1;
};

}  // namespace orva::emu
