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
constexpr error_code param_error(u8 number_or_offset) {
    return make_error(number_or_offset, ERRC_PARAM);
}

// The codes of the message table that have a name, by class and number; the
// library holds their texts.
constexpr error_code ERR_OK = 0x0000;
constexpr error_code ERR_COMMAND_FAILED = 0x0401;
constexpr error_code ERR_NO_MEMORY = 0x0102;
constexpr error_code ERR_NO_BOARD = 0x0202;
constexpr error_code ERR_NO_MODULE = 0x0502;
constexpr error_code ERR_KERNEL_NOT_ACTIVE = 0x0702;
constexpr error_code ERR_KERNEL_FILE = 0x0902;
constexpr error_code ERR_IRQ_UNUSED = 0x0303;
constexpr error_code ERR_MODULE_UNKNOWN = 0x0C02;
constexpr error_code ERR_FLASH_STATUS = 0x0403;
constexpr error_code ERR_MDD_NOT_STARTED = 0x0D03;
constexpr error_code ERR_PAR_SEMA_LOCKED = 0x1203;
constexpr error_code ERR_DATA_SEMA_LOCKED = 0x1303;
constexpr error_code ERR_BUFFER_FULL = 0x1003;  // "The buffer is full"
constexpr error_code ERR_NOT_INSTALLED = 0x1503;
constexpr error_code ERR_MDD_VERSION = 0x1903;
constexpr error_code ERR_MDD_VARIANT = 0x1A03;
constexpr error_code ERR_MDD_TYPE = 0x1B03;
constexpr error_code ERR_SYNC_CALLBACKS = 0x1F03;  // a channel that reports its events enabled
constexpr error_code ERR_FILE_NOT_FOUND = 0x0207;
constexpr error_code ERR_READ_FILE = 0x0507;
constexpr error_code ERR_INS_SYNTAX = 0x1207;
constexpr error_code ERR_TASK_IN_USE = 0x1607;
constexpr error_code ERR_PROGRAM_MISSING = 0x0707;
constexpr error_code ERR_WRITE_FILE = 0x0807;
constexpr error_code ERR_NO_CALLBACKS = 0x0F07;  // the device does not support callbacks
constexpr error_code ERR_IRQ_MANAGER_MISSING = 0x1807;
constexpr error_code ERR_BASE_ADDRESS = 0x1A07;
constexpr error_code ERR_DRIVER_NOT_OPEN = 0x0708;
constexpr error_code ERR_DRIVER_FAILURE = 0x0A08;
constexpr error_code ERR_MDD_NOT_LOADED = 0x0D08;
constexpr error_code ERR_EEPROM_ACCESS = 0x0D0D;
constexpr error_code ERR_LIB_DRIVER_PARAM = 0x02E0;
constexpr error_code ERR_TASK_NOT_INSTALLED = 0x08E0;
constexpr error_code ERR_TIMEOUT = 0x11E0;
constexpr error_code ERR_NOT_IMPLEMENTED = 0x09E0;
constexpr error_code ERR_PLAUSIBILITY = 0x0BE0;
constexpr error_code ERR_NOT_ENOUGH_MEMORY = 0x0EE0;
constexpr error_code ERR_SUBROUTINE_MISSING = 0x0FE0;
constexpr error_code ERR_HANDLE_INVALID = 0x14E0;
constexpr error_code ERR_DEVICE_NOT_AVAILABLE = 0x15E0;  // unknown kind or query
constexpr error_code ERR_IN_PARAM_COUNT = 0x16E0;
constexpr error_code ERR_OUT_PARAM_COUNT = 0x17E0;
constexpr error_code ERR_DEVICE_IN_USE = 0x20E0;
constexpr error_code ERR_REQUEST_TOO_LONG = 0x94E0;
constexpr error_code ERR_NO_INFOTEXT = 0x95E0;
constexpr error_code ERR_NO_ACCESS_SERVICE = 0x96E0;
constexpr error_code ERR_NO_CAPTION = 0x97E0;
constexpr error_code ERR_WRONG_TYPE = 0x98E0;
constexpr error_code ERR_BELOW_RANGE = 0x99E0;  // "The value is below the allowed range"
constexpr error_code ERR_ABOVE_RANGE = 0x9AE0;  // "The value is above the allowed range"
constexpr error_code ERR_HARDWARE = 0x9BE0;     // a bounded wait for the module ran out
constexpr error_code ERR_LOCKED = 0x9CE0;
constexpr error_code ERR_AREA_TOO_SHORT = 0x9DE0;
constexpr error_code ERR_EEPROM = 0x9EE0;
constexpr error_code ERR_EEPROM_HEADER = 0x9FE0;
constexpr error_code ERR_AREA_HEADER = 0xA0E0;
constexpr error_code ERR_ARITHMETIC = 0xA1E0;
constexpr error_code ERR_BUS_INIT = 0xA2E0;  // no module in the slot at start
constexpr error_code ERR_BUS_SEMAPHORE = 0xA4E0;
constexpr error_code ERR_COM_ERROR = 0xA7E0;  // a serial line in error state
constexpr error_code ERR_NO_DATA = 0xA8E0;    // no (new) data available
constexpr error_code ERR_OVERFLOW = 0xAAE0;   // "Overflow error"
constexpr error_code ERR_UNDERFLOW = 0xABE0;  // "Underflow error"
constexpr error_code ERR_INVALID_VALUE = 0xACE0;

// Codes raised in a class whose number is a parameter of the text.
constexpr error_code ERR_PATH_TOO_LONG =
    0x0104;                                   // offset 1: a task library path over 255 characters
constexpr error_code ERR_TASK_TYPE = 0x0504;  // offset 5: a task kind other than NI, II and TI
constexpr error_code ERR_TRANSPORT = 0x00E4;  // the kernel call of the macro transport failed

// A failure of the settings library; it has no text of its own.
constexpr error_code ERR_SETTINGS = 0x2008;
