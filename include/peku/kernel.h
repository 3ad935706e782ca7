// The real-time kernel's interface to the host driver, the library and the
// drivers: its I/O-control codes, the records they carry, the cause word,
// and the binding offsets of the system parameter block.
#pragma once

#include "board/image.h"
#include "peku/record.h"
#include "peku/types.h"

// I/O-control codes of the kernel, called through KernelLibIoControl on the
// kernel handle. Codes between them that are not listed answer FALSE.
constexpr u32 IOCTL_K_NOP = 256;
constexpr u32 IOCTL_K_INSTALL_TASK = 258;
constexpr u32 IOCTL_K_MACRO = 262;
constexpr u32 IOCTL_K_INIT = 263;
constexpr u32 IOCTL_K_IDENTIFY = 264;
constexpr u32 IOCTL_K_POLL_STATUS = 266;
constexpr u32 IOCTL_K_GET_BUS_MODE = 267;
constexpr u32 IOCTL_K_SET_BUS_MODE = 268;
constexpr u32 IOCTL_K_READ_DEBUG = 269;
constexpr u32 IOCTL_K_ATTACH_TRACE = 271;
constexpr u32 IOCTL_K_RUN_NI = 272;
constexpr u32 IOCTL_K_NI_BUSY = 273;
constexpr u32 IOCTL_K_DEBUG_PRINT = 276;

// What ISRHandler answers: pass the interrupt on down the chain.
constexpr u32 K_ISR_PASS_ON = 3;

// Written by the host driver for IOCTL_K_INIT.
struct PEKU_RECORD kernel_init_record {
    u32 ram_start;      // kernel RAM start
    u32 ram_end;        // kernel RAM end
    u32 host_mailbox;   // address of the host mailbox
    u32 irq_stack_top;  // the stacks lie below the kernel RAM
    u32 stack_size;     // size of one stack; FIQ stack top = IRQ stack top - size
    u32 image_version;  // ImageVersion; above K_IMAGE_FIQ_VERSION the FIQ path is on
};
PEKU_CHECK_SIZE(kernel_init_record, 24);
PEKU_CHECK_OFFSET(kernel_init_record, host_mailbox, 8);
PEKU_CHECK_OFFSET(kernel_init_record, irq_stack_top, 12);
PEKU_CHECK_OFFSET(kernel_init_record, stack_size, 16);
PEKU_CHECK_OFFSET(kernel_init_record, image_version, 20);

// Images of this version and older have no FIQ hook.
constexpr u32 K_IMAGE_FIQ_VERSION = board::IMAGE_FIQ_VERSION;

// Written by IOCTL_K_IDENTIFY; bytes 6-7 are left as the caller had them.
struct PEKU_RECORD kernel_identity_record {
    u32 init_count;  // 0 = not initialised, 1 = initialised
    u8 value_4;      // 6
    u8 value_5;      // 0
    u8 unwritten[2];
    u32 version;   // major << 24 | letter << 16 | build
    u32 value_12;  // 0
    u8 value_16;   // 1
    u8 value_17;   // 1
    u16 value_18;  // 2005
};
PEKU_CHECK_SIZE(kernel_identity_record, 20);
PEKU_CHECK_OFFSET(kernel_identity_record, version, 8);
PEKU_CHECK_OFFSET(kernel_identity_record, value_12, 12);
PEKU_CHECK_OFFSET(kernel_identity_record, value_16, 16);
PEKU_CHECK_OFFSET(kernel_identity_record, value_18, 18);

// The kernel_cause_word written by IOCTL_K_POLL_STATUS.
constexpr u32 KCAUSE_CONSOLE_TEXT = 1u << 31;
constexpr u32 KCAUSE_PROFILE_DATA = 1u << 30;
constexpr u32 KCAUSE_NI_READY = 1u << 29;
constexpr u32 KCAUSE_HOST_REQUEST = 1u << 28;
constexpr u32 KCAUSE_SRQ_MASK = 0x0FFFFFFF;  // SRQ channel << 16 | word

// The trace ring's head, in memory shared with the host driver; the records
// follow it up to the end address.
struct PEKU_RECORD trace_buffer_header {
    u32 read;      // address of the next record to read
    u32 write;     // address where the next record goes
    u32 end;       // just past the last record slot
    u32 interval;  // notify interval in records
};
PEKU_CHECK_SIZE(trace_buffer_header, 16);
PEKU_CHECK_OFFSET(trace_buffer_header, end, 8);
PEKU_CHECK_OFFSET(trace_buffer_header, interval, 12);

// One trace record: the event, then the OS-timer counter when it was written.
struct PEKU_RECORD trace_record {
    u32 event;
    u32 stamp;
};
PEKU_CHECK_SIZE(trace_record, 8);
PEKU_CHECK_OFFSET(trace_record, stamp, 4);

// The bus mode word: how slot codes become module bus addresses.
constexpr u16 K_BUS_MODE_LINEAR = 0;
constexpr u16 K_BUS_MODE_BOX = 1;

// Task kinds.
constexpr u16 KOB_NI_TASK = 0;
constexpr u16 KOB_II_TASK = 1;
constexpr u16 TASK_KIND_SYSTEM = 2;
constexpr u16 KOB_TI_TASK = 3;

// Sizes of the kernel's tables.
constexpr u32 K_TASK_COUNT = 1024;
constexpr u32 K_BUFFER_COUNT = 256;
constexpr u32 K_SRQ_CHANNELS = 16;
constexpr u32 K_MACRO_FRAME_LIMIT = 10176;
constexpr u32 K_HW_TIMER_MIN = 368;

