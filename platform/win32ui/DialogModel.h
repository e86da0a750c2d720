#pragma once
// What a progress dialog shows, for the user interfaces that draw it themselves
// (terminal, scripted): its caption, the bar's range and position and the
// status text. Identifiers as the program's dialog resource has them.
#include "platform/win32ui/UserInterface.h"

#include <string>

namespace orva::platform::win32ui {

struct DialogModel {
    static constexpr int kProgressId = 1000;
    static constexpr int kStatusId = -1;
    static constexpr const char* kTemplateCaption = "Dialog";
    static constexpr const char* kTemplateStatus = "Static";

    Window handle = 0;
    std::string caption = kTemplateCaption;
    std::string status = kTemplateStatus;
    int low = 0;
    int high = 100;
    int position = 0;

    // The window handles of the dialog's controls.
    Window progressWindow() const { return handle + 1; }
    Window statusWindow() const { return handle + 2; }

    // The position as a share of the range, 0 to 100.
    int percent() const;
};

}  // namespace orva::platform::win32ui
