#pragma once
// orva-updater --list-devices: every MIDI device the system shows, one block
// each, with the values --device accepts and whether orva.plist's models
// accept the device. Reads sysfs only: no device node is opened.
#include "mac-app/AppOptions.h"

#include <string>
#include <vector>

namespace orva::app {

// Prints the listing to standard output and returns the exit status: 0, or 1
// when the system's MIDI devices cannot be read at all.
int listDevices(const AppOptions& options);

// The models, as the search names them ("Orva Q5"), with more than one device
// online among the MIDI services of platform::current(): the search accepts a
// model only with exactly one, and then says that it found none. Each device
// is put to the search on its own, as the listing does. Main thread, while no
// search runs.
std::vector<std::string> modelsConnectedMoreThanOnce();

}  // namespace orva::app
