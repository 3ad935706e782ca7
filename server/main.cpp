// The server's start-up: the kernel check, the registry, the channels, the
// service loop and the service-request thread; the thread start and stop
// protocol; the process-wide state and the library calls it goes through.
#include <pkfuncs.h>

#include <cstring>

#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/server_address.h"
#include "peku/wtext.h"
#include "server.h"

namespace {

// Holds the shared state and brings the server up: srv_main sets the state, checks the kernel
// through the host driver, reads the registry, starts the serial link, the TCP listeners or both,
// and then loops, serving TCP and keeping the service-request thread alive. The lock in g_srv
// guards the two cached connections and the park count, so srv_init_state must run first. Threads
// and those who start or stop them talk through a state word that moves from NEW to RUNNING,
// STOPPING and ENDED.
srv_globals g_srv;

// Needs the handle that srv_get_kernel_handle stores. *written is set on failure too, and stays 0
// when the call reports no count, which forward_to_kernel relies on.
BOOL kernel_macro(const u8* frame, u32 length, u8* reply, u32 capacity, u32* written) {
    DWORD got = 0;
    BOOL ok =
        KernelLibIoControl(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(g_srv.kernel)),
                           IOCTL_K_MACRO, const_cast<u8*>(frame), length, reply, capacity, &got);
    *written = got;
    return ok;
}

// DeviceIoControl needs a place for the byte count when no OVERLAPPED is given, so a null returned
// is replaced by a local.
BOOL pkd_control(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned) {
    DWORD dummy = 0;
    return DeviceIoControl(g_srv.pkd, code, in, in_size, out, out_size,
                           returned ? returned : &dummy, nullptr);
}

// Filled by position: each entry must stand at the place of its field in srv_library.
srv_library g_lib = {
    kob_init_lib,
    kob_connect_cpu,
    kob_clear_error,
    kob_get_slot,
    kob_reset_board,
    kob_activity_down,
    kob_deactivate_flash_file_system,
    kob_activate_flash_file_system,
    kob_load_mdd,
    kob_get_task_number_prog,
    kob_transfer_and_install,
    kob_open_channel,
    kob_close_channel,
    kob_read_channel_block,
    kob_write_channel_block,
    kob_read_current_lan,
    kob_write_current_lan,
    kob_read_current_wlan,
    kob_write_current_wlan,
    kob_get_hostname,
    kob_set_hostname,
    kob_get_timezone,
    kob_set_timezone,
    kob_get_ntp,
    kob_set_ntp,
    kob_get_time,
    kob_set_time,
    kob_get_os_version_ex,
    kob_get_windows_error,
    kernel_macro,
    pkd_control,
};

// A DWORD value counts as set only when it is read, of type DWORD, 4 bytes
// long and not 0.
bool reg_flag(HKEY key, const char16_t* name) {
    // size goes in as the room in value and comes back as the stored length, which is why it is
    // compared afterwards.
    DWORD value = 0, type = 0, size = sizeof value;
    return RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
               ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof value && value != 0;
}

// A DWORD value, or fallback when it is missing or of another form.
u32 reg_dword(HKEY key, const char16_t* name, u32 fallback) {
    // A stored 0 comes back as 0 and not as fallback: a 0 can turn remote code off, while a
    // missing value leaves it on.
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) ==
            ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value)
        return value;
    return fallback;
}

// Takes leading spaces, one optional sign and the digits up to the first other character: " -12x"
// gives -12, and text without digits gives 0.
long wide_to_long(const wchar16* text) {
    long v = 0;
    bool negative = false;
    while (*text == u' ') ++text;
    if (*text == u'-' || *text == u'+') negative = *text++ == u'-';
    while (*text >= u'0' && *text <= u'9') v = v * 10 + (*text++ - u'0');
    return negative ? -v : v;
}

}  // namespace

// Returns the object itself, so a reference bound to it during static initialisation, as in the
// dispatcher, stays valid.
srv_globals& srv() { return g_srv; }
srv_library& srv_lib() { return g_lib; }

