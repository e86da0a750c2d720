#pragma once
// The programmer's world in a test: simulated time, virtual WinMM ports, an
// emulated Q5, the scripted user interface and a folder of its own that holds
// the program and its image. Its services are the programmer's while it lives.
#include "Common/Update/protocol/Protocol.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedWinMMDevice.h"
#include "platform/clock/SimClock.h"
#include "platform/win32ui/ScriptedUserInterface.h"
#include "platform/winmm/VirtualWinMM.h"
#include "tests/support/TempFolder.h"
#include "windows-programmer/MidiPort.h"
#include "windows-programmer/ProgramFirmware.h"
#include "windows-programmer/Programmer.h"
#include "windows-programmer/ProgrammerState.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace orva::programmer::test {

using platform::win32ui::Answer;
using platform::win32ui::Buttons;
using platform::win32ui::Icon;
using platform::win32ui::ScriptedUserInterface;
using platform::winmm::VirtualWinMM;

inline constexpr char kNoDeviceText[] =
    "No Orva devices are currently active on your system.\r\n\r\nPlease check that your Orva device "
    "is connected and powered on, then press OK to continue.";
inline constexpr char kSeveralText[] =
    "More than one Orva device is currently active on your system.\r\n\r\nPlease check that the "
    "Orva device you want to test is the only one\r\nconnected and powered on, then press OK to "
    "continue.";
inline constexpr char kCloseAppsText[] =
    "We recommend that you close all Audio and MIDI applications before proceeding.\r\n\r\nPress OK "
    "to continue.";
inline constexpr char kConfirmText[] =
    "You are about to reprogram your Orva firmware.\r\n\r\nThis will take 3-5 minutes.\r\n\r\nContinue?";
inline constexpr char kCompletedText[] =
    "Firmware update completed successfully.\r\n\r\nPlease REBOOT your Orva device (Power Off then "
    "Power On)";
inline constexpr char kFailedText[] =
    "There was an error during the firmware update.\r\n\r\nPlease try re-installing the update, and "
    "contact your supplier in the event of further problems.";
inline constexpr char kInProgress[] = "Firmware update in progress...";

class ProgrammerWorld {
public:
    ProgrammerWorld();
    ~ProgrammerWorld();
    ProgrammerWorld(const ProgrammerWorld&) = delete;
    ProgrammerWorld& operator=(const ProgrammerWorld&) = delete;

    // The emulated Q5 behind ports named as its identity says.
    void attachDevice();
    // The image beside the program.
    void writeImage(const std::vector<uint8_t>& bytes);
    std::string imagePath() const { return dir + "/OrvaQ5.bvu"; }
    static std::vector<uint8_t> patternImage(size_t size, uint32_t seed = 1);
    // What the device's flash holds after an update of `image`: the blocks
    // written, descrambled from the seed, the rest erased.
    static std::vector<uint8_t> expectedFlash(const std::vector<uint8_t>& image);
    // Blocks, fill steps and finished checksum of an upload of the image
    // beside the program, as the protocol library plans it.
    protocol::StandardUploadPlan planOfImage() const;

    // The whole program: start-up, flow and exit code.
    int runProgram() { return ProgrammerMain(0x400000); }
    // The state FindOrvaPort leaves, both ports open: ready for ProgramFirmware.
    void openPortsAsFound();
    // One update as the program runs it, from a freshly started process's
    // state: the ports opened by name, ProgramFirmware with the version
    // question answered Yes, the ports closed.
    struct Outcome {
        int result = -1;  // ProgramResult
        uint64_t durationMs = 0;
        size_t boxes = 0;
    };
    Outcome runUpdate();

    // Commands of one code the device received, in order.
    std::vector<emu::EmulatedDevice::Received> received(uint8_t command) const;
    std::vector<std::string> boxTexts() const;

    platform::SimClock clock;
    emu::EmulatedDevice device{emu::Protocol::Standard, emu::Identity{}, clock};
    VirtualWinMM midi{clock, clock};
    std::unique_ptr<emu::EmulatedWinMMDevice> attached;
    ScriptedUserInterface ui;
    orva::test::TempFolder folder{"q5-programmer"};
    const std::string dir = folder.path();

private:
    ServicesScope scope_{ProgrammerServices{&midi, &ui}};
};

// Fixture: a fresh programmer's world for every test.
class ProgrammerTest : public ::testing::Test, public ProgrammerWorld {};

}  // namespace orva::programmer::test
