// Installation scripts (INS files): one command per line, keywords upper
// case, values hexadecimal. The parser of one line, apart from the commands'
// exports, so that it can be tested and fuzzed on its own. Internal to
// kobwce.
#pragma once

#include "kobwce.h"
#include "peku/error_code.h"
#include "peku/types.h"

// A line is read with at most this many characters (its buffer holds one
// more); a longer line is refused.
constexpr u32 LIB_INS_LINE_CHARS = 3099;
constexpr u32 LIB_INS_KEYWORD_CHARS = 16;
// The byte values a KOBFUNC or KOBPAR line may carry.
constexpr u32 LIB_INS_VALUES = 1024;

enum class ins_command : u8 {
    skip,  // empty, a comment, a leading blank or an unknown keyword
    reset,
    connect_cpu,
    load_vyk,
    load_mdd,
    install,
    proc,
    func,
    par,
};

struct ins_line {
    ins_command command = ins_command::skip;
    u16 value[3] = {};                 // the line's numbers in their order
    const char* name = nullptr;        // KOBLOADVYK: the file, terminated inside the line
    task_install_record install = {};  // KOBINST; its file name points into the line
    u16 count = 0;                     // KOBFUNC, KOBPAR: the byte values
    u8 values[LIB_INS_VALUES] = {};
};

// Parses one line (its line end already removed; the text is changed in
// place to terminate file names): 0 with *out filled, or 0x1207.
error_code lib_parse_ins_line(char* line, ins_line* out);
