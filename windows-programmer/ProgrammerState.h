#pragma once
// The programmer's process-wide state record, the services it runs on, and its
// progress dialog.
#include "platform/win32ui/UserInterface.h"
#include "platform/winmm/WinMM.h"
#include "windows-programmer/ProgrammerEvents.h"

#include <cstddef>
#include <cstdint>

namespace orva::programmer {

using InstanceHandle = std::uintptr_t;

inline constexpr size_t kModuleDirSize = 255;
inline constexpr size_t kTextSize = 256;

// One instance for the whole process; every text is a fixed buffer of 8-bit
// characters with its terminator.
struct ProgrammerState {
    InstanceHandle hInstance = 0;
    char szModuleDir[kModuleDirSize] = {};  // the program's path up to and including its last separator
    char szTitle[kTextSize] = {};           // caption of the boxes and of the progress dialog
    char szImagePath[kTextSize] = {};       // module directory + "OrvaQ5.bvu"; empty when it does not fit
    char szPortName[kTextSize] = {};        // the MIDI input port found
    platform::win32ui::Window hProgressDlg = 0;
    char szLastStatus[kTextSize] = {};  // the status text as last set; kept across dialogs
};

extern ProgrammerState g_State;

// The platform services the program calls, chosen once at start-up by main (or
// by a test fixture).
struct ProgrammerServices {
    platform::winmm::WinMM* midi = nullptr;
    platform::win32ui::UserInterface* ui = nullptr;
    ProgrammerEvents* events = nullptr;  // none on Windows
};
ProgrammerServices& Services();

// Back to the state of a freshly started process: the record, the MIDI port
// layer and the descrambler. For hosts that run the program more than once
// (tests); the program itself never calls it.
void ResetProgrammerState();

// The programmer's process-wide state, installed and reset in one place: while
// a ServicesScope lives its services are Services(), from the state of a freshly
// started process; when it goes, the services are none and the state is reset
// again. A program's start-up, a benchmark run and a test fixture each hold
// one; scopes do not nest.
class ServicesScope {
public:
    explicit ServicesScope(const ProgrammerServices& services);
    ~ServicesScope();
    ServicesScope(const ServicesScope&) = delete;
    ServicesScope& operator=(const ServicesScope&) = delete;
};

// Copies src into a buffer of `size` characters; false (and dst untouched)
// when it does not fit with its terminator.
bool CopyText(char* dst, size_t size, const char* src);

// Compares two texts, letters of the ASCII range without regard to case.
bool EqualIgnoringCase(const char* a, const char* b);

// The progress dialog.
void CreateProgressDialog();
void DestroyProgressDialog();
void SetProgress(int position, const char* text);
void PumpMessages();

}  // namespace orva::programmer
