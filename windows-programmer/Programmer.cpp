#include "windows-programmer/Programmer.h"

#include "windows-programmer/MidiPort.h"
#include "windows-programmer/ProgramFirmware.h"
#include "windows-programmer/resource.h"

#include <cstring>

namespace orva::programmer {

namespace mm = platform::winmm;
namespace ui = platform::win32ui;

namespace {

constexpr uint32_t kCommonControlsStructSize = 8;

const char kNoDevice[] =
    "No Orva devices are currently active on your system.\r\n\r\nPlease check that your Orva device "
    "is connected and powered on, then press OK to continue.";
const char kSeveralDevices[] =
    "More than one Orva device is currently active on your system.\r\n\r\nPlease check that the "
    "Orva device you want to test is the only one\r\nconnected and powered on, then press OK to "
    "continue.";
const char kCloseApplications[] =
    "We recommend that you close all Audio and MIDI applications before proceeding.\r\n\r\nPress OK "
    "to continue.";
const char kConfirm[] =
    "You are about to reprogram your Orva firmware.\r\n\r\nThis will take 3-5 minutes.\r\n\r\nContinue?";
const char kCompleted[] =
    "Firmware update completed successfully.\r\n\r\nPlease REBOOT your Orva device (Power Off then "
    "Power On)";
const char kFailed[] =
    "There was an error during the firmware update.\r\n\r\nPlease try re-installing the update, and "
    "contact your supplier in the event of further problems.";

ui::Answer Ask(const char* text, ui::Buttons buttons, ui::Icon icon) {
    return Services().ui->messageBox(text, g_State.szTitle, buttons, icon);
}

// Counts the input ports whose name contains the device's name; the last one
// found is kept in the state record.
int CountOrvaPorts() {
    mm::WinMM& midi = *Services().midi;
    const uint32_t devices = midi.inNumDevs();
    int matches = 0;
    for (uint32_t device = 0; device < devices; ++device) {
        mm::PortCaps caps;
        if (midi.inDevCaps(device, &caps) != mm::kOk) continue;
        caps.name[sizeof caps.name - 1] = '\0';
        if (std::strstr(caps.name, kPortNameFragment) != nullptr) {
            CopyText(g_State.szPortName, sizeof g_State.szPortName, caps.name);
            ++matches;
        }
    }
    return matches;
}

// The image lies beside the program. Without a known directory, or with one
// too long to leave room for the file name, the path stays empty, so the
// update fails when it opens the image instead of opening a file of a cut-off
// name or one in whatever the current directory is.
void SetImagePath() {
    const size_t dirLength = std::strlen(g_State.szModuleDir);
    if (dirLength == 0 || dirLength + sizeof kImageFileName > sizeof g_State.szImagePath) {
        g_State.szImagePath[0] = '\0';
        return;
    }
    std::memcpy(g_State.szImagePath, g_State.szModuleDir, dirLength);
    std::memcpy(g_State.szImagePath + dirLength, kImageFileName, sizeof kImageFileName);
}

}  // namespace

bool FindOrvaPort() {
    for (;;) {
        const int matches = CountOrvaPorts();
        if (auto* events = Services().events) events->searchEnded(matches, g_State.szPortName);
        if (matches == 1) break;
        if (Ask(matches == 0 ? kNoDevice : kSeveralDevices, ui::Buttons::OkCancel, ui::Icon::Information) !=
            ui::Answer::Ok) {
            return false;
        }
    }
    CopyText(g_State.szTitle, sizeof g_State.szTitle, kUpdateTitle);
    SetImagePath();
    return true;
}

bool RunProgrammer() {
    if (!FindOrvaPort()) return false;
    if (Ask(kCloseApplications, ui::Buttons::OkCancel, ui::Icon::Information) != ui::Answer::Ok) return false;
    if (Ask(kConfirm, ui::Buttons::YesNo, ui::Icon::Information) != ui::Answer::Yes) return false;
    if (!OpenMidiOutput()) return false;
    if (!OpenMidiInput()) {
        CloseMidiOutput();
        return false;
    }
    const ProgramResult result = ProgramFirmware();
    const char* lastWords = result == PROGRAM_SUCCEEDED ? kCompleted : result == PROGRAM_FAILED ? kFailed : "";
    if (auto* events = Services().events) events->finished(lastWords);
    if (result == PROGRAM_SUCCEEDED) {
        Ask(kCompleted, ui::Buttons::Ok, ui::Icon::Information);
    } else if (result == PROGRAM_FAILED) {
        Ask(kFailed, ui::Buttons::Ok, ui::Icon::Error);
    }
    CloseMidiInput();
    CloseMidiOutput();
    return result != PROGRAM_FAILED;
}

int ProgrammerMain(InstanceHandle instance) {
    ui::UserInterface& userInterface = *Services().ui;
    g_State.hInstance = instance;

    // The program's directory: its path cut after the last separator. A path
    // that could not be read, or was cut short by the buffer, names no
    // directory: the image path is then rejected rather than made up.
    const size_t length = userInterface.moduleFileName(g_State.szModuleDir, kModuleDirSize);
    if (length == 0 || length >= kModuleDirSize) {
        g_State.szModuleDir[0] = '\0';
    } else {
        g_State.szModuleDir[length] = '\0';
        for (size_t i = length; i-- > 1;) {
            if (g_State.szModuleDir[i] == kPathSeparator) {
                g_State.szModuleDir[i + 1] = '\0';
                break;
            }
        }
    }
    userInterface.loadString(IDS_APP_TITLE, g_State.szTitle, static_cast<int>(kTextSize));
    userInterface.initCommonControls(kCommonControlsStructSize, ui::kProgressClass);
    return RunProgrammer() ? 1 : 0;
}

}  // namespace orva::programmer
