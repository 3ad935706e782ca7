// The library's spine: the entry point's process and thread notifications,
// the per-process globals, the per-thread pending error, the handle check,
// the board list, and the connections to the CPU module.
#include <cstdio>
#include <cstring>

#include "kobwce.h"
#include "library.h"
#include "peku/eeprom_layout.h"
#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "peku/slot_address.h"
#include "settings_bridge.h"

namespace {

// pending_slot starts as TLS_OUT_OF_INDEXES, the value that thread attach, process detach and the
// slot lookup test for before they touch thread storage. driver_open starts at 0, so the exports
// that check it refuse until process attach has mapped the windows.
lib_globals g_lib = {nullptr, TLS_OUT_OF_INDEXES, 0, 0, 0, {0, 0}, 0};

// Major number in the top byte, a letter in the next, the build in the low 16 bits: 0x01, 0x47
// ('G') and 0x0003, which kob_get_version_string prints as "1.G.003".
constexpr u32 LIB_VERSION = 0x01470003;  // 1.G.003
// Year in the high half, then month, then day: 0x07DF is 2015, 0x06 is June and 0x12 is 18,
// printed as "18.06.2015".
constexpr u32 LIB_DATE = 0x07DF0612;     // 18 June 2015

// kob_scan_boards has no case for this kind, so the CPU board is listed with 255, 255.
constexpr u32 BOARD_KIND_CPU = 1;

constexpr u16 EEPROM_TYPE_OFFSET = offsetof(eeprom_main_header, module_type);
constexpr u16 PROBE_SLOT = 7, PROBE_LAYER = 1;
// Taken off the kernel's frame limits: a frame of 256 bytes leaves 240 for data, provided the
// transport's area holds 256.
constexpr u32 FRAME_HEAD_RESERVE = 16;
constexpr u32 INT_BLOCK_LIMIT = 1000;

// Gives the calling thread its pending-error word. lib_alloc returns zeroed memory, so the word
// starts without an error. The cache entry carries the current generation, which sets it apart
// from a word cached under an earlier one.
bool give_thread_word() {
    u16* w = static_cast<u16*>(lib_alloc(sizeof(u16)));
    if (!w) return false;
    TlsSetValue(g_lib.pending_slot, w);
    lib_thread_word_cache = {w, lib_word_generation};
    return true;
}

// Undoes give_thread_word. The word is fetched before the cache is emptied, and both cache and
// slot are emptied before the memory is freed, so neither is left pointing at released heap.
void take_thread_word() {
    u16* w = lib_thread_word();
    lib_thread_word_cache = {nullptr, 0};
    if (!w) return;
    TlsSetValue(g_lib.pending_slot, nullptr);
    lib_free(w);
}

// Expects the connections to be gone already, as it releases only what the board itself owns.
// Windows after a failed mapping are still zero, so lib_unmap is called with 0 for them. The magic
// is wiped before the memory goes back to the heap.
void free_board(board_record* board) {
    for (u32& w : board->window) {
        lib_unmap(w);
        w = 0;
    }
    lib_free(reinterpret_cast<void*>(static_cast<uintptr_t>(board->config_scan_table)));
    DeleteCriticalSection(&board->transfer_lock);
    board->magic = 0;
    lib_free(board);
}

// The board number and its alias lead to the same record; every other number gives null, which
// kob_connect_cpu turns into ERR_NO_BOARD.
board_record* connect_board(u16 number) {
    return number == LIB_BOARD_NUMBER || number == LIB_BOARD_ALIAS
               ? lib_find_board(LIB_BOARD_NUMBER)
               : nullptr;
}

// Walks the links rather than the records, so an empty list and the end of a long one are the same
// case: the null link found is overwritten.
void append_connection(board_record* board, connection_record* c) {
    connection_record** at = &board->first_connection;
    while (*at) at = &(*at)->next;
    *at = c;
    c->next = nullptr;
}

// Finds the board's record for a bus address or makes one with the fields
// common to both connect calls; null when the heap fails (stored).
connection_record* take_connection(board_record* board, u16 bus_address, bool* made) {
    *made = false;
    // With made left false the caller skips its set-up and only raises the reference count, so
    // connections to one bus address share one record.
    if (connection_record* c = lib_find_connection(board, bus_address)) return c;
    // The memory is zeroed, so reference_count starts at 0 and the caller's increment makes it 1.
    // The record is not in the board's list yet; the caller appends it.
    auto* c = static_cast<connection_record*>(lib_alloc(sizeof(connection_record)));
    if (!c) {
        lib_set_pending_error(ERR_NO_MEMORY);
        return nullptr;
    }
    c->board = board;
    InitializeCriticalSection(&c->mdd_lock);
    c->service_callback = lib_identity_callback;
    c->magic = LIB_MAGIC;
    c->bus_address = bus_address;
    *made = true;
    return c;
}

// A kernel connection takes its limits from the kernel's largest frames,
// less the head reserve and never beyond the transport's areas; only a
// connection without kernel to the board's own bus address 0 has none.
error_code get_max_blocksize(connection_record* c, u32* send, u32* reply) {
    // link_kind must be set before this function is called for a kernel connection; otherwise bus
    // address 0 would get 0xFFFF here instead of the kernel's limits.
    if (c->bus_address == 0 && c->link_kind != LINK_KERNEL) {
        *send = 0xFFFF;
        *reply = 0xFFFF;
        return ERR_OK;
    }
    // One read brings both limits: 0x02000100 means 256 to send and 512 to receive, which become
    // 240 and 496 if the transport's area is at least 512.
    u32 limits = 0;
    error_code r = static_cast<error_code>(
        kob_read_par_ulong(c, 0, SPB_FRAME_LIMIT, &limits));  // send limit, reply limit at +2
    // The outputs are untouched on failure, so a connection keeps the limits it had, such as the
    // 256 set by kob_connect_cpu.
    if (r != ERR_OK) return r;
    auto limit = [](u32 frame) {
        if (frame > LIB_MACRO_AREA) frame = LIB_MACRO_AREA;
        // The comparison keeps the unsigned subtraction from wrapping: a frame of 10 gives 0, not
        // 4294967290.
        return frame > FRAME_HEAD_RESERVE ? frame - FRAME_HEAD_RESERVE : 0;
    };
    *send = limit(limits & 0xFFFF);
    *reply = limit(limits >> 16);
    return ERR_OK;
}

// Fills a record that must have room for 16 bytes: the kind in bytes 0 and 1, the version from
// byte 4, the date from byte 12. Bytes 2 and 3 are not written, so they keep what the caller had
// there. A connection that is neither local nor kernel gets ERR_NO_OS_KIND and an untouched
// record.
error_code get_os_version(connection_record* c, u8* record) {
    if (c->link_kind == LINK_LOCAL) {
        u16 kind = LINK_LOCAL;
        std::memcpy(record, &kind, 2);
        std::memset(record + 4, 0, 12);
        return ERR_OK;
    }
    if (c->link_kind != LINK_KERNEL) return ERR_NO_OS_KIND;
    u16 kind = 0;
    error_code r = static_cast<error_code>(kob_type_check(c, &kind));
    if (r != ERR_OK) return r;
    std::memcpy(record, &kind, 2);
    if (kind == 1 || kind == 2 || kind == 6) {
        u32 version = 0, date = 0;
        // The result is returned only after the copies, so on failure the record still holds the
        // kind, and version and date are whatever the call left in two variables that began at 0.
        r = static_cast<error_code>(kob_get_prog_version(c, 0, &version, &date));
        std::memcpy(record + 4, &version, 4);
        std::memset(record + 8, 0, 4);
        std::memcpy(record + 12, &date, 4);
        return r;
    }
    std::memset(record + 4, 0, 12);
    return ERR_OK;
}

}  // namespace

