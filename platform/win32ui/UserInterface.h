#pragma once
// The few services of the Windows user interface that the programmer calls, behind
// a small interface of our own: message boxes without an owner window, one
// modeless dialog from the program's resources with a progress bar and a static
// text, window texts, repainting, message pumping, the program's own file name
// and its string resources.
//
// Implementations: the system's own (Windows build), a terminal front (Linux
// program) and a scripted one (tests).
#include <cstddef>
#include <cstdint>

namespace orva::platform::win32ui {

using Window = std::uintptr_t;  // 0: no window

enum class Buttons { Ok, OkCancel, YesNo };
enum class Icon { Information, Warning, Error };
enum class Answer { Ok, Cancel, Yes, No };

// Common control classes.
enum : uint32_t { kProgressClass = 0x20 };

class UserInterface {
public:
    virtual ~UserInterface() = default;

    // A modal message box with no owner window; returns the button pressed.
    virtual Answer messageBox(const char* text, const char* caption, Buttons buttons, Icon icon) = 0;

    // Registers the common control classes named (structure size as the system
    // expects it, then the class bits). True on success.
    virtual bool initCommonControls(uint32_t structSize, uint32_t classes) = 0;
    // The program's full file name into buffer (size characters including the
    // terminator). Returns the characters copied, without the terminator; a
    // name that does not fit is cut to size - 1 characters and the call
    // returns size.
    virtual size_t moduleFileName(char* buffer, size_t size) = 0;
    // String resource `id` into buffer; returns its length, 0 when missing.
    virtual int loadString(unsigned id, char* buffer, int size) = 0;

    // Creates dialog `templateId` of the program's resources, modeless, without
    // owner, with a dialog procedure that handles no message. 0 on failure.
    virtual Window createDialog(unsigned templateId) = 0;
    virtual void destroyWindow(Window window) = 0;
    // A control of a dialog by its identifier; 0 when there is none.
    virtual Window dialogItem(Window dialog, int id) = 0;
    virtual void setWindowText(Window window, const char* text) = 0;
    // Progress bar messages sent to control `id` of a dialog.
    virtual void setProgressRange(Window dialog, int id, int low, int high) = 0;
    virtual void setProgressPos(Window dialog, int id, int position) = 0;
    // Paints what needs painting now, without going through the message queue.
    virtual void updateWindow(Window window) = 0;
    // Takes one message of the thread's queue, if any, without yielding;
    // translates and dispatches it and returns true. False when none waits.
    virtual bool pumpOneMessage() = 0;
};

}  // namespace orva::platform::win32ui
