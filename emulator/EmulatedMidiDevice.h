#pragma once
// Attaches an emulated device to the virtual MIDI services: one device with one
// entity, one source and one destination, whose USBVendorProduct, model and
// unique ID come from the device's identity; its replies and its reset's
// offline/online changes go through the services at the device's times.
#include "emulator/EmulatedDevice.h"
#include "platform/midi/virtual/VirtualMidiServices.h"

namespace orva::emu {

class EmulatedMidiDevice final : public platform::midi::VirtualMidiServices::Peer {
public:
    EmulatedMidiDevice(platform::midi::VirtualMidiServices& services, platform::Timeline& timeline,
                       EmulatedDevice& device);
    ~EmulatedMidiDevice() override;
    platform::midi::Ref ref() const { return ref_; }

    void fromHost(const uint8_t* bytes, size_t length) override;
    uint64_t transferUs(size_t length) const override;

private:
    static void toHost(void* context, const uint8_t* bytes, size_t length, uint64_t atUs);
    static void presence(void* context, bool offline, uint64_t atUs);
    static void applyPresence(void* context, uint64_t offline);

    platform::midi::VirtualMidiServices& services_;
    platform::Timeline& timeline_;
    EmulatedDevice& device_;
    platform::midi::Ref ref_ = 0;
};

}  // namespace orva::emu
