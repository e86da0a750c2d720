#pragma once
// orva-updater --list-devices: every MIDI device the system shows, one block
// each, with the values --device accepts and whether orva.plist's models
// accept the device. Reads sysfs only: no device node is opened.
#include "mac-app/AppOptions.h"

namespace orva::app {

// Prints the listing to standard output and returns the exit status: 0, or 1
// when the system's MIDI devices cannot be read at all.
int listDevices(const AppOptions& options);

}  // namespace orva::app
