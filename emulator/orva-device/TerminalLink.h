#pragma once
// The device behind a raw pseudo-terminal laid out under a scratch root as the
// kernel lays out a USB-MIDI card: plugging in lays the card out under the
// first card number given, or after an unplug the next free one, as a real
// re-enumeration does; unplugging hangs the terminal up and removes the
// entries.
#include "emulator/EmulatedDevice.h"
#include "emulator/orva-device/DeviceLink.h"
#include "emulator/orva-device/DeviceOptions.h"
#include "emulator/orva-device/RawTerminal.h"
#include "emulator/orva-device/SoundCardTree.h"

namespace orva::emu {

class TerminalLink final : public DeviceLink {
public:
    TerminalLink(const DeviceOptions& options, const Identity& identity);
    ~TerminalLink() override;

    bool plugIn(std::string& description) override;
    void unplug() override;
    void remove() override;
    int fd() const override { return terminal_.isOpen() ? terminal_.master() : -1; }
    bool hostAttached() const override { return terminal_.hostAttached(); }

private:
    int nextFreeCard() const;

    std::string root_;
    RawTerminal terminal_;
    SoundCardTree tree_;
    bool laidOut_ = false;
    bool everLaidOut_ = false;
};

}  // namespace orva::emu
