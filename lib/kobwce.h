// The exported functions of the application library kobwce.dll, as
// applications on the CPU module call them. Every function returns a 16-bit
// error_code in a 32-bit result unless its comment says otherwise.
#pragma once

#include <windows.h>

#include "peku/types.h"

// The text of an error code. *size is in/out: in, the capacity of text in
// bytes; out, the number of bytes copied. A text that does not fit is cut at
// the capacity without a terminating zero (*size then equals the capacity).
// 0 for a code with a text of its own or of its class; 0x1603 for any other
// code, which still gets the text "Other Error Code <code>h". Takes no
// handle, stores no pending error and works before kob_init_lib.
CE_EXPORT u32 kob_get_error_message(u16 code, u16* size, char* text);
