/*
 * Connects an emulated device to the virtual MIDI services as their peer. The constructor
 * registers one device described by the device's identity and points the device's host and
 * presence sinks at this object. Bytes from the host arrive through fromHost and go straight to
 * the device. The device's replies return through toHost to the registered device at the times the
 * device gives. Presence changes are not applied at once: they are posted on the timeline for
 * their due time, so the destructor cancels this object's pending timeline entries after unhooking
 * everything else.
 */
#include "emulator/EmulatedMidiDevice.h"

namespace orva::emu {

EmulatedMidiDevice::EmulatedMidiDevice(platform::midi::VirtualMidiServices& services, platform::Timeline& timeline,
                                       EmulatedDevice& device)
    : services_(services), timeline_(timeline), device_(device) {
    const Identity& id = device_.identity();
    platform::midi::VirtualMidiServices::DeviceInfo info;
    info.name = id.name;
    info.model = id.model;
    info.uniqueID = id.uniqueID;
    info.hasUSBVendorProduct = true;
    // Vendor ID in the upper 16 bits, product ID in the lower; e.g. vendor 0x1234 and product
    // 0x0056 give 0x12340056, then stored as int32_t.
    info.usbVendorProduct = static_cast<int32_t>(static_cast<uint32_t>(id.vendorID) << 16 | id.productID);
    info.offline = device_.offline();
    info.entities = 1;
    info.sourcesPerEntity = 1;
    info.destinationsPerEntity = 1;
    ref_ = services_.addDevice(info);
    // Both sinks pass this object as context; the static callbacks below cast it back.
    device_.setHostSink(&EmulatedMidiDevice::toHost, this);
    device_.setPresenceSink(&EmulatedMidiDevice::presence, this);
    services_.attachPeer(ref_, this);
}

EmulatedMidiDevice::~EmulatedMidiDevice() {
    // Unhook this object as the peer before the device is removed, and clear the sinks so the
    // device keeps no pointer to it.
    services_.attachPeer(ref_, nullptr);
    services_.removeDevice(ref_);
    device_.setHostSink(nullptr, nullptr);
    device_.setPresenceSink(nullptr, nullptr);
    // Presence changes still waiting on the timeline point at this object.
    timeline_.cancel(this);
}

void EmulatedMidiDevice::fromHost(const uint8_t* bytes, size_t length) { device_.fromHost(bytes, length); }

uint64_t EmulatedMidiDevice::transferUs(size_t length) const { return device_.transferUs(length); }

void EmulatedMidiDevice::toHost(void* context, const uint8_t* bytes, size_t length, uint64_t atUs) {
    auto* self = static_cast<EmulatedMidiDevice*>(context);
    self->services_.toHost(self->ref_, bytes, length, atUs);
}

void EmulatedMidiDevice::presence(void* context, bool offline, uint64_t atUs) {
    auto* self = static_cast<EmulatedMidiDevice*>(context);
    // The timeline callback takes a uint64_t, so offline travels as 1 or 0 and applyPresence turns
    // it back into a bool when atUs comes.
    self->timeline_.postAt(atUs, &EmulatedMidiDevice::applyPresence, self, offline ? 1 : 0);
}

void EmulatedMidiDevice::applyPresence(void* context, uint64_t offline) {
    auto* self = static_cast<EmulatedMidiDevice*>(context);
    self->services_.setOffline(self->ref_, offline != 0);
}

}  // namespace orva::emu
