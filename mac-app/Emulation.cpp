#include "mac-app/Emulation.h"

#include "emulator/BundleIdentities.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace orva::app {

namespace {

// ORVA_EMULATE_UNANSWERED: command codes, in decimal and separated by commas,
// that the device obeys without ever answering (for tests of the whole
// program; "6" with tl8 is a device that never acknowledges the finish).
// Entries that are not codes are ignored.
emu::FaultPlan unanswered(const char* codes) {
    emu::FaultPlan plan;
    std::istringstream list(codes);
    std::string entry;
    while (std::getline(list, entry, ',')) {
        char* end = nullptr;
        const long code = std::strtol(entry.c_str(), &end, 10);
        if (entry.empty() || *end != '\0' || code < 0 || code > 0x7F) continue;
        plan.noReply.push_back({static_cast<int>(code), 1, UINT32_MAX});
    }
    return plan;
}

}  // namespace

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
    if (const char* codes = std::getenv("ORVA_EMULATE_UNANSWERED")) device_->setFaults(unanswered(codes));
    midi_ = std::make_unique<emu::EmulatedMidiDevice>(services, timeline, *device_);
}

Emulation::~Emulation() {
    midi_.reset();
    device_.reset();
}

}  // namespace orva::app
