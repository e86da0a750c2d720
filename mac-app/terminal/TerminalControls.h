#pragma once
// The window's controls as the terminal front makes them: for people (the
// default) or as a transcript of every change (--trace-ui).
#include "mac-app/Outlets.h"

#include <memory>

namespace orva::app::terminal {

class TerminalView;

struct TerminalControls {
    std::unique_ptr<TextField> deviceLabel;
    std::unique_ptr<TextField> infoLabel;
    std::unique_ptr<TextField> fileTextField;
    std::unique_ptr<Button> connectButton;
    std::unique_ptr<Button> updateButton;
    std::unique_ptr<Button> browseButton;
    std::unique_ptr<Window> window;
    std::unique_ptr<MenuItem> aboutMenuItem;
    std::unique_ptr<MenuItem> serviceModeHidden;
    std::unique_ptr<MenuItem> serviceModeMenuItem;
    std::unique_ptr<ProgressIndicator> progressBar;
    std::unique_ptr<ProgressIndicator> circularProgressIndicator;
};

// What a person sees in the window: the title once, the device line, the
// status text whenever it changes, the progress bar. Hidden controls, enabled
// flags and menus print nothing.
TerminalControls personControls(TerminalView& view);
// Every change of every control, as a line.
TerminalControls traceControls(TerminalView& view);

}  // namespace orva::app::terminal
