#include "platform/foundation/Text.h"

#include <cctype>
#include <cstddef>

namespace orva::platform::foundation {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

int compareNumeric(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b ? 0 : (a == nullptr ? -1 : 1);
    size_t i = 0, j = 0;
    for (;;) {
        const bool endA = a[i] == '\0', endB = b[j] == '\0';
        if (endA || endB) return endA && endB ? 0 : (endA ? -1 : 1);
        if (isDigit(a[i]) && isDigit(b[j])) {
            // Compare the runs by value: skip leading zeros, then the longer
            // run is larger, then the first differing digit decides.
            while (a[i] == '0') ++i;
            while (b[j] == '0') ++j;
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
        if (text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') && hexValue(text[i + 2]) >= 0) {
            i += 2;
        }
        bool overflow = false;
        for (int d; (d = hexValue(text[i])) >= 0; ++i) {
            any = true;
            if (value > (UINT32_MAX >> 4)) overflow = true;
            value = (value << 4) | static_cast<uint32_t>(d);
        }
        if (overflow) value = UINT32_MAX;
    }
    if (out != nullptr) *out = any ? value : 0;
    return any;
}

} // namespace orva::platform::foundation
