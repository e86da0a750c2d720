/*
 * Writes one wire-log line to a FILE*: a direction mark, then each byte as two hex digits, then a
 * newline.
 */
#include "platform/winmm/WireLog.h"

namespace orva::platform::winmm {

void WriteWireLogLine(void* file, bool fromHost, const uint8_t* bytes, size_t length) {
    auto* out = static_cast<std::FILE*>(file);
    std::fputc(fromHost ? '>' : '<', out);
    for (size_t i = 0; i < length; ++i) std::fprintf(out, " %02X", bytes[i]);
    std::fputc('\n', out);
}

} // namespace orva::platform::winmm