lib_globals& lib_state() { return g_lib; }

// Turns an existing connection into a kernel connection. The link kind comes first because both
// queries below choose their path by it. If a query fails, the connection keeps its former limits
// or version, and the caller is not told.
void lib_refresh_kernel_link(connection_record* c) {
    c->link_kind = LINK_KERNEL;
    get_max_blocksize(c, &c->send_block_limit, &c->reply_block_limit);
    u8 record[16] = {};
    if (get_os_version(c, record) == ERR_OK) std::memcpy(&c->os_version, record + 4, 4);
}

// LPTR asks for fixed, zeroed memory. The code relies on the zeros: a new board starts with an
// empty connection list, a new connection with a zero reference count. Returns null when the heap
// fails.
void* lib_alloc(u32 bytes) { return LocalAlloc(LPTR, bytes); }
void lib_free(void* p) {
    if (p) LocalFree(p);
}

// ---- Entry point ----

BOOL lib_process_attach() {
    g_lib.initialised = 0;
    g_lib.boards = nullptr;
    g_lib.os_timer_counter = 0;
    // A word cached under an earlier number no longer matches, so it cannot be taken for one that
    // belongs to the slot allocated next.
    lib_word_generation = lib_word_generation + 1;
    g_lib.pending_slot = TlsAlloc();
    if (g_lib.pending_slot == TLS_OUT_OF_INDEXES) return FALSE;
    // The thread that loads the library gets no thread-attach notification of its own, so its word
    // is made here. It must exist before the calls below that may set a pending error.
    if (!give_thread_word()) {
        TlsFree(g_lib.pending_slot);
        g_lib.pending_slot = TLS_OUT_OF_INDEXES;
        return FALSE;
    }
    board_record* board = nullptr;
    // Failing to get a board does not stop the load: driver_open stays 0, and the exports answer
    // ERR_DRIVER_NOT_OPEN.
    if (lib_alloc_board(LIB_BOARD_NUMBER, &board) == ERR_OK) {
        InitializeCriticalSection(&board->transfer_lock);
        board->magic = LIB_MAGIC;
        board->number = LIB_BOARD_NUMBER;
        board->process_id = GetCurrentProcessId();
        board->clock_interface = 1;
        board->constant_1 = 1;
        board->timeout = 10;
        board->constant_32 = 32;
        lib_fill_board_ops(&board->ops);
        bool mapped = true;
        // Stops at the first window that cannot be mapped. The later entries stay zero, and
        // driver_open becomes 0 below.
        for (u32 i = 0; i < LIB_WINDOW_COUNT && mapped; ++i) {
            void* base = lib_map_physical(LIB_WINDOWS[i].physical, LIB_WINDOWS[i].length);
            board->window[i] = addr_of(base);
            mapped = base != nullptr;
            // The timer counter lies inside window 3, so its address is known only once that
            // window is mapped; until then os_timer_counter is 0.
            if (mapped && i == 3)
                g_lib.os_timer_counter = board->window[i] + LIB_OS_TIMER_COUNTER_OFFSET;
        }
        // The board is listed even when a window failed, so that the board
        // lookups find it and the driver-open check answers for it.
        board->next = nullptr;
        g_lib.boards = board;
        g_lib.driver_open = mapped ? 1 : 0;
    }
    // Asks the module at slot 7, layer 1 for its type to choose the slot format. A failed read is
    // no reason to refuse the load, so its pending error is cleared and the format keeps its
    // initial value.
    u16 value = 0;
    if (kob_read_config_reg(LIB_BOARD_NUMBER, PROBE_SLOT, PROBE_LAYER, MREG_TYPE, &value) != ERR_OK)
        lib_set_pending_error(ERR_OK);
    else if (value == BOX_CONTROLLER_TYPE)
        g_lib.slot_format = peku::SLOT_FORMAT_BOX;
    return TRUE;
}

