#pragma once

namespace orva::app {

// Reads the command line, chooses the front (the window where a display is
// available, the terminal elsewhere or with --terminal), sets up the platform
// services and runs the application until it ends. Returns the exit status.
int OrvaApplicationMain(int argc, char** argv);

}  // namespace orva::app
