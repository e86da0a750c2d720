// Draws the Q5 Programmer's two icons and writes them as .ico files: one
// 32 x 32 image of 32-bit colour each.
//   make_icons <program icon> <second icon>
// Runs on the build machine; uses nothing but the standard library.
#include "ProgramIcon.h"

#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

// 109: a five-pin round connector with an arrow into it.
const char* const kSecondIcon[32] = {
    "................................", "...............oo...............", "...............oo...............",
    "...............oo...............", "...............oo...............", "............oooooooo............",
    ".............oooooo.............", "..............oooo..............", "...............oo...............",
    "..........############..........", "........################........", "......####################......",
    ".....######################.....", "....#######ww######ww#######....", "....#######ww######ww#######....",
    "...##########################...", "...####ww##############ww####...", "...####ww##############ww####...",
    "...##########################...", "...##########################...", "...#############ww###########...",
    "...#############ww###########...", "....########################....", "....########################....",
    ".....##########==##########.....", "......#########==#########......", "........######====######........",
    "..........############..........", "................................", "................................",
    "................................", "................................",
};

using orva::icons::ColourOf;
using orva::icons::kProgramIcon;

void Put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

bool WriteIcon(const char* path, const char* const rows[32]) {
    constexpr uint32_t kSize = 32;
    constexpr uint32_t kPixels = kSize * kSize * 4;
    constexpr uint32_t kMask = kSize * 4;  // one bit per pixel, rows padded to 32 bits
    constexpr uint32_t kImage = 40 + kPixels + kMask;
    std::vector<uint8_t> out;
    // Directory: reserved, type 1 (icon), one image.
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, 1);
    // Its entry: 32 x 32, no palette, 1 plane, 32 bits, size and offset.
    out.push_back(kSize);
    out.push_back(kSize);
    out.push_back(0);
    out.push_back(0);
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, kImage);
    Put32(out, 6 + 16);
    // Bitmap header: the height counts colour and mask together.
    Put32(out, 40);
    Put32(out, kSize);
    Put32(out, kSize * 2);
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, 0);
    Put32(out, kPixels + kMask);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 0);
    // Colour rows, bottom up.
    for (int y = kSize - 1; y >= 0; --y) {
        for (uint32_t x = 0; x < kSize; ++x) {
            const orva::icons::Rgba c = ColourOf(rows[y][x]);
            out.push_back(c.b);
            out.push_back(c.g);
            out.push_back(c.r);
            out.push_back(c.a);
        }
    }
    // Mask rows, bottom up: 1 where transparent.
    for (int y = kSize - 1; y >= 0; --y) {
        for (uint32_t byte = 0; byte < kSize / 8; ++byte) {
            uint8_t bits = 0;
            for (int bit = 0; bit < 8; ++bit) {
                if (ColourOf(rows[y][byte * 8 + bit]).a == 0) bits |= static_cast<uint8_t>(0x80 >> bit);
            }
            out.push_back(bits);
        }
    }
    std::FILE* file = std::fopen(path, "wb");
    if (file == nullptr) return false;
    const bool ok = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_icons <program icon> <second icon>\n");
        return 2;
    }
    for (int i = 0; i < 32; ++i) {
        const char* a = kProgramIcon[i];
        const char* b = kSecondIcon[i];
        int la = 0, lb = 0;
        while (a[la] != '\0') ++la;
        while (b[lb] != '\0') ++lb;
        if (la != 32 || lb != 32) {
            std::fprintf(stderr, "make_icons: row %d is not 32 pixels wide\n", i);
            return 1;
        }
    }
    if (!WriteIcon(argv[1], kProgramIcon) || !WriteIcon(argv[2], kSecondIcon)) {
        std::fprintf(stderr, "make_icons: cannot write the icons\n");
        return 1;
    }
    return 0;
}
