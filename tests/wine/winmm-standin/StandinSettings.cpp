/*
 * Reads the three ORVA_WINMM_* environment variables into a Settings. A variable too long for its
 * buffer, or a fault text that does not parse, clears valid and writes a message into problem.
 * Every variable is read even after one fails, so problem holds the message of the last one that
 * failed.
 */
#include "tests/wine/winmm-standin/StandinSettings.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace orva::standin {

namespace {

// False when the variable is set but does not fit; an unset variable reads as
// empty.
bool ReadVariable(const char* name, char* out, size_t size) {
    // Cleared first, so every outcome leaves out as a terminated string.
    out[0] = '\0';
    const DWORD n = GetEnvironmentVariableA(name, out, static_cast<DWORD>(size));
    // An unset variable returns 0 and counts as empty, which is allowed.
    if (n == 0) {
        out[0] = '\0';
        return true;
    }
    // When the value does not fit, the count includes the terminator. A 64-character value in a
    // 64-byte buffer asks for 65 and is refused; 63 characters return 63 and fit.
    if (n >= size) {
        out[0] = '\0';
        return false;
    }
    return true;
}

}  // namespace

bool ParseFault(const char* text, emu::FaultPlan* faults) {
    // Empty text means no fault, and faults is left untouched.
    if (text[0] == '\0') return true;
    static constexpr char kSilent[] = "silent-after=";
    // The prefix must match exactly, with the same case; sizeof minus one leaves out the
    // terminator.
    if (std::strncmp(text, kSilent, sizeof kSilent - 1) != 0) return false;
    const char* digits = text + sizeof kSilent - 1;
    uint32_t n = 0;
    size_t count = 0;
    for (; digits[count] != '\0'; ++count) {
        const char c = digits[count];
        // At most 7 digits, so n stays far below the uint32_t limit. An eighth digit is refused
        // even when it is a leading zero.
        if (c < '0' || c > '9' || count >= 7) return false;
        n = n * 10 + static_cast<uint32_t>(c - '0');
    }
    // Rejects "silent-after=" with no digits, 0, and anything above 1000000; faults is written
    // only here.
    if (count == 0 || n < 1 || n > 1'000'000) return false;
    faults->silentAfterMessages = n;
    return true;
}

Settings ReadSettings() {
    Settings s;
    char fault[64];
    // A fault longer than 63 characters gets the same message as one that does not parse.
    // ParseFault is skipped when the read fails.
    if (!ReadVariable("ORVA_WINMM_FAULT", fault, sizeof fault) || !ParseFault(fault, &s.faults)) {
        s.valid = false;
        std::snprintf(s.problem, sizeof s.problem, "ORVA_WINMM_FAULT is not \"silent-after=N\"");
    }
    if (!ReadVariable("ORVA_WINMM_FLASH", s.flashPath, sizeof s.flashPath)) {
        s.valid = false;
        std::snprintf(s.problem, sizeof s.problem, "ORVA_WINMM_FLASH is too long");
    }
    if (!ReadVariable("ORVA_WINMM_REPORT", s.reportPath, sizeof s.reportPath)) {
        s.valid = false;
        std::snprintf(s.problem, sizeof s.problem, "ORVA_WINMM_REPORT is too long");
    }
    return s;
}

}  // namespace orva::standin
