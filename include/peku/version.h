// Versions are written major.letter.build, as "%u.%c.%03u".
#pragma once

#include <cstdio>

#include "peku/types.h"

struct version_triple {
    u32 major;
    char letter;
    u32 build;
};

// Writes "major.letter.build" into out (always terminated); returns the
// length the full text has, as snprintf does.
inline int format_version(char* out, std::size_t size, const version_triple& v) {
    return std::snprintf(out, size, "%u.%c.%03u", v.major, v.letter, v.build);
}

// An image_version word: major << 16 | letter << 8 | build.
constexpr u32 make_image_version(u32 major, u32 letter, u32 build) {
    return (major << 16) | (letter << 8) | build;
}
constexpr version_triple split_image_version(u32 v) {
    return {v >> 16, static_cast<char>((v >> 8) & 0xFF), v & 0xFF};
}
// True when the three parts fit an image_version word as its text shows it:
// a letter A-Z and a build of at most 255.
constexpr bool image_version_fits(u32 major, u32 letter, u32 build) {
    return major <= 0xFFFF && letter >= 'A' && letter <= 'Z' && build <= 0xFF;
}
