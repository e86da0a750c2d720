#pragma once
// Diagnostic lines of orva-updater, to the system log (platform::current().log).
// Each call formats with printf rules into its own 512-byte buffer (a longer
// message is cut at 511 characters) and writes one line:
//   LogMessage:  "<message>"
//   LogError:    "ERROR: <message>\t(<label>:<line>)"
//   LogLocation: "<message>\t(<label>:<line>)"
#include <cstdint>

namespace orva::update {

inline constexpr unsigned kLogLineBufferSize = 512;

void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogError(const char* label, uint32_t line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogLocation(const char* label, uint32_t line, const char* format, ...) __attribute__((format(printf, 3, 4)));

}  // namespace orva::update