// Runs the attach steps backwards for the calling thread. Its word is released while the slot
// still exists, because take_thread_word needs the slot to clear it.
void lib_process_detach() {
    lib_unload_settings_dll();
    if (g_lib.pending_slot != TLS_OUT_OF_INDEXES) {
        take_thread_word();
        TlsFree(g_lib.pending_slot);
        g_lib.pending_slot = TLS_OUT_OF_INDEXES;
    }
    // Other threads may still have a cached word; the new number marks those entries as outdated.
    lib_word_generation = lib_word_generation + 1;
    bool thread_left = false;
    // Each board is unlinked before it is freed, since its next pointer cannot be read afterwards.
    while (board_record* b = g_lib.boards) {
        g_lib.boards = b->next;
        // A service thread that did not end when it was stopped still reads
        // its board, and walks the callbacks: both stay with the process.
        if (b->thread_holds_board)
            thread_left = true;
        else
            free_board(b);
    }
    // One remaining service thread is enough to keep both the callbacks and the channel lock
    // allocated.
    if (!thread_left) {
        lib_free_service_callbacks();
        lib_release_channel_lock();
    }
    g_lib.os_timer_counter = 0;
    g_lib.driver_open = 0;
}

// If the allocation fails the thread simply has no word, and the slot lookup returns null for it.
void lib_thread_attach() {
    if (g_lib.pending_slot != TLS_OUT_OF_INDEXES) give_thread_word();
}

