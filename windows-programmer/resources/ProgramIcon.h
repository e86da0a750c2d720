#pragma once
// The Q5 Programmer's icon (resource 108), 32 x 32 pixels, one character a
// pixel; also orva-updater's icon on Linux, where it is drawn from the same
// rows. Plain C++ for the build machine's own compiler.
#include <cstdint>

namespace orva::icons {

inline constexpr int kIconSize = 32;

// 108: a dark panel with "Q5" and a bar filling up.
inline constexpr const char* kProgramIcon[kIconSize] = {
    "................................", "..############################..", ".##############################.",
    ".##############################.", ".###wwwwwww#####wwwwwwwwwww####.", ".##wwwwwwwww####wwwwwwwwwww####.",
    ".##ww#####ww####ww#############.", ".##ww#####ww####ww#############.", ".##ww#####ww####ww#############.",
    ".##ww#####ww####wwwwwwwwww#####.", ".##ww#####ww####wwwwwwwwwww####.", ".##ww#####ww############www####.",
    ".##ww##ww#ww#############ww####.", ".##ww###wwww#############ww####.", ".##ww####www####ww######www####.",
    ".##wwwwwwwwww###wwwwwwwwwww####.", ".###wwwwww#ww####wwwwwwwww#####.", ".##############################.",
    ".##############################.", ".##############################.", ".##wwwwwwwwwwwwwwwwwwwwwwwwww##.",
    ".##w========================w##.", ".##w=oooooooooooooooo=======w##.", ".##w=oooooooooooooooo=======w##.",
    ".##w=oooooooooooooooo=======w##.", ".##w========================w##.", ".##wwwwwwwwwwwwwwwwwwwwwwwwww##.",
    ".##############################.", ".##############################.", ".##############################.",
    "..############################..", "................................",
};

struct Rgba {
    uint8_t r, g, b, a;
};

constexpr Rgba ColourOf(char c) {
    switch (c) {
    case '#': return {0x20, 0x30, 0x50, 0xFF};  // dark blue-grey panel
    case 'w': return {0xF4, 0xF4, 0xF4, 0xFF};  // white
    case 'o': return {0xFF, 0x8C, 0x10, 0xFF};  // orange
    case '=': return {0x10, 0x18, 0x28, 0xFF};  // groove
    default: return {0x00, 0x00, 0x00, 0x00};   // transparent
    }
}

}  // namespace orva::icons
