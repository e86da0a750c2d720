#include "mac-app/Emulation.h"

namespace orva::app {

std::optional<EmulatedModel> emulatedModelNamed(const std::string& name) {
    if (name == "standard") return EmulatedModel::Standard;
    if (name == "tl8") return EmulatedModel::TL8;
    return std::nullopt;
}

emu::Identity emulatedIdentity(EmulatedModel model) {
    emu::Identity id;
    id.vendorID = 0x1F3A;
    if (model == EmulatedModel::Standard) {
        id.productID = 0x0001;
        id.name = "Orva Q5";
        id.model = "Q5";
        id.uniqueID = 0x51A0C0DE;
        id.inputPortName = id.outputPortName = "ORVA:Q5";
        id.usbProduct = "ORVA:Q5";
        id.versionMajor = '1';
        id.versionMinor = '0';
        id.versionBuild = '3';
        id.productIDInVersionReply = 0x0001;
    } else {
        id.productID = 0x0108;
        id.name = "Orva K8";
        id.model = "K8";
        id.uniqueID = 0x4B380108;
        id.inputPortName = id.outputPortName = "ORVA:K8";
        id.usbProduct = id.name;
        id.versionMajor = '2';
        id.versionMinor = '0';
        id.versionBuild = '7';
        id.productIDInVersionReply = 0x0108;
    }
    return id;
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
