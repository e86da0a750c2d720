#include "platform/process/TerminalText.h"

#include <cstdio>

namespace orva::platform::process {

std::string VisibleText(std::string_view text, bool keepNewlines) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char escape[8];
        // Tested first, so keepNewlines takes precedence over the \n escape below.
        if (c == '\n' && keepNewlines) {
            shown += '\n';
        } else if (c == 0x1B) {
            shown += "\\e";
        } else if (c == '\r') {
            shown += "\\r";
        } else if (c == '\n') {
            shown += "\\n";
        } else if (c == '\t') {
            shown += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            // For example BEL (0x07) becomes "\x07"; the eight-byte buffer holds the four
            // characters and the terminator.
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            shown += escape;
        } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // U+0080 to U+009F: a terminal may take U+009B as the start of a sequence.
            std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(text[i + 1]));
            shown += escape;
            ++i;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

}  // namespace orva::platform::process
