#pragma once

namespace orva::platform::process {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed. Without
// it the next file the program opens (a log) would take the number of standard
// output, and the screen's text would land in it.
void OpenClosedStandardDescriptors();

}  // namespace orva::platform::process
