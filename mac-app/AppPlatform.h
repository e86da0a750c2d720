#pragma once
// What the application takes from the platform: its log and its bundle.
#include "Common/Update/Log.h"

#include <optional>
#include <string>

namespace orva::app {

using update::LogMessage;

// One line straight to the system log, formatted with printf rules.
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// CFBundleName of the main bundle's information dictionary, or nil.
std::optional<std::string> mainBundleName();

}  // namespace orva::app
