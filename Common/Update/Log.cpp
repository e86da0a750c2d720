#include "Common/Update/Log.h"

#include "platform/Platform.h"
#include "platform/foundation/LogSink.h"

#include <cstdarg>
#include <cstdio>

namespace orva::update {

namespace {

// The whole line: the message (at most 511 characters) plus its shape and label.
constexpr size_t kShapedLineSize = kLogLineBufferSize + 256;

void writeLine(const char* line) {
    platform::foundation::LogSink* sink = platform::current().log;
    if (sink != nullptr) {
        sink->writeLine(line);
    } else {
        std::fprintf(stderr, "%s\n", line);
    }
}

void formatMessage(char (&message)[kLogLineBufferSize], const char* format, va_list args) {
    if (format == nullptr) {
        message[0] = '\0';
        return;
    }
    // vsnprintf never writes past the buffer and always terminates it.
    if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = '\0';
}

}  // namespace

void LogMessage(const char* format, ...) {
    char message[kLogLineBufferSize];
    va_list args;
    va_start(args, format);
    formatMessage(message, format, args);
    va_end(args);
    writeLine(message);
}

namespace {

// Formats the message and writes it in `shape`, which takes the message, the
// location label and the line number.
void writeWithLocation(const char* shape, const char* label, uint32_t line, const char* format, va_list args) {
    char message[kLogLineBufferSize];
    formatMessage(message, format, args);
    char shaped[kShapedLineSize];
    std::snprintf(shaped, sizeof shaped, shape, message, label ? label : "", static_cast<int>(line));
    writeLine(shaped);
}

}  // namespace

void LogError(const char* label, uint32_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeWithLocation("ERROR: %s\t(%s:%d)", label, line, format, args);
    va_end(args);
}

void LogLocation(const char* label, uint32_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    writeWithLocation("%s\t(%s:%d)", label, line, format, args);
    va_end(args);
}

}  // namespace orva::update
