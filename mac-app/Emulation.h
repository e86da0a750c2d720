#pragma once
// The built-in emulated device of --emulate: an Orva controller in its standard
// or TL8 bootloader, attached to the in-process MIDI services, with an identity
// that the default orva.plist names.
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedMidiDevice.h"
#include "platform/midi/virtual/VirtualMidiServices.h"

#include <memory>
#include <optional>
#include <string>

namespace orva::app {

enum class EmulatedModel { Standard, TL8 };

// "standard" or "tl8".
std::optional<EmulatedModel> emulatedModelNamed(const std::string& name);
// The identity of the emulated device of each model.
emu::Identity emulatedIdentity(EmulatedModel model);

class Emulation {
public:
    Emulation(EmulatedModel model, platform::midi::VirtualMidiServices& services, platform::Clock& clock,
              platform::Timeline& timeline);
    ~Emulation();

    emu::EmulatedDevice& device() { return *device_; }

private:
    std::unique_ptr<emu::EmulatedDevice> device_;
    std::unique_ptr<emu::EmulatedMidiDevice> midi_;
};

}  // namespace orva::app
