/*
 * Declares the Windows build's WinMM, which forwards each call to the system's MIDI functions
 * while keeping its state in Impl, defined in the source file beside the system headers. Copying
 * is deleted because an Impl holds the header slots the system points at.
 */
#pragma once
// The system's own WinMM MIDI services (Windows build).
#include "platform/winmm/WinMM.h"

#include <memory>

namespace orva::platform::winmm {

class SystemWinMM final : public WinMM {
public:
    SystemWinMM();
    ~SystemWinMM() override;
    SystemWinMM(const SystemWinMM&) = delete;
    SystemWinMM& operator=(const SystemWinMM&) = delete;

    uint32_t outNumDevs() override;
    Result outDevCaps(uint32_t device, PortCaps* caps) override;
    Result outOpen(PortHandle* port, uint32_t device) override;
    Result outPrepareHeader(PortHandle port, MidiHeader* header) override;
    Result outLongMsg(PortHandle port, MidiHeader* header) override;
    uint32_t headerFlags(const MidiHeader* header) override;
    Result outUnprepareHeader(PortHandle port, MidiHeader* header) override;
    Result outReset(PortHandle port) override;
    Result outClose(PortHandle port) override;
    uint32_t inNumDevs() override;
    Result inDevCaps(uint32_t device, PortCaps* caps) override;
    Result inOpen(PortHandle* port, uint32_t device, InputCallback callback, std::uintptr_t instance) override;
    Result inPrepareHeader(PortHandle port, MidiHeader* header) override;
    Result inUnprepareHeader(PortHandle port, MidiHeader* header) override;
    Result inAddBuffer(PortHandle port, MidiHeader* header) override;
    Result inStart(PortHandle port) override;
    Result inStop(PortHandle port) override;
    Result inReset(PortHandle port) override;
    Result inClose(PortHandle port) override;
    uint32_t tickCount() override;
    void sleep(uint32_t ms) override;

    // Public so that the source file's input callback and its process-wide owner pointer can name
    // the type, whose layout stays in the source.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace orva::platform::winmm
