// The host driver's inside: its state, shared by the stream entries, the
// threads and the services behind the PKD1: I/O-control codes.
#pragma once

#include <pkfuncs.h>
#include <windows.h>

#include <cstring>

#include "board/image.h"
#include "peku/hostdrv.h"
#include "peku/error_code.h"
#include "peku/kernel.h"
#include "peku/module_types.h"
#include "peku/record.h"
#include "peku/task.h"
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

// One loaded interrupt-chain library: key-b is the program number of a task
// library or the MDD key of a driver (0 marks a free entry), key-a the task
// number of a task library or 0x200 + the slot address of a driver, instance
// the LoadIntChainHandler handle. Only a load that succeeded is stored.
struct pkd_handler_entry {
    u32 key_b;
    u32 key_a;
    u32 instance;
};
static_assert(sizeof(pkd_handler_entry) == 12);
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
    // 1 while the runner, parked bit set but not suspended, waits a moment
    // for the next frame's park before it steps again: a resume then has
    // nothing to wake.
    volatile LONG ni_lingering;

    bool locks_ready;
    CRITICAL_SECTION srq_lock;
    CRITICAL_SECTION console_lock;
    // Guards the handler table's lookup, load and store as one step.
    CRITICAL_SECTION handler_lock;
    srq_client* srq_active;
    srq_client* srq_free;
    console_ring console;

    trace_buffer_header* profile;  // kernel address of the profile ring, 0 = none
    u32 profile_process;           // this process's address of it

    pkd_handler_entry handler_table[PKD_HANDLER_ENTRIES];
    // Per entry, a hash of the loaded file's name (its last path component,
    // case folded): an instance is shared by key-b only with a load of the
    // same file, since two rows (A15 and B15) share one MDD key.
    u32 handler_file[PKD_HANDLER_ENTRIES];
};
extern pkd_state g_pkd;

// Words in callers' buffers and frames, which need not be aligned.
inline void pkd_put16(u8* out, u16 v) { std::memcpy(out, &v, 2); }
inline u16 pkd_get16(const u8* in) {
    u16 v;
    std::memcpy(&v, in, 2);
    return v;
}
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

// ---- Loading drivers and task libraries ----

// What a load of the handler table did besides answering.
struct pkd_load_result {
    u32 instance;  // 0: none (the file was not found)
    bool loaded;   // this call loaded the file and took a new entry
};
// IOCTL_PKD_LOAD_HANDLER: an entry with the request's key-a and key-b gives
// its instance; otherwise the file is loaded (then once more with a leading
// backslash) into the first free entry. A missing file answers TRUE with
// instance 0 and stores nothing; a full table or a file that does not load
// answers FALSE.
BOOL pkd_load_handler(const pkd_load_request* request, u32* instance);
BOOL pkd_load_handler_ex(const pkd_load_request* request, pkd_load_result* result);
// IOCTL_PKD_LOAD_SHARED: an entry with the request's key-a gives its
// instance; else an instance of the same key-b loaded for another slot is
// shared in a new entry; else the file is loaded. FALSE when nothing fits.
BOOL pkd_load_shared_handler(const pkd_load_request* request, u32* instance);
// Whether the table holds a library loaded under key-a and key-b.
bool pkd_handler_loaded(u16 key_a, u16 key_b);
// Frees the entry that holds instance and key-a (a failed install) and drops
// the load.
void pkd_forget_handler(u32 key_a, u32 instance);

// The kernel road's row for the key (and, for 0x8015, the variant).
const module_type_entry* pkd_find_module_type(u16 key, u16 variant);
// The one-byte slot address of a bus slot, format 0.
constexpr u16 pkd_slot_address(u16 bus, u16 slot) {
    return static_cast<u16>(((bus << 4) & 0xFF) | ((bus + slot) & 0x0F));
}
error_code pkd_load_slot_mdd(u16 bus, u16 slot, u16 par30, u16 key);
error_code pkd_install_from_record(const task_install_record* record, u16* task);

// ---- The host driver's macro client ----

// Reply area of a macro sent through IOCTL_K_MACRO.
constexpr u32 PKD_MACRO_REPLY = 10240;
error_code pkd_send_macro(const u8* frame, u32 length, u32 capacity, u32* copied, void* data);
error_code pkd_read_module_bytes(u16 slot_address, u32 offset, u16 count, void* out);
error_code pkd_read_module_word(u16 slot_address, u8 reg, u16* out);
error_code pkd_read_par_uchar(u16 task, u16 offset, u8* out);
error_code pkd_write_par_ushort(u16 task, u16 offset, u16 value);
error_code pkd_call_proc(u16 task, u16 index);
error_code pkd_find_task_by_prog(u16 occurrence, u16 program, u16* count, u16* task);
error_code pkd_read_flash(u32 offset, u16 count, void* out);
error_code pkd_flash_lock(u8 block, bool lock);
error_code pkd_erase_flash(u32 start, u32 end);
error_code pkd_write_flash(u32 offset, u16 count, const void* data);

// ---- The flash option ----

BOOL pkd_flash_option_ioctl(const u8* in, u32 in_size, u8* out, u32 out_size, DWORD* returned);
error_code pkd_get_flash_option(u32* version, u16* option);
error_code pkd_set_flash_option(u16 option, u16* progress);
struct flash_header;
// The boot record's format upgrade before a rewrite (upgrade_flash_header).
void pkd_prepare_param_record(flash_header* record);

// ---- The host service ----

struct host_mailbox;
// Executes the request in the mailbox (state HSB_TAKEN) and writes the
// reply frame and its length.
void pkd_serve_host_request(host_mailbox* mb);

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
