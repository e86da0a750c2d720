#pragma once
// Small text services: numeric version comparison, hexadecimal scanning and the
// Mac Roman encoding of device names.
#include <cstddef>
#include <cstdint>
#include <string>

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

// UTF-8 to Mac Roman; characters it lacks (and bytes that are not UTF-8) become
// '?'. Writes at most capacity-1 bytes and the terminating NUL; returns the length.
size_t utf8ToMacRoman(const char* utf8, char* out, size_t capacity);
// Mac Roman back to UTF-8.
std::string macRomanToUtf8(const char* macRoman);

}  // namespace orva::platform::foundation
