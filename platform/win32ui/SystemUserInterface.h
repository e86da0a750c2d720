#pragma once
// The system's own user interface (Windows build): message boxes, the
// program's dialog resources, the common controls and the thread's messages.
#include "platform/win32ui/UserInterface.h"

namespace orva::platform::win32ui {

class SystemUserInterface final : public UserInterface {
public:
    // instance: the program's instance handle, where its resources are.
    explicit SystemUserInterface(std::uintptr_t instance);

    Answer messageBox(const char* text, const char* caption, Buttons buttons, Icon icon) override;
    bool initCommonControls(uint32_t structSize, uint32_t classes) override;
    size_t moduleFileName(char* buffer, size_t size) override;
    int loadString(unsigned id, char* buffer, int size) override;
    Window createDialog(unsigned templateId) override;
    void destroyWindow(Window window) override;
    Window dialogItem(Window dialog, int id) override;
    void setWindowText(Window window, const char* text) override;
    void setProgressRange(Window dialog, int id, int low, int high) override;
    void setProgressPos(Window dialog, int id, int position) override;
    void updateWindow(Window window) override;
    bool pumpOneMessage() override;

private:
    std::uintptr_t instance_;
};

}  // namespace orva::platform::win32ui
