// The macro protocol: request frames, reply forms and command codes, shared
// by the kernel, the library, the host driver and the macro server.
#pragma once

#include "peku/error_code.h"
#include "peku/record.h"
#include "peku/types.h"

// The two header bytes of every request frame.
struct PEKU_RECORD macro_header {
    u8 command;      // MAC_*
    u8 length_code;  // low nibble: parameter bytes or long; high nibble: reply bytes or long
};
PEKU_CHECK_SIZE(macro_header, 2);
PEKU_CHECK_OFFSET(macro_header, length_code, 1);

// The head of every reply.
struct PEKU_RECORD macro_reply_header {
    u8 command;     // echo
    u8 reply_code;  // MLEN_REPLY_ERROR, MLEN_REPLY_LONG, or the total length 2-255
};
PEKU_CHECK_SIZE(macro_reply_header, 2);
PEKU_CHECK_OFFSET(macro_reply_header, reply_code, 1);

// Nibble values of the length code.
constexpr u8 MLEN_SHORT_MAX = 12;  // 0-12: bytes
constexpr u8 MLEN_LONG = 13;       // 13-15: a u16 length follows the head
constexpr u8 MLEN_LONG_WORD = 14;  // long, and the reply data starts with a count word
// Reply codes in byte 1 of a reply.
constexpr u8 MLEN_REPLY_ERROR = 0;  // u16 error_code at 2; 4 bytes
constexpr u8 MLEN_REPLY_LONG = 1;   // u16 total length at 2; data from 4

constexpr u8 macro_request_nibble(u8 length_code) { return length_code & 0x0F; }
constexpr u8 macro_reply_nibble(u8 length_code) { return length_code >> 4; }
constexpr bool macro_is_long(u8 nibble) { return nibble >= MLEN_LONG; }

// Length of a request frame as its head announces it: 2 + parameter bytes
// for a short frame, the u16 at bytes 2-3 plus 2 for a long one (0 when
// fewer than 4 bytes are at hand to tell).
inline u32 macro_frame_length(const u8* frame, u32 have) {
    if (have < 2) return 0;
    u8 p = macro_request_nibble(frame[1]);
    if (!macro_is_long(p)) return 2u + p;
    if (have < 4) return 0;
    return 2u + (frame[2] | (frame[3] << 8));
}

