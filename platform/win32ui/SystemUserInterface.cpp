/*
 * Implements the user interface over the Win32 API. Each method turns the opaque Window integers
 * into HWND and back, then calls the matching ANSI function. The instance handle given at
 * construction is where string and dialog resources are looked up. Message boxes map the Buttons
 * and Icon enums onto MB_ flags and map the pressed button back to an Answer. Progress calls reach
 * the bar through SendDlgItemMessageA, by its control identifier within the dialog.
 */
#include "platform/win32ui/SystemUserInterface.h"

// windows.h first: the other Windows headers rely on its types.
#include <windows.h>

#include <commctrl.h>

namespace orva::platform::win32ui {

namespace {

// Window is an integer as wide as a pointer, so handles cross the interface by reinterpret_cast
// without loss, and a null HWND is 0.
HWND Hwnd(Window window) { return reinterpret_cast<HWND>(window); }
Window Handle(HWND hwnd) { return reinterpret_cast<Window>(hwnd); }

// The progress dialog handles no message itself.
INT_PTR CALLBACK PassiveDialogProc(HWND, UINT, WPARAM, LPARAM) { return FALSE; }

}  // namespace

SystemUserInterface::SystemUserInterface(std::uintptr_t instance) : instance_(instance) {}

Answer SystemUserInterface::messageBox(const char* text, const char* caption, Buttons buttons, Icon icon) {
    UINT type = 0;
    switch (buttons) {
    case Buttons::Ok: type |= MB_OK; break;
    case Buttons::OkCancel: type |= MB_OKCANCEL; break;
    case Buttons::YesNo: type |= MB_YESNO; break;
    }
    switch (icon) {
    case Icon::Information: type |= MB_ICONINFORMATION; break;
    case Icon::Warning: type |= MB_ICONWARNING; break;
    case Icon::Error: type |= MB_ICONERROR; break;
    }
    switch (MessageBoxA(nullptr, text, caption, type)) {
    case IDOK: return Answer::Ok;
    case IDYES: return Answer::Yes;
    case IDNO: return Answer::No;
    // Any other result, such as 0 from a failed call, becomes the negative answer of the buttons
    // shown: No for a YesNo box, Cancel for OkCancel and for an Ok box.
    default: return buttons == Buttons::YesNo ? Answer::No : Answer::Cancel;
    }
}

bool SystemUserInterface::initCommonControls(uint32_t structSize, uint32_t classes) {
    INITCOMMONCONTROLSEX controls{};
    // dwSize is the caller's value rather than sizeof here, so the caller decides which structure
    // size the system sees.
    controls.dwSize = structSize;
    controls.dwICC = classes;
    return InitCommonControlsEx(&controls) != FALSE;
}

size_t SystemUserInterface::moduleFileName(char* buffer, size_t size) {
    // A null module means the running executable. A path that does not fit is cut and the call
    // returns size, as the interface promises.
    return GetModuleFileNameA(nullptr, buffer, static_cast<DWORD>(size));
}

int SystemUserInterface::loadString(unsigned id, char* buffer, int size) {
    return LoadStringA(reinterpret_cast<HINSTANCE>(instance_), id, buffer, size);
}

Window SystemUserInterface::createDialog(unsigned templateId) {
    // MAKEINTRESOURCEA turns the numeric id into a resource name. No owner and a 0 init parameter
    // give the modeless, ownerless dialog the interface promises. A failed creation yields a null
    // HWND, which Handle turns into 0.
    return Handle(CreateDialogParamA(reinterpret_cast<HINSTANCE>(instance_), MAKEINTRESOURCEA(templateId), nullptr,
                                     &PassiveDialogProc, 0));
}

void SystemUserInterface::destroyWindow(Window window) { DestroyWindow(Hwnd(window)); }

Window SystemUserInterface::dialogItem(Window dialog, int id) { return Handle(GetDlgItem(Hwnd(dialog), id)); }

void SystemUserInterface::setWindowText(Window window, const char* text) { SetWindowTextA(Hwnd(window), text); }

void SystemUserInterface::setProgressRange(Window dialog, int id, int low, int high) {
    // MAKELPARAM puts low in the low word and high in the high word, so both ends are 16-bit; e.g.
    // 0 and 100 become 0x00640000.
    SendDlgItemMessageA(Hwnd(dialog), id, PBM_SETRANGE, 0, MAKELPARAM(low, high));
}

void SystemUserInterface::setProgressPos(Window dialog, int id, int position) {
    SendDlgItemMessageA(Hwnd(dialog), id, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void SystemUserInterface::updateWindow(Window window) { UpdateWindow(Hwnd(window)); }

bool SystemUserInterface::pumpOneMessage() {
    MSG message;
    // PM_REMOVE takes the message off the queue and PM_NOYIELD keeps the thread from yielding.
    // False means nothing was waiting.
    if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD)) return false;
    TranslateMessage(&message);
    DispatchMessageA(&message);
    return true;
}

}  // namespace orva::platform::win32ui