void lib_thread_detach() { take_thread_word(); }

// Only the process-attach result can refuse the load; the other notifications return TRUE whatever
// happened in them.
CE_EXPORT BOOL DllMain(HANDLE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH: return lib_process_attach();
        case DLL_PROCESS_DETACH: lib_process_detach(); break;
        case DLL_THREAD_ATTACH: lib_thread_attach(); break;
        case DLL_THREAD_DETACH: lib_thread_detach(); break;
        default: break;
    }
    return TRUE;
}

// ---- Pending error and checks ----

constinit thread_local lib_word_cache lib_thread_word_cache{nullptr, 0};
// Starts at 1 while a new thread's cache starts at generation 0, so an untouched cache does not
// count as valid.
volatile u32 lib_word_generation = 1;

// Reads the word from thread storage and refills the cache with it. A thread that was never given
// a word caches null under the current generation.
u16* lib_thread_word_from_slot() {
    if (g_lib.pending_slot == TLS_OUT_OF_INDEXES) return nullptr;
    u16* w = static_cast<u16*>(TlsGetValue(g_lib.pending_slot));
    lib_thread_word_cache = {w, lib_word_generation};
    return w;
}

// Stores the code and hands it back, so a caller can record and return an error in one statement.
// The stored code then makes lib_check_handle refuse until it is cleared.
error_code lib_fail(error_code code) {
    lib_set_pending_error(code);
    return code;
}

// The first word of memory that IsBadReadPtr called readable. A handle an
// application kept after its release may point into freed heap, which is
// still mapped; reading it is what lets the check refuse it.
__attribute__((no_sanitize("address"))) static u16 read_handle_word(const void* handle) {
    // Reads byte by byte, so an odd address is no problem. The low byte comes first: 0x34 followed
    // by 0x12 gives 0x1234.
    const volatile u8* p = static_cast<const volatile u8*>(handle);
    return static_cast<u16>(p[0] | (p[1] << 8));
}

error_code lib_check_magic(const void* handle) {
    // The handle is only read once the word it starts with is known readable,
    // so a stale or wild pointer is refused instead of faulting.
    if (handle && addr_of(handle) != LIB_UNINITIALISED_HANDLE &&
        !IsBadReadPtr(handle, sizeof(u16))) {
        if (read_handle_word(handle) == LIB_MAGIC) return ERR_OK;
    }
    // A refused handle also leaves a pending error, so later calls with a good handle fail too
    // until kob_clear_error is called.
    return lib_fail(ERR_HANDLE_INVALID);
}

// An earlier pending error wins: the handle is not even looked at, and a valid one is refused.
error_code lib_check_handle(const void* handle) {
    if (error_code pending = lib_get_pending_error()) return pending;
    return lib_check_magic(handle);
}

// Looks at the flag alone, unlike lib_check_driver_open, so kob_exit_lib can still clean up while
// the thread has a pending error.
error_code lib_driver_open_status() { return g_lib.driver_open ? ERR_OK : ERR_DRIVER_NOT_OPEN; }

error_code lib_check_driver_open() {
    if (!g_lib.driver_open) return ERR_DRIVER_NOT_OPEN;
    return lib_get_pending_error();
}

// ---- Boards and connections ----

board_record* lib_find_board(u16 number) {
    for (board_record* b = g_lib.boards; b; b = b->next)
        if (b->number == number) return b;
    return nullptr;
}

// Accepts a null board, so the result of lib_find_board can be passed straight in.
connection_record* lib_find_connection(board_record* board, u16 bus_address) {
    if (!board) return nullptr;
    for (connection_record* c = board->first_connection; c; c = c->next)
        if (c->bus_address == bus_address) return c;
    return nullptr;
}

// Returns a zeroed record that is not listed yet; the caller fills it in and links it. A number
// already in the list is refused without setting a pending error, while a failed allocation does
// set one.
error_code lib_alloc_board(u16 number, board_record** out) {
    *out = nullptr;
    if (lib_find_board(number)) return ERR_DEVICE_IN_USE;
    auto* b = static_cast<board_record*>(lib_alloc(sizeof(board_record)));
    if (!b) return lib_fail(ERR_NO_MEMORY);
    *out = b;
    return ERR_OK;
}