void srv_init_state() {
    static bool lock_made = false;
    // A further call resets the values but must not initialise a critical section that already
    // exists.
    if (!lock_made) {
        InitializeCriticalSection(&g_srv.lock);
        lock_made = true;
    }
    g_srv.pkd = INVALID_HANDLE_VALUE;
    g_srv.kernel = 0;
    g_srv.conn0 = g_srv.conn6 = nullptr;
    g_srv.tcpip = g_srv.serial = g_srv.poll_serial = false;
    g_srv.address = htonl(INADDR_ANY);
    g_srv.remote_code = true;
    g_srv.board_guard = SRV_BOARD_GUARD;
    g_srv.stream_limit = SRV_STREAM_LIMIT;
    g_srv.srq_thread = nullptr;
    g_srv.srq_state = SRV_THREAD_NEW;
    g_srv.serial_hook = nullptr;
    g_srv.park_count = 0;
    std::memset(g_srv.streams, 0, sizeof g_srv.streams);
    g_srv.next_stream_handle = 0;
}

// ---- Threads ----

HANDLE srv_start_thread(srv_thread_body body, volatile LONG* state, LPVOID argument) {
    // Set before the thread exists; done later, it could overwrite the RUNNING that the new thread
    // has already written.
    srv_set_state(state, SRV_THREAD_NEW);
    HANDLE h = CreateThread(nullptr, 0, body, argument, 0, nullptr);
    if (!h) return nullptr;
    // Waits for the thread to report itself, at most 200 steps of 10 ms. The handle is returned
    // even when the time runs out, so it does not prove that the body has begun.
    for (int waited = 0; srv_state(state) == SRV_THREAD_NEW && waited < 2000; waited += 10)
        Sleep(10);
    return h;
}

void srv_stop_thread(HANDLE* handle, volatile LONG* state) {
    if (!*handle) return;
    LONG s = srv_state(state);
    // Only a running thread is asked to stop. One that is already stopping is just waited for, and
    // in any other state the handle is closed at once.
    if (s == SRV_THREAD_RUNNING) {
        srv_set_state(state, SRV_THREAD_STOPPING);
    } else if (s != SRV_THREAD_STOPPING) {
        CloseHandle(*handle);
        *handle = nullptr;
        return;
    }
    // The thread answers by setting ENDED. After about 2 s the handle is closed regardless, which
    // does not itself end the thread.
    for (int waited = 0; srv_state(state) == SRV_THREAD_STOPPING && waited < 2000; waited += 10)
        Sleep(10);
    CloseHandle(*handle);
    *handle = nullptr;
}

// ---- Connections and the NI runner ----

error_code srv_connect6(u8* info) {
    // The lock spans the test and the connect, so two threads cannot both open a connection.
    EnterCriticalSection(&g_srv.lock);
    error_code r = ERR_OK;
    // A failed attempt stores nothing, so the next call tries again. Once connected, the function
    // returns ERR_OK without a library call.
    if (!g_srv.conn6) {
        connection_record* h = nullptr;
        u8 record[16] = {};
        r = static_cast<error_code>(g_lib.connect_cpu(6, 0xFFFF, 0, record, &h));
        if (r == ERR_OK) {
            g_srv.conn6 = h;
            std::memcpy(g_srv.info6, record, sizeof record);
        }
    }
    // info needs room for sizeof g_srv.info6 bytes. It gets the record kept from the first
    // connect, or zeros when there is no connection.
    if (info) {
        if (g_srv.conn6)
            std::memcpy(info, g_srv.info6, sizeof g_srv.info6);
        else
            std::memset(info, 0, sizeof g_srv.info6);
    }
    LeaveCriticalSection(&g_srv.lock);
    return r;
}

error_code srv_connect0() {
    EnterCriticalSection(&g_srv.lock);
    error_code r = ERR_OK;
    if (!g_srv.conn0) {
        connection_record* h = nullptr;
        r = static_cast<error_code>(g_lib.connect_cpu(0, 0xFFFF, 0, nullptr, &h));
        if (r == ERR_OK) g_srv.conn0 = h;
    }
    LeaveCriticalSection(&g_srv.lock);
    return r;
}

