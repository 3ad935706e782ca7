// The library's error vocabulary: the message table, the class rows whose
// text prints the code's number, and the mapping of Windows error codes.
#pragma once

#include <span>

#include "peku/error_code.h"

// The result of a text lookup for a code that has neither a row of its own
// nor a class row.
constexpr error_code LIB_ERR_NO_TEXT = 0x1603;

// Every text, including a printed class row, fits in this many bytes with
// its terminating zero.
constexpr std::size_t LIB_MESSAGE_SIZE = 64;

struct lib_message_row {
    error_code code;
    const char* text;
};

struct lib_message {
    char text[LIB_MESSAGE_SIZE];  // zero-terminated
    error_code result;            // 0, or LIB_ERR_NO_TEXT
};

// The text of a code: its row of the message table, else its class row
// printed with the number (task classes: the task number), else
// "Other Error Code %Xh" printed with the code and the result LIB_ERR_NO_TEXT.
lib_message lib_error_message(error_code code);

// The error_code of a Windows error code (GetLastError); 0x0A08 ("General
// driver failure") for every value the table does not hold.
error_code lib_map_os_error(u32 os_error);

struct lib_os_error_row {
    u32 os_error;
    error_code code;
};

// The tables themselves, in ascending order of their keys (the message
// table by class, then number).
std::span<const lib_message_row> lib_message_table();
std::span<const lib_os_error_row> lib_os_error_table();
