#pragma once
// The one shape of orva-image's failure messages: one line on standard error.
#include <string>

namespace orva::image {

// Every failure ends the program with this status.
inline constexpr int kFailure = 2;

// Prints "orva-image: WHAT" and, when error is not 0, ": " and its text.
void Fail(const std::string& what, int error);

// A path as it appears inside a message.
std::string Quoted(const std::string& path);

}  // namespace orva::image