// The host driver keeps one park flag; the count lets the TCP client and
// the serial link each park around their own call, and the runner resumes
// only when neither holds a park.
void srv_park_ni() {
    EnterCriticalSection(&g_srv.lock);
    // With two callers the count goes 0, 1, 2 and back: only the step from 0 to 1 sends the park,
    // and only the step from 1 to 0 the resume. Sending under the lock keeps the driver's flag in
    // step with the count.
    if (g_srv.park_count++ == 0) {
        u32 on = 1;
        g_lib.pkd_control(IOCTL_PKD_PARK_NI, &on, sizeof on, nullptr, 0, nullptr);
    }
    LeaveCriticalSection(&g_srv.lock);
}

void srv_resume_ni() {
    EnterCriticalSection(&g_srv.lock);
    // The test for a positive count makes a resume without a park do nothing instead of wrapping
    // or going negative.
    if (g_srv.park_count > 0 && --g_srv.park_count == 0) {
        u32 off = 0;
        g_lib.pkd_control(IOCTL_PKD_PARK_NI, &off, sizeof off, nullptr, 0, nullptr);
    }
    LeaveCriticalSection(&g_srv.lock);
}

// ---- Kernel ----

u32 srv_get_kernel_handle() {
    if (g_srv.pkd == INVALID_HANDLE_VALUE || !g_srv.pkd) {
        g_srv.pkd =
            CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (!g_srv.pkd) g_srv.pkd = INVALID_HANDLE_VALUE;
        if (g_srv.pkd == INVALID_HANDLE_VALUE) return 0xFFFFFFFF;
    }
    u32 handle = 0;
    DWORD got = 0;
    // Reading the device yields the kernel handle as 4 bytes. After a failed or short read the
    // device is closed and marked as not open, so that the next call opens it afresh.
    if (!ReadFile(g_srv.pkd, &handle, sizeof handle, &got, nullptr) || got != sizeof handle) {
        CloseHandle(g_srv.pkd);
        g_srv.pkd = INVALID_HANDLE_VALUE;
        return 0xFFFFFFFF;
    }
    g_srv.kernel = handle;
    return handle;
}

bool srv_check_kernel() {
    u32 k = srv_get_kernel_handle();
    if (k == 0xFFFFFFFF) return false;
    kernel_identity_record id{};
    DWORD got = 0;
    if (!KernelLibIoControl(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(k)), IOCTL_K_IDENTIFY,
                            nullptr, 0, &id, sizeof id, &got))
        return false;
    // A kernel that answers but reports an init_count of 0 does not pass the check, and srv_main
    // then exits.
    return id.init_count != 0;
}

int srv_read_registry() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SRV_REG_KEY, 0, 0, &key) != ERROR_SUCCESS) return 0;
    g_srv.tcpip = reg_flag(key, SRV_REG_TCPIP);
    g_srv.serial = reg_flag(key, SRV_REG_SERIAL);
    g_srv.poll_serial = reg_flag(key, SRV_REG_POLL_SERIAL);
    bool makro = reg_flag(key, SRV_REG_MAKRO_SERVER);
    bool address_ok = true;
    // The address is read only when the server is enabled; otherwise address_ok stays true and
    // makro alone decides the result.
    if (makro) address_ok = peku::read_server_address(key, &g_srv.address);
    g_srv.remote_code = reg_dword(key, SRV_REG_REMOTE_CODE, 1) != 0;
    // Cut to 16 bits to match the guard word in the frame: a stored 0x12345 becomes 0x2345.
    g_srv.board_guard = static_cast<u16>(reg_dword(key, SRV_REG_BOARD_GUARD, SRV_BOARD_GUARD));
    RegCloseKey(key);
    // Starting needs the enabling flag, a readable address and at least one channel. With both
    // channel flags off the result is 0, even if the rest is in order.
    return makro && address_ok && (g_srv.tcpip || g_srv.serial) ? 1 : 0;
}

