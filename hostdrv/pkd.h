// The host driver's inside: its state, shared by the stream entries, the
// threads and the services behind the PKD1: I/O-control codes.
#pragma once

#include <pkfuncs.h>
#include <windows.h>

#include <cstring>

#include "board/image.h"
#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/record.h"
#include "peku/types.h"

// The record every open of PKD1: shares: a size tag, the open count and 16
// zero bytes.
constexpr u32 PKD_CONTEXT_TAG = 24;
struct device_context {
    u32 tag;
    LONG open_count;
    u8 reserved[16];
};
static_assert(sizeof(device_context) == 24 && alignof(device_context) == 4);

// Registry configuration and its defaults.
constexpr u32 PKD_DEFAULT_RAM_PAGES = 200;
constexpr u32 PKD_DEFAULT_STACK_PAGES = 32;
constexpr u32 PKD_DEFAULT_NI_PRIORITY = 251;
constexpr u32 PKD_MAILBOX_PAGES = 6;
constexpr int PKD_THREAD_PRIORITY = 2;
constexpr u32 PKD_SYSINTR = board::SYSINTR_HOST;

// One loaded interrupt-chain library (the loading services fill it).
struct pkd_handler_entry {
    u32 key;
    u32 instance;
    u32 flags;
};
constexpr u32 PKD_HANDLER_ENTRIES = 512;

// NI runner flag word.
constexpr LONG NI_STARTED = 1;
constexpr LONG NI_PARKED = 2;
constexpr LONG NI_NO_WORK = 4;
constexpr LONG NI_PARK_ASKED = 8;

// One thread waiting for service requests.
struct srq_client {
    u32 ring[256];
    LONG read;
    LONG write;
    HANDLE semaphore;
    u32 mask;  // 0 = every class
    u32 owner;
    u32 released;
    srq_client* next;
};
PEKU_CHECK_SIZE(srq_client, 1052);

constexpr u32 PKD_CONSOLE_RING = 8192;
constexpr u32 PKD_CONSOLE_MASK = PKD_CONSOLE_RING - 1;
constexpr u32 PKD_CONSOLE_BATCH = 2048;

struct console_ring {
    u8 data[PKD_CONSOLE_RING];
    u32 read;
    u32 write;
    u32 after_cr;  // the last character handed out was a CR (or an inserted one)
};

// The driver's initialisation: claimed by compare-exchange before anything
// shared is touched, given back when it fails.
constexpr LONG PKD_INIT_FREE = 0, PKD_INIT_RUNNING = 1, PKD_INIT_DONE = 2;

struct pkd_state {
    HMODULE module;
    volatile LONG init_state;  // PKD_INIT_FREE, PKD_INIT_RUNNING or PKD_INIT_DONE
    HANDLE kernel;             // the kernel's interrupt-chain handle
    u32 host_mailbox;          // this process's address of the host mailbox; 0 = unknown
    u32 ni_exec_priority;
    u32 ni_idle_priority;

    HANDLE host_request_event;
    HANDLE ni_park_event;
    HANDLE console_text_event;  // the console ring has text
    HANDLE console_event;       // the kernel has text
    HANDLE profile_event;

    HANDLE ni_thread;
    volatile LONG ni_flags;
    volatile LONG ni_thread_id;

    bool locks_ready;
    CRITICAL_SECTION srq_lock;
    CRITICAL_SECTION console_lock;
    srq_client* srq_active;
    srq_client* srq_free;
    console_ring console;

    trace_buffer_header* profile;  // kernel address of the profile ring, 0 = none
    u32 profile_process;           // this process's address of it

    pkd_handler_entry handler_table[PKD_HANDLER_ENTRIES];
};
extern pkd_state g_pkd;

// Words in callers' buffers, which need not be aligned.
inline void pkd_put32(u8* out, u32 v) { std::memcpy(out, &v, 4); }
inline u32 pkd_get32(const u8* in) {
    u32 v;
    std::memcpy(&v, in, 4);
    return v;
}
// A refused call: FALSE with the error for GetLastError.
inline BOOL pkd_refuse(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Registry.
u32 pkd_reg_dword_default(HKEY key, const WCHAR* name, u32 default_value);

// Kernel calls on the kernel handle.
BOOL pkd_kernel_call(u32 code, void* in, u32 in_size, void* out, u32 out_size, DWORD* returned);

// Threads (created by PKD_Init).
DWORD pkd_interrupt_thread(LPVOID bind_report);
DWORD pkd_ni_runner_thread(LPVOID);
DWORD pkd_console_thread(LPVOID);
DWORD pkd_host_service_thread(LPVOID);
// What the interrupt thread reports after binding its system interrupt.
struct pkd_bind_report {
    HANDLE done;  // set once bound is valid
    BOOL bound;
};

// NI runner parking.
void pkd_park_ni_runner(LONG bit);
void pkd_resume_ni_runner(LONG bit);

// Service requests.
srq_client* pkd_find_srq_client(u32 thread_id, bool create);
void pkd_free_srq_client(srq_client* client);
void pkd_push_srq_value(srq_client* client, srq_value value, u32 class_bit);
void pkd_deliver_srq(srq_value value);
BOOL pkd_wait_srq(const u8* in, u32 in_size, u8* out, u32 out_size, DWORD* returned);
BOOL pkd_release_srq(const u8* in, u32 in_size, u8* out, u32 out_size, DWORD* returned);

// Console text.
void pkd_console_append(const u8* text, u32 count);
BOOL pkd_read_console(const u8* in, u32 in_size);

// Profile records.
u32 pkd_profile_buffer(u32 selection);
BOOL pkd_read_profile(const u8* in, u32 in_size);

// The cause word's fan-out, one poll's worth.
void pkd_dispatch_cause(u32 cause);

// The stream entries.
CE_API_BEGIN
DWORD PKD_Init(DWORD context);
BOOL PKD_Deinit(DWORD context);
DWORD PKD_Open(DWORD context, DWORD access, DWORD share);
BOOL PKD_Close(DWORD open_context);
DWORD PKD_Read(DWORD open_context, LPVOID buffer, DWORD count);
DWORD PKD_Write(DWORD open_context, LPCVOID buffer, DWORD count);
DWORD PKD_Seek(DWORD open_context, LONG distance, DWORD method);
void PKD_PowerDown(DWORD context);
void PKD_PowerUp(DWORD context);
BOOL PKD_IOControl(DWORD open_context, DWORD code, PBYTE in, DWORD in_size, PBYTE out,
                   DWORD out_size, PDWORD returned);
CE_API_END