// Command codes.
constexpr u8 MAC_SYNC = 0x00;
constexpr u8 MAC_TYPE_CHECK = 0x01;
constexpr u8 MAC_RESERVED_1B = 0x1B;
constexpr u8 MAC_READ_MODULE_REG = 0x1E;
constexpr u8 MAC_WRITE_MODULE_REG = 0x1F;
constexpr u8 MAC_RAM = 0x22;
constexpr u8 MAC_WRITE_IO = 0x23;
constexpr u8 MAC_RESET_CARRIER = 0x24;
constexpr u8 MAC_READ_MEMORY = 0x26;
constexpr u8 MAC_READ_IO = 0x27;
constexpr u8 MAC_READ_MODULE_EEPROM = 0x28;
constexpr u8 MAC_WRITE_MODULE_EEPROM = 0x29;
constexpr u8 MAC_FLASH_CONTROL = 0x2A;
constexpr u8 MAC_ERASE_FLASH = 0x2B;
constexpr u8 MAC_WRITE_FLASH = 0x2C;
constexpr u8 MAC_READ_FLASH = 0x2D;
constexpr u8 MAC_WRITE_MEMORY = 0x2E;
constexpr u8 MAC_TASK_INFO = 0x2F;
constexpr u8 MAC_LED_ON = 0x30;
constexpr u8 MAC_LED_OFF = 0x31;
constexpr u8 MAC_LED_STATUS = 0x33;
constexpr u8 MAC_RTC_STATUS = 0x34;
constexpr u8 MAC_SET_RTC_MODE = 0x35;
constexpr u8 MAC_GET_TIME = 0x36;
constexpr u8 MAC_SET_TIME = 0x37;
constexpr u8 MAC_CACHE_CONTROL = 0x39;
constexpr u8 MAC_TASK_BY_IRQ = 0x3A;
constexpr u8 MAC_GET_PAR_SEMA = 0x3C;
constexpr u8 MAC_RELEASE_PAR_SEMA = 0x3D;
constexpr u8 MAC_GET_DATA_SEMA = 0x3E;
constexpr u8 MAC_RELEASE_DATA_SEMA = 0x3F;
constexpr u8 MAC_WAKEUP_TASK = 0x41;
constexpr u8 MAC_SLEEP_TASK = 0x42;
constexpr u8 MAC_TASK_STATUS = 0x43;
constexpr u8 MAC_CALL_FUNC = 0x44;
constexpr u8 MAC_CALL_PROC = 0x45;
constexpr u8 MAC_READ_PAR_BLOCK = 0x4C;
constexpr u8 MAC_WRITE_PAR_BLOCK = 0x4D;
constexpr u8 MAC_TASK_BY_PROG = 0x4E;
constexpr u8 MAC_INSTALLED_TASKS = 0x4F;
constexpr u8 MAC_READ_DATA_BYTE = 0x50;
constexpr u8 MAC_READ_DATA_WORD = 0x51;
constexpr u8 MAC_READ_DATA_DWORD = 0x52;
constexpr u8 MAC_GET_DATA = 0x53;
constexpr u8 MAC_WRITE_DATA_BYTE = 0x54;
constexpr u8 MAC_WRITE_DATA_WORD = 0x55;
constexpr u8 MAC_WRITE_DATA_DWORD = 0x56;
constexpr u8 MAC_SET_DATA = 0x57;
constexpr u8 MAC_READ_PAR_UCHAR = 0x58;
constexpr u8 MAC_READ_PAR_USHORT = 0x59;
constexpr u8 MAC_READ_PAR_ULONG = 0x5A;
constexpr u8 MAC_WRITE_PAR_UCHAR = 0x5C;
constexpr u8 MAC_WRITE_PAR_USHORT = 0x5D;
constexpr u8 MAC_WRITE_PAR_ULONG = 0x5E;
constexpr u8 MAC_I2C_TRANSFER = 0x5F;
constexpr u8 MAC_CREATE_BUFFER = 0x60;
constexpr u8 MAC_DELETE_BUFFER = 0x61;
constexpr u8 MAC_CLEAR_BUFFER = 0x62;
constexpr u8 MAC_BUFFER_STATUS = 0x63;
constexpr u8 MAC_READ_BUFFER_BYTE = 0x64;
constexpr u8 MAC_READ_BUFFER_WORD = 0x65;
constexpr u8 MAC_READ_BUFFER_DWORD = 0x66;
constexpr u8 MAC_GET_BUFFER = 0x67;
constexpr u8 MAC_WRITE_BUFFER_BYTE = 0x68;
constexpr u8 MAC_WRITE_BUFFER_WORD = 0x69;
constexpr u8 MAC_WRITE_BUFFER_DWORD = 0x6A;
constexpr u8 MAC_SET_BUFFER = 0x6B;
constexpr u8 HOST_FILE_OPEN = 0x70;
constexpr u8 HOST_FILE_CLOSE = 0x71;
constexpr u8 HOST_FILE_READ = 0x72;
constexpr u8 HOST_FILE_WRITE = 0x73;
constexpr u8 HOST_LOAD_TASK = 0x74;
constexpr u8 HOST_LOAD_MDD = 0x75;
constexpr u8 HOST_FILE_SEEK = 0x76;
constexpr u8 MAC_HOST_REPLY = 0x77;
constexpr u8 MAC_CHANNEL_CONTROL = 0x78;
constexpr u8 MAC_READ_CHANNEL = 0x79;
constexpr u8 MAC_WRITE_CHANNEL = 0x7A;
constexpr u8 MAC_READ_CHANNEL_BLOCK = 0x7B;
constexpr u8 MAC_WRITE_CHANNEL_BLOCK = 0x7C;
constexpr u8 HOST_SETTINGS = 0x7E;

constexpr u32 MACRO_TABLE_SIZE = 256;
