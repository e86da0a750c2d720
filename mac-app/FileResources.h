#pragma once
// Resource values of files on disk, as a file chooser asks for them.
#include "mac-app/Outlets.h"

#include <string>

namespace orva::app {

// Whether the path names a directory; Failed when it cannot be examined.
ResourceQuery fileIsDirectory(const std::string& path);
// Whether the path names a package: a directory that the file chooser shows as
// one document. Here that is a directory whose name ends in ".app" or ".bundle"
// (any letter case). Failed when the path cannot be examined.
ResourceQuery fileIsPackage(const std::string& path);

}  // namespace orva::app