// Block 0 stands for all of them: the whole chain is freed, and the message driver, its channel
// and the chain head are reset so that nothing refers to freed blocks. Any other value removes
// just that block.
void lib_remove_callback_block(connection_record* connection, u32 block) {
    if (block) {
        lib_unlink_callback_block(connection, block);
        return;
    }
    lib_free_callback_blocks(connection->first_callback_block);
    lib_set_pending_error(ERR_OK);
    connection->message_driver = 0;
    connection->message_channel = 0;
    connection->first_callback_block = 0;
}

// Does not look at reference_count: kob_exit_cpu calls it at zero, kob_exit_lib for every
// connection left. The record is unlinked first, so lookups no longer find it while it is taken
// apart. The pointer is dead on return.
void lib_destroy_connection(connection_record* connection) {
    if (board_record* b = connection->board) {
        for (connection_record** at = &b->first_connection; *at; at = &(*at)->next)
            if (*at == connection) {
                *at = connection->next;
                break;
            }
    }
    // Every channel is closed with the driver, the message driver's last:
    // closing a channel with a callback closes its sending channel there.
    for (int pass = 0; pass < 2; ++pass)
        for (u32 at = connection->first_mdd; at; at = ptr_at<mdd_record>(at)->next)
            if ((at == connection->message_driver) == (pass == 1))
                lib_close_driver_channels(ptr_at<mdd_record>(at));
    lib_empty_connection_lists(connection);
    // A handle kept after the release no longer passes the check.
    connection->magic = 0;
    DeleteCriticalSection(&connection->mdd_lock);
    lib_free(connection);
}

// Uses the slot format in force at the time of the call. An address decodes to the same slot and
// layer only under the format it was encoded with.
u16 lib_encode_bus_address(u16 slot, u16 layer) {
    return peku::slot_address(g_lib.slot_format, slot, layer);
}
u16 lib_bus_address_slot(u16 address) { return peku::slot_of_address(g_lib.slot_format, address); }
u16 lib_bus_address_layer(u16 address) {
    return peku::layer_of_address(g_lib.slot_format, address);
}

// Keeps the device open in *holder between calls. Both 0 and LIB_NO_KERNEL count as not open, so a
// failed open is tried again next time. The caller must keep *holder, because it may receive a new
// device handle even when LIB_NO_KERNEL is returned for a failed read.
u32 lib_read_kernel_handle(u32* holder) {
    if (!holder) return 0;
    if (*holder == 0 || *holder == LIB_NO_KERNEL) {
        HANDLE h =
            CreateFileW(reinterpret_cast<LPCWSTR>(PKD_DEVICE_NAME), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        if (h == INVALID_HANDLE_VALUE || !h) {
            *holder = LIB_NO_KERNEL;
            return LIB_NO_KERNEL;
        }
        *holder = addr_of(h);
    }
    u32 kernel = 0;
    DWORD got = 0;
    // A handle is whole or none: a short read gives no kernel.
    if (!ReadFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(*holder)), &kernel, sizeof kernel,
                  &got, nullptr) ||
        got != sizeof kernel)
        return LIB_NO_KERNEL;
    return kernel;
}

// Does nothing if the connection already has a device handle. When the open fails the fields are
// unchanged, so a later call tries again.
bool lib_open_host_driver(connection_record* c) {
    if (c->device_handle != 0 && c->device_handle != LIB_NO_KERNEL) return true;
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(PKD_DEVICE_NAME), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE || !h) return false;
    c->device_handle = addr_of(h);
    // The board's handle is the one kob_exit_lib closes.
    board_record* b = c->board;
    if (b->device_handle == 0 || b->device_handle == LIB_NO_KERNEL) b->device_handle = addr_of(h);
    return true;
}

// The service callback each new connection starts with, so that field is never null in a fresh
// record. It answers with the connection's own address.
u32 lib_identity_callback(connection_record* connection, u16) { return addr_of(connection); }

// ---- Exports ----

CE_EXPORT u32 kob_init_lib() {
    // The boards were set up at process attach; this only sets the flag without which kob_exit_lib
    // does nothing.
    if (!g_lib.driver_open) return ERR_DRIVER_NOT_OPEN;
    g_lib.initialised = 1;
    return ERR_OK;
}

