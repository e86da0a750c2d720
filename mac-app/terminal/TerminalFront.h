#pragma once
#include "mac-app/AppOptions.h"

namespace orva::app::terminal {

// Runs the whole application in the terminal; returns the exit status.
int runTerminalFront(const AppOptions& options);

}  // namespace orva::app::terminal
