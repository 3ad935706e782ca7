// The host driver's device interface (PKD1:): its I/O-control codes and the
// records they carry, shared by the host driver, the library, the macro
// server and the tools.
#pragma once

#include "peku/record.h"
#include "peku/types.h"

// Device prefix and index of the host driver's stream device, and its file.
constexpr char16_t PKD_PREFIX[] = u"PKD";
constexpr u32 PKD_INDEX = 1;
constexpr char16_t PKD_DEVICE_NAME[] = u"PKD1:";
constexpr char16_t PKD_DRIVER_FILE[] = u"\\windows\\pekuist.dll";
// The kernel the host driver loads into the interrupt chain.
constexpr char16_t PKD_KERNEL_FILE[] = u"\\Windows\\pekuiisr.dll";
constexpr char16_t PKD_KERNEL_ENTRY[] = u"ISRHandler";

// I/O-control codes of PKD1:, called with DeviceIoControl.
constexpr u32 IOCTL_PKD_LOAD_HANDLER = 268;
constexpr u32 IOCTL_PKD_GET_KERNEL = 269;
constexpr u32 IOCTL_PKD_WAIT_SRQ = 270;
constexpr u32 IOCTL_PKD_RELEASE_SRQ = 271;
constexpr u32 IOCTL_PKD_READ_CONSOLE = 272;
constexpr u32 IOCTL_PKD_WAKE_CONSOLE = 273;
constexpr u32 IOCTL_PKD_READ_PROFILE = 274;
constexpr u32 IOCTL_PKD_PROFILE_BUFFER = 275;
constexpr u32 IOCTL_PKD_PARK_NI = 276;
constexpr u32 IOCTL_PKD_FLASH_OPTION = 277;
constexpr u32 IOCTL_PKD_LOAD_SHARED = 0x9C422948;

// Input of IOCTL_PKD_LOAD_HANDLER and IOCTL_PKD_LOAD_SHARED.
constexpr u32 PKD_LOAD_PATH_CHARS = 256;
struct PEKU_RECORD pkd_load_request {
    u16 key_a;
    u16 key_b;
    char16_t path[PKD_LOAD_PATH_CHARS];
};
PEKU_CHECK_SIZE(pkd_load_request, 516);
PEKU_CHECK_OFFSET(pkd_load_request, path, 4);

// Input of IOCTL_PKD_READ_CONSOLE.
struct PEKU_RECORD pkd_console_request {
    u32 buffer;    // address of the caller's text buffer
    u32 capacity;  // capacity in, count written out
    u32 wait;      // non-zero: wait for text first
};
PEKU_CHECK_SIZE(pkd_console_request, 12);
PEKU_CHECK_OFFSET(pkd_console_request, capacity, 4);
PEKU_CHECK_OFFSET(pkd_console_request, wait, 8);

// Input of IOCTL_PKD_READ_PROFILE.
struct PEKU_RECORD pkd_profile_request {
    u32 timeout_ms;
    u32 capacity;  // records in, records copied out
    u32 buffer;    // address of the record buffer
};
PEKU_CHECK_SIZE(pkd_profile_request, 12);
PEKU_CHECK_OFFSET(pkd_profile_request, capacity, 4);
PEKU_CHECK_OFFSET(pkd_profile_request, buffer, 8);

// A service request as waiting threads receive it: class (the kernel's SRQ
// channel) in bits 16-23, word in bits 0-15; 0 = the wait was released.
using srq_value = u32;
constexpr u32 srq_class_of(srq_value v) { return (v >> 16) & 0xFF; }
constexpr u16 srq_word_of(srq_value v) { return static_cast<u16>(v & 0xFFFF); }
constexpr srq_value make_srq_value(u32 srq_class, u16 word) {
    return ((srq_class & 0xFF) << 16) | word;
}

// Answers of IOCTL_PKD_PROFILE_BUFFER.
constexpr u32 PKD_PROFILE_STARTED = 0x80000000u;  // ORed with the trace cost
constexpr u32 PKD_PROFILE_PAGES = 8;