CE_EXPORT u32 kob_exit_lib() {
    if (error_code r = lib_driver_open_status()) return r;
    // Leaving without a prior kob_init_lib, or leaving twice, counts as success and releases
    // nothing.
    if (!g_lib.initialised) return ERR_OK;
    error_code result = ERR_OK;
    for (board_record* b = g_lib.boards; b; b = b->next) {
        // The service thread is stopped before the connections go, because it reads the board.
        // lib_destroy_connection unlinks the head of the list each time, which is what ends the
        // loop after this.
        result = lib_stop_srq_thread(b);
        while (b->first_connection) lib_destroy_connection(b->first_connection);
        if (b->device_handle != 0 && b->device_handle != LIB_NO_KERNEL) {
            CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(b->device_handle)));
            // Zero makes lib_read_kernel_handle open the device again on the next connect.
            b->device_handle = 0;
        }
    }
    g_lib.initialised = 0;
    return result;
}

CE_EXPORT void kob_get_lib_version(u32* version, u32* date) {
    if (version) *version = LIB_VERSION;
    if (date) *date = LIB_DATE;
}

CE_EXPORT u32 kob_get_drv_version(u32* first, u32* second) {
    if (!g_lib.driver_open) return ERR_DRIVER_NOT_OPEN;
    if (first) *first = g_lib.driver_version[0];
    if (second) *second = g_lib.driver_version[1];
    return ERR_OK;
}

// Each text buffer needs 16 bytes, and a null one is skipped. A version or date of 0 gives an
// empty text.
CE_EXPORT void kob_get_version_string(u32 version, u32 date, char* text1, char* text2) {
    // The longest texts are "255.c.65535" and "255.255.65535".
    constexpr std::size_t TEXT = 16;
    if (text1) {
        if (version)
            std::snprintf(text1, TEXT, "%u.%c.%03u", version >> 24,
                          static_cast<char>((version >> 16) & 0xFF), version & 0xFFFF);
        else
            text1[0] = 0;
    }
    if (text2) {
        if (date)
            std::snprintf(text2, TEXT, "%02u.%02u.%04u", date & 0xFF, (date >> 8) & 0xFF,
                          date >> 16);
        else
            text2[0] = 0;
    }
}

// Writes only the four bytes at BOARD_KIND_OFFSET and returns ERR_OK for every board number; an
// unknown board is marked by the kind 0xFFFF.
CE_EXPORT u32 kob_get_board_parameters(u16 board, void* params) {
    if (params) {
        u32 kind = board == LIB_BOARD_NUMBER ? BOARD_KIND_CPU : 0x0000FFFF;
        std::memcpy(static_cast<u8*>(params) + BOARD_KIND_OFFSET, &kind, 4);
    }
    return ERR_OK;
}

CE_EXPORT u32 kob_scan_boards(u16* count, u8* list) {
    // On entry *count is the number of entries the list can hold, at four bytes each; on success
    // it becomes the number written. Zero room is an error, not an empty result.
    if (!count || *count == 0) return ERR_OUT_PARAM_COUNT;
    u16 written = 0;
    for (board_record* b = g_lib.boards; b && written < *count; b = b->next, ++written) {
        u8* entry = list + 4 * written;
        entry[0] = static_cast<u8>(b->number);
        entry[1] = static_cast<u8>(b->number >> 8);
        u8 params[BOARD_PARAMS_SIZE] = {};
        u16 size = BOARD_PARAMS_SIZE;
        std::memcpy(params, &size, 2);
        if (error_code r = static_cast<error_code>(kob_get_board_parameters(b->number, params)))
            return r;
        u32 kind;
        std::memcpy(&kind, params + BOARD_KIND_OFFSET, 4);
        // Translates the board kind into the two last bytes of the entry. BOARD_KIND_CPU and the
        // unknown kind 0xFFFF both take the default.
        switch (kind) {
            case 3:
                entry[2] = 1;
                entry[3] = 0;
                break;
            case 4:
                entry[2] = 3;
                entry[3] = 0;
                break;
            case 5:
                entry[2] = 2;
                entry[3] = 0;
                break;
            case 6:
                entry[2] = 4;
                entry[3] = 0;
                break;
            default:
                entry[2] = 255;
                entry[3] = 255;
                break;
        }
    }
    *count = written;
    return ERR_OK;
}

