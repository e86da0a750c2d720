#pragma once
#include "mac-app/AppOptions.h"

namespace orva::app::qt {

// Runs the application in its window; returns the exit status.
int runWindowFront(int argc, char** argv, const AppOptions& options);

}  // namespace orva::app::qt
