#pragma once
// Whether the display that the environment names can be opened, tried before
// the window is made: a display that is named but cannot be reached (an X
// display of an ssh session that is gone, a Wayland socket left behind) would
// otherwise end the program inside the toolkit.
#include <string>

namespace orva::app::qt {

// Empty when the window can be shown; otherwise why not, as one phrase
// ("cannot open the display :99").
std::string unreachableDisplay();

}  // namespace orva::app::qt
