/*
 * Connects an emulated device to the virtual WinMM ports as their peer. An output port tied to
 * this object hands host bytes to the device through fromHost, and an input port receives the
 * device's replies through toHost with their arrival times. The destructor unhooks the sink and
 * detaches the peer but leaves both ports.
 */
#include "emulator/EmulatedWinMMDevice.h"

namespace orva::emu {

EmulatedWinMMDevice::EmulatedWinMMDevice(platform::winmm::VirtualWinMM& ports, EmulatedDevice& device)
    : ports_(ports), device_(device) {
    outputPort_ = ports_.addOutputPort(device_.identity().outputPortName, *this);
    inputPort_ = ports_.addInputPort(device_.identity().inputPortName);
    device_.setHostSink(&EmulatedWinMMDevice::toHost, this);
}

EmulatedWinMMDevice::~EmulatedWinMMDevice() {
    device_.setHostSink(nullptr, nullptr);
    ports_.detachPeer(*this);
}

void EmulatedWinMMDevice::fromHost(const uint8_t* bytes, size_t length) { device_.fromHost(bytes, length); }

uint64_t EmulatedWinMMDevice::transferUs(size_t length) const { return device_.transferUs(length); }

void EmulatedWinMMDevice::toHost(void* context, const uint8_t* bytes, size_t length, uint64_t atUs) {
    auto* self = static_cast<EmulatedWinMMDevice*>(context);
    // Each reply goes to the input port with the time the device gave it.
    self->ports_.sendToInput(self->inputPort_, bytes, length, atUs);
}

}  // namespace orva::emu
