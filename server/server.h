// peku_ms, the macro server: its process-wide state and the operations its
// parts call across files. Internal to the server.
#pragma once

#include <windows.h>
#include <winsock.h>

#include <cstdio>

#include "kobwce.h"
#include "peku/macro_server.h"

// ---- Threads (every thread the server starts) ----

using srv_thread_body = DWORD (*)(LPVOID);
// Sets the state word to SRV_THREAD_NEW, creates the thread and waits (10 ms
// steps, at most 2000 ms) while it is still new; the handle, 0 when the
// thread could not be created.
HANDLE srv_start_thread(srv_thread_body body, volatile LONG* state, LPVOID argument);
// Asks a running thread to stop and waits (at most 2000 ms) while it is
// stopping; closes and clears the handle.
void srv_stop_thread(HANDLE* handle, volatile LONG* state);
inline LONG srv_state(volatile LONG* state) { return InterlockedCompareExchange(state, 0, 0); }
inline void srv_set_state(volatile LONG* state, u32 value) {
    InterlockedExchange(state, static_cast<LONG>(value));
}
inline bool srv_running(volatile LONG* state) { return srv_state(state) == SRV_THREAD_RUNNING; }
// True when no thread of this place runs or is about to: it has ended, or it
// is new and was never made. A thread that was made and has not run yet (a
// busy host can hold it past srv_start_thread's 2000 ms) counts as running,
// so that a second one is not started beside it on the same client.
inline bool srv_thread_free(HANDLE handle, volatile LONG* state) {
    const LONG s = srv_state(state);
    return s == SRV_THREAD_ENDED || (s == SRV_THREAD_NEW && !handle);
}

// ---- The library and the kernel as the server reaches them ----

// The library exports the server calls. Tests replace entries with doubles
// for the parts of the library that are not built yet.
struct srv_library {
    decltype(&kob_init_lib) init_lib;
    decltype(&kob_connect_cpu) connect_cpu;
    decltype(&kob_clear_error) clear_error;
    decltype(&kob_get_slot) get_slot;
    decltype(&kob_reset_board) reset_board;
    decltype(&kob_activity_down) activity_down;
    decltype(&kob_deactivate_flash_file_system) fs_off;
    decltype(&kob_activate_flash_file_system) fs_on;
    decltype(&kob_load_mdd) load_mdd;
    decltype(&kob_get_task_number_prog) get_task_number_prog;
    decltype(&kob_transfer_and_install) transfer_and_install;
    decltype(&kob_open_channel) open_channel;
    decltype(&kob_close_channel) close_channel;
    decltype(&kob_read_channel_block) read_channel_block;
    decltype(&kob_write_channel_block) write_channel_block;
    decltype(&kob_read_current_lan) read_current_lan;
    decltype(&kob_write_current_lan) write_current_lan;
    decltype(&kob_read_current_wlan) read_current_wlan;
    decltype(&kob_write_current_wlan) write_current_wlan;
    decltype(&kob_get_hostname) get_hostname;
    decltype(&kob_set_hostname) set_hostname;
    decltype(&kob_get_timezone) get_timezone;
    decltype(&kob_set_timezone) set_timezone;
    decltype(&kob_get_ntp) get_ntp;
    decltype(&kob_set_ntp) set_ntp;
    decltype(&kob_get_time) get_time;
    decltype(&kob_set_time) set_time;
    decltype(&kob_get_os_version_ex) get_os_version_ex;
    decltype(&kob_get_windows_error) get_windows_error;
    // The kernel's macro entry: KernelLibIoControl(kernel, IOCTL_K_MACRO, ...).
    BOOL (*kernel_macro)(const u8* frame, u32 length, u8* reply, u32 capacity, u32* written);
    // DeviceIoControl on PKD1:.
    BOOL(*pkd_control)
    (DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned);
};
srv_library& srv_lib();

// ---- Process-wide state ----

// One open C stream that a client opened with SRV_FILE_OPEN.
struct srv_stream {
    u32 handle;  // 0: a free entry
    FILE* file;
};

struct srv_globals {
    HANDLE pkd;  // PKD1:, INVALID_HANDLE_VALUE until opened
    u32 kernel;  // the kernel handle read from PKD1:
    connection_record* conn0;
    connection_record* conn6;
    u8 info6[16];  // the type-6 connection's information record
    // Registry.
    bool tcpip, serial, poll_serial;
    u32 address;  // network byte order; INADDR_ANY when MakroServerAddress is missing
    bool remote_code;
    u16 board_guard;
    u32 stream_limit;
    // The SRQ thread.
    HANDLE srq_thread;
    volatile LONG srq_state;
    // The serial link's write operation, set while the link runs.
    u32 (*volatile serial_hook)(const u8* data, u32* length);
    // One lock for what the TCP client and the serial link share: the two
    // connections, the stream table and the NI park count.
    CRITICAL_SECTION lock;
    LONG park_count;
    srv_stream streams[SRV_STREAM_LIMIT];
    u32 next_stream_handle;
};
srv_globals& srv();

// Resets the process-wide state to its start values (the lock included).
void srv_init_state();

// ---- Start-up and the kernel ----

u32 srv_get_kernel_handle();
bool srv_check_kernel();
int srv_read_registry();
DWORD srv_srq_thread(LPVOID);
int srv_main(HINSTANCE instance, HINSTANCE previous, LPWSTR command_line, int show);

// The type-6 connection, made on demand; info (may be null) gets its 16-byte
// information record, all zero without the connection. The library's result.
error_code srv_connect6(u8* info = nullptr);
error_code srv_connect0();
// IOCTL_PKD_PARK_NI around a call: the NI runner is parked while any path
// holds a park.
void srv_park_ni();
void srv_resume_ni();

