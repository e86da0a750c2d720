// The Q5 Programmer's entry point on Windows.
//
// Built with ORVA_WIN_EMULATED, its MIDI ports are virtual and lead to an
// emulated Q5 running on the system clock; that build serves the unattended
// run under Wine and, when it ends, writes what the device holds beside the
// program ("emulated-device.txt").
#include "platform/win32ui/SystemUserInterface.h"
#include "windows-programmer/Programmer.h"

#include <windows.h>

#ifdef ORVA_WIN_EMULATED
#include "Common/Update/protocol/Protocol.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatedWinMMDevice.h"
#include "platform/clock/SystemClock.h"
#include "platform/clock/ThreadTimeline.h"
#include "platform/winmm/VirtualWinMM.h"

#include <cstdio>
#include <vector>
#else
#include "platform/winmm/SystemWinMM.h"
#endif

#ifdef ORVA_WIN_EMULATED
namespace {

// Whether the device's flash holds the descrambled image, up to the end of the
// image area, with the rest erased as the device leaves it.
bool FlashHoldsImage(const orva::emu::EmulatedDevice& device, const char* imagePath) {
    std::FILE* image = std::fopen(imagePath, "rb");
    if (image == nullptr) return false;
    std::vector<uint8_t> expected(orva::protocol::kStandardImageSize, 0xFF);
    const size_t n = std::fread(expected.data(), 1, expected.size(), image);
    std::fclose(image);
    // The programmer writes whole blocks: its last block is padded with
    // descrambled 0xFF, the rest of the area stays erased.
    const size_t written = (n / 256 + 1) * 256 < expected.size() ? (n / 256 + 1) * 256 : expected.size();
    orva::protocol::Descrambler descrambler;
    descrambler.DescrambleBlock(expected.data(), written);
    const std::vector<uint8_t>& flash = device.flash();
    if (flash.size() < written) return false;
    for (size_t i = 0; i < written; ++i) {
        if (flash[i] != expected[i]) return false;
    }
    return true;
}

}  // namespace
#endif

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    const auto handle = reinterpret_cast<std::uintptr_t>(instance);
    orva::platform::win32ui::SystemUserInterface ui(handle);

#ifdef ORVA_WIN_EMULATED
    orva::platform::SystemClock clock;
    orva::platform::ThreadTimeline inputThread(clock);
    orva::emu::EmulatedDevice device(orva::emu::Protocol::Standard, orva::emu::Identity{}, clock);
    orva::emu::Timing timing;
    timing.replyLatencyUs = 1000;
    device.setTiming(timing);
    int exitCode = 0;
    // The services scope resets the programmer's state when it ends: the
    // report keeps the two paths it needs from before that.
    char report[orva::programmer::kTextSize + 32] = {};
    char imagePath[orva::programmer::kTextSize] = {};
    {
        orva::platform::winmm::VirtualWinMM midi(clock, inputThread);
        orva::emu::EmulatedWinMMDevice attached(midi, device);
        const orva::programmer::ServicesScope services({&midi, &ui});
        exitCode = orva::programmer::ProgrammerMain(handle);
        inputThread.stop();
        std::snprintf(report, sizeof report, "%semulated-device.txt", orva::programmer::g_State.szModuleDir);
        std::snprintf(imagePath, sizeof imagePath, "%s", orva::programmer::g_State.szImagePath);
    }
    if (std::FILE* out = std::fopen(report, "w")) {
        std::fprintf(out, "checksum accepted: %s\n", device.checksumAccepted() ? "yes" : "no");
        std::fprintf(out, "flash holds image: %s\n", FlashHoldsImage(device, imagePath) ? "yes" : "no");
        std::fprintf(out, "resets: %u\n", static_cast<unsigned>(device.resetsReceived()));
        std::fclose(out);
    }
    return exitCode;
#else
    orva::platform::winmm::SystemWinMM midi;
    const orva::programmer::ServicesScope services({&midi, &ui});
    return orva::programmer::ProgrammerMain(handle);
#endif
}
