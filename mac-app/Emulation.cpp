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
        id.versionMajor = '2';
        id.versionMinor = '0';
        id.versionBuild = '7';
        id.productIDInVersionReply = 0x0108;
    }
    return id;
}

// Stands between the MIDI services and the device in both directions and
// writes what passes to the wire log.
class Emulation::Tap final : public platform::midi::VirtualMidiServices::Peer {
public:
    Tap(platform::midi::VirtualMidiServices& services, emu::EmulatedMidiDevice& midi, emu::EmulatedDevice& device,
        WireLog& log)
        : services_(services), midi_(midi), device_(device), log_(log) {
        device_.setHostSink(&Tap::toHost, this);
        services_.attachPeer(midi_.ref(), this);
    }
    // Detaches the device; it is being taken down with its attachment.
    ~Tap() override {
        services_.attachPeer(midi_.ref(), nullptr);
        device_.setHostSink(nullptr, nullptr);
    }

    void fromHost(const uint8_t* bytes, size_t length) override {
        log_.sent(bytes, length);
        midi_.fromHost(bytes, length);
    }
    uint64_t transferUs(size_t length) const override { return midi_.transferUs(length); }

private:
    static void toHost(void* context, const uint8_t* bytes, size_t length, uint64_t atUs) {
        auto* self = static_cast<Tap*>(context);
        self->log_.received(bytes, length);
        self->services_.toHost(self->midi_.ref(), bytes, length, atUs);
    }

    platform::midi::VirtualMidiServices& services_;
    emu::EmulatedMidiDevice& midi_;
    emu::EmulatedDevice& device_;
    WireLog& log_;
};

Emulation::Emulation(EmulatedModel model, platform::midi::VirtualMidiServices& services, platform::Clock& clock,
                     platform::Timeline& timeline, WireLog* wireLog) {
    device_ = std::make_unique<emu::EmulatedDevice>(
        model == EmulatedModel::Standard ? emu::Protocol::Standard : emu::Protocol::TL8, emulatedIdentity(model),
        clock);
    midi_ = std::make_unique<emu::EmulatedMidiDevice>(services, timeline, *device_);
    if (wireLog) tap_ = std::make_unique<Tap>(services, *midi_, *device_, *wireLog);
}

Emulation::~Emulation() {
    tap_.reset();
    midi_.reset();
    device_.reset();
}

} // namespace orva::app