// ---- Settings jobs (one per macro channel) ----

struct settings_job {
    HANDLE event;  // auto-reset: a job is queued or the worker must stop
    u8 request[SRV_FRAME_CAPACITY];
    u8 reply[SRV_FRAME_CAPACITY];
    u32 request_length;
    u32 reply_length;
    volatile LONG state;         // SRV_JOB_*
    volatile LONG thread_state;  // SRV_THREAD_*
    // 2 while the channel and the worker both hold the record; the one that
    // lets go last frees it, so a worker still busy at a stop never writes
    // into freed memory.
    volatile LONG holders;
};

HANDLE srv_create_settings_worker(settings_job** job);
void srv_destroy_settings_worker(HANDLE thread, settings_job* job);
DWORD srv_settings_worker_thread(LPVOID job);

// ---- Dispatch ----

// frame is writable: the long commands that carry a name write its NUL
// into the frame.
int srv_dispatch_command(u8* frame, u32 length, u8* reply, u32* reply_length, settings_job* job);
void srv_post_reply_action(const u8* frame);
// Settings words (called by the dispatcher).
void srv_set_settings(const u8* frame, u32 length, u8* reply, u32* reply_length, settings_job* job);
void srv_get_result(const u8* frame, u32 length, u8* reply, u32* reply_length, settings_job* job);
void srv_get_settings(const u8* frame, u32 length, u8* reply, u32* reply_length);
void srv_read_lan(const u8* frame, u32 length, u8* reply, u32* reply_length);
void srv_write_lan(const u8* frame, u32 length, u8* reply, u32* reply_length, settings_job* job);

// Reply forms.
void srv_error_reply(u8* reply, u32* reply_length, u8 letter, error_code code);
void srv_short_reply(u8* reply, u32* reply_length, u8 letter, u8 total);

// The buffers one macro channel dispatches with: the frame copied for the
// aligned words, and the reply 2 bytes past a word boundary for 0xEE44.
struct srv_channel_buffers {
    alignas(4) u8 frame[SRV_FRAME_CAPACITY + 4];
    alignas(4) u8 reply[SRV_REPLY_CAPACITY + 4];
};
// Dispatches one received frame with the calling contract's alignment;
// returns the dispatcher's result, *reply points at the reply.
int srv_dispatch_aligned(srv_channel_buffers* b, u8* frame, u32 length, u8** reply,
                         u32* reply_length, settings_job* job);

// ---- Little-endian fields ----

inline u16 srv_get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 srv_get32(const u8* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
}
inline void srv_put16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
inline void srv_put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// ---- Sockets (time-outs in ms, -1 none) ----

// A socket place: exchanged with INVALID_SOCKET by srv_close_socket.
using srv_socket = volatile LONG;

bool srv_start_winsock();
SOCKET srv_open_listener(u32 address, u16 port);
SOCKET srv_accept_timed(SOCKET listener, u32* peer, int timeout_ms);
bool srv_socket_has_error(SOCKET s, int timeout_ms);
int srv_send_timed(SOCKET s, const u8* data, u32* length, int timeout_ms);
int srv_send_text(SOCKET s, const char* text);
int srv_recv_timed(SOCKET s, u8* buffer, u32* size, int timeout_ms);
void srv_close_socket(srv_socket* place);
inline SOCKET srv_sock(srv_socket* place) {
    return static_cast<SOCKET>(InterlockedCompareExchange(place, 0, 0));
}

// The frame clock of a TCP client: runs from the first byte of a frame
// until a frame is complete, also across a frame dropped on a stall.
struct srv_frame_clock {
    bool running;
    DWORD since;  // GetTickCount when it started
    u8 letter;    // the first byte of the frame begun last
};
// srv_recv_frame's result when the clock ran out (SRV_FRAME_TIMEOUT_MS):
// the client gets the time-out reply and is let go.
constexpr int SRV_RECV_LATE = 4;
// srv_send_reply's result when the client took the reply not within
// SRV_REPLY_SEND_TIMEOUT_MS: the client is let go.
constexpr int SRV_SEND_LATE = -2;

// Frames on a socket; clock may be null (no frame time-out).
int srv_recv_frame_on(SOCKET s, u8* buffer, u32* length, srv_frame_clock* clock);
int srv_send_reply_on(SOCKET s, const u8* data, u32 length);
// The same on the macro client's socket.
int srv_recv_frame(u8* buffer, u32* length, srv_frame_clock* clock);
int srv_send_reply(const u8* data, u32 length);

// ---- TCP service ----

struct srv_tcp_state {
    srv_socket listener[4];  // 1024, 1025, 1040, 1026
    srv_socket macro_client;
    volatile LONG macro_peer;  // IPv4 address in network order, 0 = none
    srv_socket srq_client;
    srv_socket debug_clients[SRV_DEBUG_CLIENT_SLOTS];
    HANDLE macro_thread;
    volatile LONG macro_state;
    HANDLE debug_thread;
    volatile LONG debug_state;
    CRITICAL_SECTION client_table_lock;
    CRITICAL_SECTION debug_thread_lock;
    bool locks_made;
};
srv_tcp_state& srv_tcp();

int srv_open_listeners();
void srv_close_listeners();
void srv_service_tcp();
DWORD srv_macro_client_thread(LPVOID);
DWORD srv_debug_text_thread(LPVOID);
int srv_add_debug_client(SOCKET s);
int srv_remove_debug_client(u32 slot, bool by_debug_thread);
error_code srv_signal_debug_stop();

// ---- Serial link ----

int srv_start_serial_link();
void srv_stop_serial_link();
void srv_assemble_serial_frame();