// ---- Service requests ----

DWORD srv_srq_thread(LPVOID) {
    srv_set_state(&g_srv.srq_state, SRV_THREAD_RUNNING);
    DWORD result = 0;
    while (srv_running(&g_srv.srq_state)) {
        u32 mask = SRV_SRQ_MASK, value = 0;
        DWORD got = 0;
        if (!g_lib.pkd_control(IOCTL_PKD_WAIT_SRQ, &mask, sizeof mask, &value, sizeof value,
                               &got)) {
            result = GetLastError();
            // Ends the thread, not the server: the loop in srv_main finds it ended and starts a
            // new one.
            break;
        }
        // A stop may have been requested while the call was under way; the value it brought is
        // then dropped.
        if (!srv_running(&g_srv.srq_state)) break;
        const u32 cls = srq_class_of(value);
        u8 word[2];
        srv_put16(word, srq_word_of(value));
        if (cls == SRQ_CLASS_TCP && g_srv.tcpip) {
            // Without a connected client the word is dropped. A failed send closes the socket.
            SOCKET s = srv_sock(&srv_tcp().srq_client);
            if (s != INVALID_SOCKET &&
                send(s, reinterpret_cast<const char*>(word), sizeof word, 0) == SOCKET_ERROR)
                srv_close_socket(&srv_tcp().srq_client);
        } else if (cls == SRQ_CLASS_SERIAL && g_srv.serial) {
            // The thread goes on after a serial delivery: ending it here would
            // also close the SRQ client of the TCP side.
            if (auto hook = g_srv.serial_hook) {
                // The hook takes the length by pointer and writes back how much it sent, so it
                // needs a variable of its own.
                u32 length = sizeof word;
                hook(word, &length);
            }
        }
    }
    if (g_srv.tcpip) srv_close_socket(&srv_tcp().srq_client);
    // Set last, so that the client socket is closed before anyone sees the thread as ended and
    // starts the next one.
    srv_set_state(&g_srv.srq_state, SRV_THREAD_ENDED);
    return result;
}

// ---- The program ----

int srv_main(HINSTANCE, HINSTANCE, LPWSTR command_line, int) {
    srv_init_state();
    // Windows CE passes a program launched at boot its launch number, and SignalStarted reports it
    // so that dependent programs can start. This comes before the checks, so a server that exits
    // below has still reported.
    if (command_line && *command_line)
        SignalStarted(static_cast<DWORD>(wide_to_long(command_line)));
    g_lib.init_lib();
    if (!srv_check_kernel()) return 1;
    // Not fatal: srv_connect0 tries again when it is next called. The error is cleared so that it
    // does not block the next library call.
    if (srv_connect0() != ERR_OK) g_lib.clear_error();
    if (!srv_read_registry()) return 1;
    // With both channels wanted, the results are ignored and the server runs on with whichever
    // came up. With a single one, its failure ends the program.
    if (g_srv.serial && g_srv.tcpip) {
        srv_start_serial_link();
        srv_open_listeners();
    } else if (g_srv.serial) {
        if (!srv_start_serial_link()) return 1;
    } else if (!srv_open_listeners()) {
        return 1;
    }
    for (;;) {
        if (g_srv.tcpip) {
            Sleep(0);
            srv_service_tcp();
        }
        // True on the first pass, when there is no thread yet, and again after the thread has
        // ended. The old handle is closed before srv_start_thread replaces it; if the start fails,
        // the next pass tries again.
        if (srv_thread_free(g_srv.srq_thread, &g_srv.srq_state)) {
            if (g_srv.srq_thread) CloseHandle(g_srv.srq_thread);
            g_srv.srq_thread = srv_start_thread(srv_srq_thread, &g_srv.srq_state, nullptr);
            if (g_srv.srq_thread) SetThreadPriority(g_srv.srq_thread, 2);  // above normal
        }
        Sleep(10);
    }
}
