// The 16-bit result of every operation: (number << 8) | class, 0 for success.
#pragma once

#include "peku/types.h"

using error_code = u16;

constexpr error_code make_error(u8 number, u8 error_class) {
    return static_cast<error_code>((number << 8) | error_class);
}
constexpr u8 error_class_of(error_code e) { return static_cast<u8>(e & 0xFF); }
constexpr u8 error_number_of(error_code e) { return static_cast<u8>(e >> 8); }

// Classes whose codes are listed one by one.
constexpr u8 ERRC_COMM = 0x01;
constexpr u8 ERRC_BOARD = 0x02;
constexpr u8 ERRC_TARGET = 0x03;
constexpr u8 ERRC_PROGRAM = 0x07;
constexpr u8 ERRC_HOST_DRIVER = 0x08;
constexpr u8 ERRC_BUS = 0x0D;
constexpr u8 ERRC_WARN_VYK = 0xD7;
constexpr u8 ERRC_DRIVER = 0xE0;
constexpr u8 ERRC_DEVICE = 0xE1;

// Classes whose number is a parameter printed in the text.
constexpr u8 ERRC_PARAM_OFFSET = 0x04;
constexpr u8 ERRC_EEPROM_OFFSET = 0x05;
constexpr u8 ERRC_WARN_EXECUTED = 0xD0;
constexpr u8 ERRC_WARN_MACRO_EXECUTED = 0xD1;
constexpr u8 ERRC_WARN_NOT_EXECUTED = 0xD2;
constexpr u8 ERRC_WARN_MACRO_NOT_EXECUTED = 0xD3;
constexpr u8 ERRC_WARN_NOT_SENT = 0xD4;
constexpr u8 ERRC_TASK_WARNING = 0xD8;  // 0xD8 to 0xDB
constexpr u8 ERRC_PARAM = 0xDE;
constexpr u8 ERRC_TRAP_CORRECTED = 0xDF;
constexpr u8 ERRC_HOST_COMM = 0xE2;
constexpr u8 ERRC_MACRO_CANCELLED = 0xE3;
constexpr u8 ERRC_MACRO_PROCESSING = 0xE4;
constexpr u8 ERRC_MACRO_INVALID = 0xE5;
constexpr u8 ERRC_MACRO_RX_TIMEOUT = 0xE6;
constexpr u8 ERRC_MACRO_TX_TIMEOUT = 0xE7;
constexpr u8 ERRC_TASK_DEACTIVATED = 0xE8;   // 0xE8 to 0xEB
constexpr u8 ERRC_TASK_CRASHED = 0xEC;       // 0xEC to 0xEF
constexpr u8 ERRC_TASK_SYSTEM_CRASH = 0xF0;  // 0xF0 to 0xF3
constexpr u8 ERRC_PREPARE = 0xF9;
constexpr u8 ERRC_TRAP_FATAL = 0xFA;
constexpr u8 ERRC_SYSTEM_CRASH = 0xFB;
constexpr u8 ERRC_MODULE_HW = 0xFD;
constexpr u8 ERRC_CPU = 0xFE;
constexpr u8 ERRC_CPU_HW = 0xFF;

// A parameter out of range: class 0xDE with the parameter's number or the
// byte offset of a record's bad field.
constexpr error_code param_error(u8 number_or_offset) { return make_error(number_or_offset, ERRC_PARAM); }

// Codes that several subsystems name.
constexpr error_code ERR_NOT_IMPLEMENTED = 0x09E0;  // command or form not implemented
constexpr error_code ERR_PLAUSIBILITY = 0x0BE0;
constexpr error_code ERR_HANDLE_INVALID = 0x14E0;
constexpr error_code ERR_FLASH_STATUS = 0x0403;
constexpr error_code ERR_NO_MEMORY = 0x0102;
constexpr error_code ERR_DRIVER_FAILURE = 0x0A08;
constexpr error_code ERR_NOT_INSTALLED = 0x1503;