// system_parameter_block: the 500-byte parameter area of task 0. Readers use
// these offsets; bytes not named are 0.
constexpr u32 SPB_SIZE = 500;
constexpr u32 SPB_RECORD_TAG = 0;    // u8 1
constexpr u32 SPB_CPU_TYPE = 4;      // u8 14
constexpr u32 SPB_FIXED_5 = 5;       // u8 2
constexpr u32 SPB_FIXED_CHARS = 10;  // 2 chars "20"
constexpr u32 SPB_IDENT = 12;        // 10 chars "Vyk1.G.003"
constexpr u32 SPB_IDENT_LENGTH = 10;
constexpr u32 SPB_IDENT_MAJOR = 15;           // major version digit
constexpr u32 SPB_IDENT_LETTER = 17;          // version letter
constexpr u32 SPB_IDENT_BUILD = 19;           // three build digits
constexpr u32 SPB_BUILD_DATE = 22;            // 8 chars
constexpr u32 SPB_BUILD_TIME = 30;            // 8 chars
constexpr u32 SPB_FIXED_38 = 38;              // u8 6, then 'A', 0xFF, 1
constexpr u32 SPB_RAM_START = 64;             // u32
constexpr u32 SPB_RAM_END = 68;               // u32
constexpr u32 SPB_RAM_NEXT = 72;              // u32 next free byte
constexpr u32 SPB_RAM_ALLOC_END = 76;         // u32 end of allocatable RAM
constexpr u32 SPB_FRAME_LIMIT = 96;           // u16 K_MACRO_FRAME_LIMIT
constexpr u32 SPB_FRAME_LIMIT_2 = 98;         // u16
constexpr u32 SPB_FIXED_100 = 100;            // u16 0xF00D
constexpr u32 SPB_CPU_CLOCK_MHZ = 148;        // u16 400
constexpr u32 SPB_HW_TIMER_MIN = 150;         // u16 368
constexpr u32 SPB_STATUS_TABLE = 156;         // u32 table of the status-record pointers
constexpr u32 SPB_NI_RUN_LIST = 160;          // u32
constexpr u32 SPB_TASK0_STATUS_TAG = 164;     // u8 1
constexpr u32 SPB_TASK0_HEADER_LENGTH = 165;  // u8 48
constexpr u32 SPB_TASK0_STATUS_LENGTH = 166;  // u8 36
constexpr u32 SPB_TASK_COUNT = 168;           // u16 1024
constexpr u32 SPB_TASK_COUNT_2 = 170;         // u16 1024
constexpr u32 SPB_BUFFERS_DELETED = 172;      // u32
constexpr u32 SPB_BUFFER_COUNT = 176;         // u16 256
constexpr u32 SPB_BUFFERS_CREATED = 178;      // u16
constexpr u32 SPB_BUFFER_TABLE = 180;         // u32
constexpr u32 SPB_FIXED_216 = 216;            // u8 25, then 1
constexpr u32 SPB_MACRO_TABLE = 218;          // 4 bytes, least significant first, unaligned
constexpr u32 SPB_LED_STATE = 241;            // u8 1 = on
constexpr u32 SPB_ONESHOT_PENDING = 301;      // u8
constexpr u32 SPB_ONESHOT_TASK = 302;         // u16
constexpr u32 SPB_ONESHOT_FUNCTION = 304;     // u32
constexpr u32 SPB_TICK_STATE_308 = 308;       // u16 1024
constexpr u32 SPB_TICK_STATE_310 = 310;       // u8 2
constexpr u32 SPB_TICK_STATE_311 = 311;       // u8 2, 3 once the tick runs
constexpr u32 SPB_TICK_STATE_312 = 312;       // u8 0
constexpr u32 SPB_TICK_SOURCE = 313;          // u8 29
constexpr u32 SPB_TICK_US = 316;              // u32 tick period in microseconds
constexpr u32 SPB_LATENESS_MAX = 320;         // u16
constexpr u32 SPB_LATENESS_TASK = 322;        // u16
constexpr u32 SPB_LATENESS_THRESHOLD = 324;   // u16 0xFFFF = off
constexpr u32 SPB_LATENESS_CODE = 326;        // u16 LATENCY_WARNING_CODE
constexpr u32 SPB_TIMER_QUEUE = 328;          // u32 0 = tick not running
constexpr u32 SPB_TICK_OST = 332;             // u32 tick period in OS-timer ticks
constexpr u32 SPB_FIXED_336 = 336;            // u16
constexpr u32 SPB_QUEUE_HEAD = 338;           // u16
constexpr u32 SPB_LATE_TICKS = 356;           // u16
constexpr u32 SPB_NI_LIST_LENGTH = 394;       // u16
constexpr u32 SPB_NI_LAST_TASK = 398;         // u16
constexpr u32 SPB_FIXED_412 = 412;            // u32 1
constexpr u32 SPB_SRQ_TABLE = 416;            // u32
constexpr u32 SPB_CARRIER_BUS_ADDRESS = 442;  // u8
constexpr u32 SPB_SKIPPED_MATCH1 = 488;       // u32
constexpr u32 SPB_SKIPPED_MATCH2 = 492;       // u32
constexpr u32 SPB_SKIPPED_MATCH3 = 496;       // u32

constexpr u16 LATENCY_WARNING_CODE = 0xCBCB;

// The identification text and the version word derived from it.
constexpr char K_IDENT_TEXT[] = "Vyk1.G.003";
constexpr u32 K_VERSION_WORD = 0x01470003;
