#include "mac-app/Emulation.h"

#include "emulator/BundleIdentities.h"

namespace orva::app {

std::optional<EmulatedModel> emulatedModelNamed(const std::string& name) {
    if (name == "standard") return EmulatedModel::Standard;
    if (name == "tl8") return EmulatedModel::TL8;
    return std::nullopt;
}

emu::Identity emulatedIdentity(EmulatedModel model) {
    return emu::BundleIdentity(model == EmulatedModel::Standard ? emu::Protocol::Standard : emu::Protocol::TL8);
}

Emulation::Emulation(EmulatedModel model, platform::midi::VirtualMidiServices& services, platform::Clock& clock,
                     platform::Timeline& timeline) {
    device_ = std::make_unique<emu::EmulatedDevice>(
        model == EmulatedModel::Standard ? emu::Protocol::Standard : emu::Protocol::TL8, emulatedIdentity(model),
        clock);
    midi_ = std::make_unique<emu::EmulatedMidiDevice>(services, timeline, *device_);
}

Emulation::~Emulation() {
    midi_.reset();
    device_.reset();
}

} // namespace orva::app
