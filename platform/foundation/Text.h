#pragma once
// Small text services: numeric version comparison and hexadecimal scanning.
#include <cstdint>

namespace orva::platform::foundation {

// Compares two strings with runs of decimal digits taken by their numeric value
// and every other character one by one (by its byte value): "1.10" orders after
// "1.9", "2.0.10" after "2.0.9", "1.01" equals "1.1". A string that is a prefix
// of the other orders first. nullptr orders before every string.
// Returns -1, 0 or 1.
int compareNumeric(const char* a, const char* b);

// Scans an unsigned 32-bit hexadecimal number: leading white space is skipped,
// then an optional "0x" or "0X", then hexadecimal digits. Returns false (and
// stores 0) when no digit follows. A value that does not fit in 32 bits gives
// 0xFFFFFFFF; all of its digits are consumed. Characters after the digits are
// ignored.
bool scanHexInt(const char* text, uint32_t* out);

} // namespace orva::platform::foundation
