#pragma once
// Texts from files and devices (names and versions from orva.plist, file names,
// port names) shown in a terminal: a control character in them must not clear
// the screen, move the cursor or start a line that looks like the program's own.
#include <string>
#include <string_view>

namespace orva::platform::process {

// The text with every control character (C0, DEL and C1, the latter as UTF-8)
// written as a visible escape: \e, \r, \t, \x07, \u009B. Line ends are kept
// when keepNewlines; the caller then indents what follows them.
std::string VisibleText(std::string_view text, bool keepNewlines);

}  // namespace orva::platform::process
