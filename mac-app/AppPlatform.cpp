/*
 * Sends the application's printf-style log lines and its bundle-name query to the log sink and
 * bundle in platform::current(), when it holds them.
 */
#include "mac-app/AppPlatform.h"

#include "platform/Platform.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/LogSink.h"

#include <cstdarg>
#include <cstdio>

namespace orva::app {

void NSLog(const char* format, ...) {
    char line[update::kLogLineBufferSize];
    va_list args;
    va_start(args, format);
    // A longer line is cut to fit the buffer.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (auto* log = platform::current().log) log->writeLine(line);
}

std::optional<std::string> mainBundleName() {
    if (auto* bundle = platform::current().bundle) return bundle->bundleName();
    return std::nullopt;
}

}  // namespace orva::app
