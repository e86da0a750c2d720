/*
 * Implements numeric-aware string comparison, hexadecimal scanning, and conversion between UTF-8
 * and a single-byte encoding whose bytes 0x80 to 0xFF are given by a 128-entry table.
 * compareNumeric walks both strings with separate indexes, because digit runs of equal value may
 * differ in length. The encoder decodes one UTF-8 sequence at a time and searches the table for
 * its code point; the decoder looks each high byte up directly and emits one to three UTF-8 bytes.
 */
#include "platform/foundation/Text.h"

#include <cctype>
#include <cstddef>
#include <string>

namespace orva::platform::foundation {

namespace {

// ASCII digits only, whatever the locale.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// -1 for any other character, the NUL included, which is what ends each scan.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int compareNumeric(const char* a, const char* b) {
    // Two nulls are equal; a null orders first.
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    size_t i = 0, j = 0;
    for (;;) {
        const bool endA = a[i] == '\0', endB = b[j] == '\0';
        // Reaching the end of one string first decides: "1.2" against "1.2.3" gives -1.
        if (endA || endB) return endA && endB ? 0 : (endA ? -1 : 1);
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Compare the runs by value: skip leading zeros, then the longer
            // run is larger, then the first differing digit decides.
            while (a[i] == '0') ++i;
            while (b[j] == '0') ++j;
            // Trace "1.10" against "1.9": the runs "1" and "1" match, the dots match, then "10"
            // (length 2) beats "9" (length 1), giving 1. A run of zeros shrinks to length 0, so
            // "000" equals "0".
            size_t ei = i, ej = j;
            while (isDigit(a[ei])) ++ei;
            while (isDigit(b[ej])) ++ej;
            const size_t la = ei - i, lb = ej - j;
            if (la != lb) return la < lb ? -1 : 1;
            for (size_t k = 0; k < la; ++k) {
                if (a[i + k] != b[j + k]) return a[i + k] < b[j + k] ? -1 : 1;
            }
            i = ei;
            j = ej;
            continue;
        }
        // Bytes are compared as unsigned values, so bytes of 0x80 and above order after ASCII.
        const auto ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[j]);
        if (ca != cb) return ca < cb ? -1 : 1;
        ++i;
        ++j;
    }
}

bool scanHexInt(const char* text, uint32_t* out) {
    uint32_t value = 0;
    bool any = false;
    if (text != nullptr) {
        size_t i = 0;
        while (std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        // The prefix is skipped only when a hex digit follows it: for "0x" the digit '0' is
        // scanned and 'x' stops the loop, giving true with a value of 0.
        if (text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && hexValue(text[i + 2]) >= 0) {
            i += 2;
        }
        bool overflow = false;
        for (int d; (d = hexValue(text[i])) >= 0; ++i) {
            any = true;
            // The check comes before the shift, whose top nibble would otherwise be lost. With
            // "123456789", the ninth digit arrives when value is 0x12345678, above 0x0FFFFFFF, so
            // the result is 0xFFFFFFFF.
            if (value > (UINT32_MAX >> 4)) overflow = true;
            value = (value << 4) | static_cast<uint32_t>(d);
        }
        if (overflow) value = UINT32_MAX;
    }
    // No digits, or null text, stores 0 and returns false.
    if (out != nullptr) *out = any ? value : 0;
    return any;
}

// ---- Mac Roman -------------------------------------------------------------------

namespace {

// Unicode code points of the Mac Roman characters 0x80 to 0xFF.
constexpr uint16_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1,  // 80
    0x00E0, 0x00E2, 0x00E4, 0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8,  // 88
    0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF, 0x00F1, 0x00F3,  // 90
    0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC,  // 98
    0x2020, 0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF,  // A0
    0x00AE, 0x00A9, 0x2122, 0x00B4, 0x00A8, 0x2260, 0x00C6, 0x00D8,  // A8
    0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202, 0x2211,  // B0
    0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8,  // B8
    0x00BF, 0x00A1, 0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB,  // C0
    0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3, 0x00D5, 0x0152, 0x0153,  // C8
    0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,  // D0
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02,  // D8
    0x2021, 0x00B7, 0x201A, 0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1,  // E0
    0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC, 0x00D3, 0x00D4,  // E8
    0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC,  // F0
    0x00AF, 0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7,  // F8
};

// ASCII passes through unchanged; other code points are found by a linear search of the table, and
// any not found become '?'.
char toMacRoman(uint32_t codePoint) {
    if (codePoint < 0x80) return static_cast<char>(codePoint);
    for (unsigned i = 0; i < 128; ++i) {
        if (kMacRomanHigh[i] == codePoint) return static_cast<char>(0x80 + i);
    }
    return '?';
}

// Decodes one UTF-8 character at s; returns its length (at least 1) and the code
// point, or U+FFFD for a byte that does not start a well-formed character.
size_t decodeUtf8(const unsigned char* s, uint32_t* cp) {
    const unsigned char c = s[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    size_t len = 0;
    uint32_t value = 0, min = 0;
    // The lead byte sets the length (110xxxxx, 1110xxxx or 11110xxx); a continuation byte or a
    // byte of 0xF8 or above is refused with length 1, so decoding resumes at the very next byte.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        value = c & 0x1F;
        min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        value = c & 0x0F;
        min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        value = c & 0x07;
        min = 0x10000;
    } else {
        *cp = 0xFFFD;
        return 1;
    }
    // A sequence cut short by the end of the string stops at the NUL, so nothing past the string
    // is read.
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) {  // also stops at the terminating NUL
            *cp = 0xFFFD;
            return 1;
        }
        value = (value << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms, values beyond U+10FFFF and surrogates. Since a refusal consumes one
    // byte, "\xC0\x80" (value 0, below 0x80) gives two separate U+FFFD results.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        *cp = 0xFFFD;
        return 1;
    }
    *cp = value;
    return len;
}

}  // namespace

size_t utf8ToMacRoman(const char* utf8, char* out, size_t capacity) {
    // With zero capacity nothing is written, not even the NUL.
    if (out == nullptr || capacity == 0) return 0;
    size_t n = 0;
    if (utf8 != nullptr) {
        const auto* s = reinterpret_cast<const unsigned char*>(utf8);
        // n + 1 < capacity keeps room for the NUL: a capacity of 4 gives at most 3 bytes. Each
        // decoded character yields exactly one output byte.
        while (*s != 0 && n + 1 < capacity) {
            uint32_t cp = 0;
            s += decodeUtf8(s, &cp);
            out[n++] = toMacRoman(cp);
        }
    }
    // A null input gives an empty string.
    out[n] = '\0';
    return n;
}

std::string macRomanToUtf8(const char* macRoman) {
    std::string out;
    if (macRoman == nullptr) return out;
    for (const auto* s = reinterpret_cast<const unsigned char*>(macRoman); *s != 0; ++s) {
        // Bytes below 0x80 are their own code point; higher bytes index the table.
        const uint32_t cp = *s < 0x80 ? *s : kMacRomanHigh[*s - 0x80];
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace orva::platform::foundation