CE_EXPORT u32 kob_connect_cpu(u16 board_number, u16 slot, u16 layer, u8* version,
                              connection_record** handle) {
    if (!handle) return lib_fail(ERR_HANDLE_INVALID);
    *handle = nullptr;
    board_record* board = connect_board(board_number);
    if (!board) return lib_fail(ERR_NO_BOARD);
    if (error_code r = lib_check_driver_open()) return r;
    // For the own slot the board supplies slot and layer. The register read may fail without
    // consequence: its result is ignored and the pending error cleared.
    if (slot == LIB_OWN_SLOT) {
        board->ops.own_cpu_slot(board, &slot, &layer);
        u16 value = 0;
        kob_read_config_reg(LIB_BOARD_NUMBER, slot, layer, MREG_TYPE, &value);
        lib_set_pending_error(ERR_OK);
    } else {
        u8 type[2];
        // Serves only to prove that a module answers there; the type read is not used further.
        if (error_code r =
                kob_read_eeprom(LIB_BOARD_NUMBER, slot, layer, EEPROM_TYPE_OFFSET, 2, type))
            return r;
    }
    u16 bus_address = lib_encode_bus_address(slot, layer);
    bool made;
    connection_record* c = take_connection(board, bus_address, &made);
    if (!c) return ERR_NO_MEMORY;
    // A record found by its address keeps the link kind and limits it already has, whichever
    // connect call made it.
    if (made) {
        // Must come before the device handle is copied below, since this call may open the device
        // and store the handle in the board.
        board->kernel_handle = lib_read_kernel_handle(&board->device_handle);
        append_connection(board, c);
        c->cpu_module_type = CPU_MODULE_TYPE;
        // Starting values, which remain for a local link or when the kernel's limits cannot be
        // read.
        c->send_block_limit = 256;
        c->reply_block_limit = 256;
        c->kernel_handle = board->kernel_handle;
        c->device_handle = board->device_handle;
        if (board->kernel_handle == LIB_NO_KERNEL) {
            c->link_kind = LINK_LOCAL;
        } else {
            c->link_kind = LINK_KERNEL;
            get_max_blocksize(c, &c->send_block_limit, &c->reply_block_limit);
        }
    }
    // Counts new and shared connections alike; each is to be balanced by one kob_exit_cpu.
    ++c->reference_count;
    *handle = c;
    u8 record[16] = {};
    // The handle is already handed out and counted here, so it still has to be released when this
    // error is returned.
    if (error_code r = get_os_version(c, record)) return r;
    std::memcpy(&c->os_version, record + 4, 4);
    // Copies the full 16-byte record, so a non-null version buffer must be that large.
    if (version) std::memcpy(version, record, sizeof record);
    return ERR_OK;
}

CE_EXPORT u32 kob_connect_cpu_int(u16 board_number, u16 slot, u16 layer,
                                  connection_record** handle) {
    if (!handle) return lib_fail(ERR_HANDLE_INVALID);
    *handle = nullptr;
    board_record* board = lib_find_board(board_number);
    if (!board) return lib_fail(ERR_NO_BOARD);
    if (error_code r = lib_check_driver_open()) return r;
    u16 bus_address = 0xFFFF;
    u16 module_type = 0;
    if (slot == LIB_OWN_SLOT) {
        // One bit per bus address: 16 words of 16 bits cover 0x00 to 0xFF.
        u16 map[16] = {};
        if (error_code r = board->ops.module_map(board, map)) return lib_fail(r);
        // Starts at 1, so bus address 0 is not considered. The search goes on after a match,
        // because a second one must be noticed.
        for (u16 a = 0x01; a <= 0xFF; ++a) {
            // The high four bits choose the word and the low four the bit: address 0x25 is bit 5
            // of word 2.
            if (!(map[a >> 4] & (1u << (a & 0xF)))) continue;
            module_ident_record ident{};
            error_code r = board->ops.module_ident(board, a, &ident);
            // A mapped address without an identifiable module is passed over. Its pending error
            // must go as well, or the next handle check would fail because of it.
            if (r == ERR_NO_MODULE || r == ERR_MODULE_UNKNOWN) {
                lib_set_pending_error(ERR_OK);
                continue;
            }
            if (r != ERR_OK) return r;
            if (!(ident.flags & 1)) continue;
            // 0xFFFF means nothing found yet and cannot be a real match, as the search ends at
            // 0xFF. Two matches leave the choice open, so the caller has to name a slot.
            if (bus_address != 0xFFFF) return ERR_AUTO_SLOT_TWO_CPUS;
            bus_address = a;
            module_type = ident.type;
        }
        if (bus_address == 0xFFFF) return ERR_NO_MODULE;
    } else {
        u8 type[2];
        if (error_code r =
                kob_read_eeprom(LIB_BOARD_NUMBER, slot, layer, EEPROM_TYPE_OFFSET, 2, type))
            return r;
        module_type = static_cast<u16>(type[0] | (type[1] << 8));
        bus_address = lib_encode_bus_address(slot, layer);
    }
    bool made;
    connection_record* c = take_connection(board, bus_address, &made);
    if (!c) return ERR_NO_MEMORY;
    if (made) {
        append_connection(board, c);
        c->cpu_module_type = module_type;
        // Without a kernel link get_os_version answers ERR_NO_OS_KIND, so this call, unlike
        // kob_connect_cpu, does not ask for a version.
        c->link_kind = LINK_NONE;
        c->send_block_limit = INT_BLOCK_LIMIT;
        c->reply_block_limit = INT_BLOCK_LIMIT;
    }
    ++c->reference_count;
    *handle = c;
    return ERR_OK;
}

