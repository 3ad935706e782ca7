// The records through which task libraries and drivers meet the kernel's
// task table. Little-endian; the kernel reads headers byte by byte.
#pragma once

#include "peku/record.h"
#include "peku/types.h"

// A task's header, in the task's own memory; the function table of
// highest_function + 1 u32 entries follows at byte 48.
struct PEKU_RECORD task_header {
    u8 tag;                // 1
    u8 length;             // 48
    u16 highest_function;  // the function table has entries 0..n
    u16 program;
    u8 version_major;  // character
    u8 version_letter;
    u8 build[4];
    u8 kind;   // bits 0-2 kind, bit 3 valid
    u8 flags;  // bits 0 and 2 required; bit 7 keep results at 42
    u16 irq_source;
    u32 data_area;
    u32 data_size;
    u8 reserved_24[8];
    u32 par_area;  // the 36 bytes in front of it receive the status record
    u16 par_size;
    u32 status_value;  // copied into the status record
    u16 last_result;
    u16 running_task;
    u16 reserved_46;
};
PEKU_CHECK_SIZE(task_header, 48);
PEKU_CHECK_OFFSET(task_header, kind, 12);
PEKU_CHECK_OFFSET(task_header, data_area, 16);
PEKU_CHECK_OFFSET(task_header, par_area, 32);
PEKU_CHECK_OFFSET(task_header, par_size, 36);
PEKU_CHECK_OFFSET(task_header, status_value, 38);
PEKU_CHECK_OFFSET(task_header, last_result, 42);
PEKU_CHECK_OFFSET(task_header, running_task, 44);

constexpr u8 TASK_KIND_MASK = 0x07;
constexpr u8 TASK_KIND_VALID = 0x08;
constexpr u8 TASK_FLAGS_REQUIRED = 0x05;    // bits 0 and 2, checked at registration
constexpr u8 TASK_FLAG_KEEP_RESULT = 0x80;  // keep function results at offset 42

// Every function of a task's function table, as the kernel calls it: main,
// init and procedures get no arguments they may rely on; functions called
// through os_call_task_func get its four arguments unchanged.
using task_function = u32 (*)(u32, u32, u32, u32);

// The kernel's status record of a task.
struct PEKU_RECORD task_status_record {
    u8 tag;     // 1
    u8 length;  // 36
    u16 task;
    u8 kind;   // header kind byte; bit 6 active
    u8 flags;  // bit 2 parameter semaphore, bit 1 data semaphore
    u8 irq_source;
    u8 reserved_7;
    u16 par_size;
    u16 highest_function;
    u32 header;
    u32 status_value;
    u32 data_start;
    u32 data_end;
    u8 reserved_28[8];
};
PEKU_CHECK_SIZE(task_status_record, 36);
PEKU_CHECK_OFFSET(task_status_record, par_size, 8);
PEKU_CHECK_OFFSET(task_status_record, header, 12);
PEKU_CHECK_OFFSET(task_status_record, data_end, 24);

constexpr u8 TASK_STATUS_ACTIVE = 0x40;     // kind byte: II task chained, TI task queued
constexpr u8 TASK_STATUS_PAR_SEMA = 0x04;   // flags byte: parameter semaphore held
constexpr u8 TASK_STATUS_DATA_SEMA = 0x02;  // flags byte: data semaphore held

// IOCTL_K_INSTALL_TASK and os_install_task: a task to register.
struct PEKU_RECORD task_registration_record {
    u32 value;    // stored in the task entry (the loaders' init routine)
    u32 header;   // task header address
    u16 program;  // must equal the header's program number
    u16 stored_10;
    u16 task;  // 1-1023; 0 = lowest free, written back
    u16 kind;  // used when the header's kind is not valid or flag 0x0008
    u16 level;
    u16 irq_source;  // 0 = the header's
    u16 flags;
    u16 stored_22;
    u32 data_size;
};
PEKU_CHECK_SIZE(task_registration_record, 28);
PEKU_CHECK_OFFSET(task_registration_record, task, 12);
PEKU_CHECK_OFFSET(task_registration_record, flags, 20);
PEKU_CHECK_OFFSET(task_registration_record, data_size, 24);

constexpr u16 TASK_REG_KIND_FROM_RECORD = 0x0008;
constexpr u16 TASK_REG_CALL_INIT = 0x0800;
constexpr u16 TASK_REG_START = 0x1000;

struct PEKU_RECORD task_registration_reply {
    u32 status;  // error_code, 0 = installed
    u16 task;    // 0 on refusal
    u8 unwritten[2];
};
PEKU_CHECK_SIZE(task_registration_reply, 8);

// The description of a task library to install, as the library, the host
// driver, the scripts and the tools hand it over: 22 bytes, read byte by
// byte (no alignment assumed).
struct PEKU_RECORD task_install_record {
    u32 file_name;  // address of the zero-terminated 8-bit name, at most 255 characters
    u16 program;
    u16 program_high;  // upper half of the registration's program word
    u16 task_number;   // 0: the first free number
    u16 task_kind;
    u16 level;
    u16 interrupt;
    u16 flags;
    u32 data_size;
};
PEKU_CHECK_SIZE(task_install_record, 22);
PEKU_CHECK_OFFSET(task_install_record, program, 4);
PEKU_CHECK_OFFSET(task_install_record, task_number, 8);
PEKU_CHECK_OFFSET(task_install_record, task_kind, 10);
PEKU_CHECK_OFFSET(task_install_record, level, 12);
PEKU_CHECK_OFFSET(task_install_record, interrupt, 14);
PEKU_CHECK_OFFSET(task_install_record, flags, 16);
PEKU_CHECK_OFFSET(task_install_record, data_size, 18);

// The longest file name of a task_install_record, its terminator not counted.
constexpr u32 TASK_FILE_NAME_MAX = 255;
