#pragma once
// The built-in emulated device of --emulate: an Orva controller in its standard
// or TL8 bootloader, attached to the in-process MIDI services, with an identity
// that the default orva.plist names. Optionally every message on the wire is
// written to a wire log.
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedMidiDevice.h"
#include "mac-app/WireLog.h"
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
    // wireLog may be null.
    Emulation(EmulatedModel model, platform::midi::VirtualMidiServices& services, platform::Clock& clock,
              platform::Timeline& timeline, WireLog* wireLog);
    ~Emulation();

    emu::EmulatedDevice& device() { return *device_; }

private:
    class Tap;
    std::unique_ptr<emu::EmulatedDevice> device_;
    std::unique_ptr<emu::EmulatedMidiDevice> midi_;
    std::unique_ptr<Tap> tap_;
};

} // namespace orva::app
