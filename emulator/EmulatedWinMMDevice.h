#pragma once
// Attaches an emulated device to the virtual WinMM ports: an output port and an
// input port named as the device's identity says, the output leading to the
// device and its replies reaching the input at the device's times.
#include "emulator/EmulatedDevice.h"
#include "platform/winmm/VirtualWinMM.h"

#include <cstdint>

namespace orva::emu {

class EmulatedWinMMDevice final : public platform::winmm::VirtualWinMM::Peer {
public:
    // The ports stay after the attachment ends, leading nowhere; `ports` must
    // outlive it.
    EmulatedWinMMDevice(platform::winmm::VirtualWinMM& ports, EmulatedDevice& device);
    ~EmulatedWinMMDevice() override;
    EmulatedWinMMDevice(const EmulatedWinMMDevice&) = delete;
    EmulatedWinMMDevice& operator=(const EmulatedWinMMDevice&) = delete;

    uint32_t inputPort() const { return inputPort_; }
    uint32_t outputPort() const { return outputPort_; }

    void fromHost(const uint8_t* bytes, size_t length) override;
    uint64_t transferUs(size_t length) const override;

private:
    static void toHost(void* context, const uint8_t* bytes, size_t length, uint64_t atUs);

    platform::winmm::VirtualWinMM& ports_;
    EmulatedDevice& device_;
    uint32_t outputPort_ = 0;
    uint32_t inputPort_ = 0;
};

}  // namespace orva::emu