CE_EXPORT u32 kob_get_slot(connection_record* c, u16* slot, u16* layer) {
    // An earlier pending error is also reported as ERR_HANDLE_INVALID, since only the fact of a
    // failure is passed on.
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (error_code r = lib_get_pending_error()) return r;
    if (slot) *slot = lib_bus_address_slot(c->bus_address);
    if (layer) *layer = lib_bus_address_layer(c->bus_address);
    return ERR_OK;
}

CE_EXPORT u32 kob_get_max_blocksize(connection_record* c, u32* send, u32* reply) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (!send || !reply) return ERR_OUT_PARAM_COUNT;
    // Asks afresh instead of returning the limits stored in the connection, and does not update
    // those.
    return get_max_blocksize(c, send, reply);
}

CE_EXPORT u32 kob_get_os_version(connection_record* c, u8* version) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (!version) return ERR_OUT_PARAM_COUNT;
    return get_os_version(c, version);
}

CE_EXPORT u32 kob_exit_cpu(connection_record** handle) {
    if (!handle || lib_check_handle(*handle)) return ERR_HANDLE_INVALID;
    connection_record* c = *handle;
    // The test keeps a count of zero from wrapping. The record is destroyed with the last
    // reference; until then other holders can go on using it.
    if (c->reference_count) --c->reference_count;
    if (c->reference_count == 0) lib_destroy_connection(c);
    *handle = nullptr;
    return ERR_OK;
}

// Closes nothing: it only reports whether the board still has connections. A board number that is
// not listed gives ERR_OK.
CE_EXPORT u32 kob_exit_driver(u16 board_number) {
    if (!g_lib.driver_open) return ERR_DRIVER_NOT_OPEN;
    board_record* b = lib_find_board(board_number);
    if (b && b->first_connection) return ERR_DEVICE_IN_USE;
    return ERR_OK;
}

CE_EXPORT u32 kob_reacting(connection_record* c) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    // Sends a two-byte MAC_SYNC request and drops the two reply bytes: the result of the exchange
    // is the whole answer.
    macro_request m = {};
    m.frame[0] = MAC_SYNC;
    m.frame[1] = 0x00;
    m.send_bytes = 2;
    u8 reply[2];
    m.reply_size = sizeof reply;
    m.reply = reply;
    return c->board->ops.send_macro(c, &m);
}

CE_EXPORT u32 kob_clear_error() {
    lib_set_pending_error(ERR_OK);
    return ERR_OK;
}

CE_EXPORT u32 kob_set_yslot_format(u16 format) {
    // An unknown format is refused before anything changes, so the former one stays in force.
    if (format != peku::SLOT_FORMAT_LINEAR && format != peku::SLOT_FORMAT_BOX)
        return ERR_BAD_SLOT_FORMAT;
    g_lib.slot_format = format;
    return ERR_OK;
}

CE_EXPORT u32 kob_get_yslot_format(u16* format) {
    if (format) *format = g_lib.slot_format;
    return ERR_OK;
}

CE_EXPORT u32 kob_get_windows_error(u32* value) {
    // Called even when value is null, so the error is taken whether or not the caller wants to see
    // it.
    u32 v = lib_take_settings_error();
    if (value) *value = v;
    return ERR_OK;
}
