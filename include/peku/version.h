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
