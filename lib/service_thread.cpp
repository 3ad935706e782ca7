// Service requests and messages from the real-time side: the process's list
// of service callbacks, and one thread per board that waits for class-5
// service requests on the host driver (or, on the device link, for the
// message driver's event) and hands them to the callbacks, or reads the
// waiting message and calls the message callback of the channel that sent
// it.
#include <cstdio>
#include <cstring>

#include "errors.h"
#include "library.h"
#include "peku/hostdrv.h"

namespace {

struct callback_node {
    kob_service_callback fn;
    callback_node* next;
};

// Appended at the tail, removed only when the process lets the library go:
// the service thread walks the list while applications add to it.
callback_node* g_first = nullptr;
callback_node* g_last = nullptr;
CRITICAL_SECTION* g_append_lock = nullptr;

constexpr DWORD START_ROUNDS = 200, STOP_ROUNDS = 200, ROUND_MS = 5;
constexpr u32 MAX_BLOCK_WALK = 0x10000;  // bounds a walk of a damaged list

u32 get32(const u8* p) {
    return u32(p[0]) | (u32(p[1]) << 8) | (u32(p[2]) << 16) | (u32(p[3]) << 24);
}

u32 state_of(board_record* b) {
    return static_cast<u32>(InterlockedCompareExchange(
        reinterpret_cast<LONG volatile*>(&b->service_thread_state), 0, 0));
}
void set_state(board_record* b, u32 s) {
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&b->service_thread_state),
                        static_cast<LONG>(s));
}

bool device_usable(u32 h) { return h != 0 && h != LIB_NO_KERNEL; }

void close_message_event(board_record* b) {
    u32 e = static_cast<u32>(
        InterlockedExchange(reinterpret_cast<LONG volatile*>(&b->message_event), 0));
    if (e) CloseHandle(lib_as_handle(e));
}

DWORD srq_priority() {
    DWORD priority = LIB_SRQ_DEFAULT_PRIORITY;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARNEK", 0, 0, &key) != ERROR_SUCCESS)
        return priority;
    DWORD type = 0, value = 0, size = sizeof value;
    if (RegQueryValueExW(key, u"SrqPriority", nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                         &size) == ERROR_SUCCESS &&
        type == REG_DWORD && size == sizeof value) {
        priority = value;
    } else {
        RegSetValueExW(key, u"SrqPriority", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&priority),
                       sizeof priority);
    }
    RegCloseKey(key);
    return priority;
}

// Reads and delivers the messages the device-link message driver counts.
void read_counted_messages(board_record* board, connection_record* c) {
    auto* channel = reinterpret_cast<channel_record*>(static_cast<uintptr_t>(c->message_channel));
    for (;;) {
        i32 count = 0;
        u16 length = sizeof count;
        if (kob_channel_info(channel, LIB_MESSAGE_COUNT_QUERY, &length, &count) != ERR_OK ||
            count <= 0)
            return;
        for (i32 i = 0; i < count; ++i) {
            u8 block[LIB_MESSAGE_BLOCK];
            u32 got = sizeof block;
            if (error_code r = kob_read_channel_block(channel, &got, block)) {
                if (c->service_callback) c->service_callback(c, r);
                continue;
            }
            if (got < 8 || get32(block) != got - 8) {
                if (c->service_callback) c->service_callback(c, ERR_MESSAGE_READ);
                continue;
            }
            lib_deliver_message(board, block, got);
        }
    }
}

}  // namespace

error_code lib_add_service_callback(kob_service_callback callback) {
    auto* node = static_cast<callback_node*>(lib_alloc(sizeof(callback_node)));
    if (!node) return ERR_NO_MEMORY;
    node->fn = callback;
    if (!g_append_lock) {
        auto* cs = static_cast<CRITICAL_SECTION*>(lib_alloc(sizeof(CRITICAL_SECTION)));
        if (!cs) {
            lib_free(node);
            return ERR_NO_MEMORY;
        }
        InitializeCriticalSection(cs);
        if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&g_append_lock), cs,
                                              nullptr) != nullptr) {
            DeleteCriticalSection(cs);
            lib_free(cs);
        }
    }
    EnterCriticalSection(g_append_lock);
    // The node is whole before it is linked, so a walk never sees half of it.
    if (g_last)
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_last->next), node);
    else
        InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&g_first), node);
    g_last = node;
    LeaveCriticalSection(g_append_lock);
    return ERR_OK;
}

void lib_free_service_callbacks() {
    callback_node* n = g_first;
    g_first = g_last = nullptr;
    while (n) {
        callback_node* next = n->next;
        lib_free(n);
        n = next;
    }
    if (g_append_lock) {
        DeleteCriticalSection(g_append_lock);
        lib_free(g_append_lock);
        g_append_lock = nullptr;
    }
}

error_code lib_dispatch_service(connection_record* connection, u32 value) {
    for (callback_node* n = g_first; n; n = n->next)
        n->fn(connection, static_cast<u16>(value & 0xFFFF));
    return ERR_OK;
}

bool lib_deliver_message(board_record* board, const u8* block, u32 length) {
    if (length < 8 || get32(block) != length - 8) return false;
    u32 tag = get32(block + 4);
    // The tag comes from the sending side: it is followed only when it names
    // one of the callback blocks this board's connections made.
    const callback_block* found = nullptr;
    for (connection_record* c = board->first_connection; c && !found; c = c->next) {
        u32 walked = 0;
        for (u32 p = c->first_callback_block; p && walked < MAX_BLOCK_WALK; ++walked) {
            const auto* cb = reinterpret_cast<const callback_block*>(static_cast<uintptr_t>(p));
            if (p == tag) {
                found = cb;
                break;
            }
            p = cb->next;
        }
    }
    if (!found || std::memcmp(found->tag, LIB_CALLBACK_TAG, sizeof found->tag) != 0 ||
        !found->callback)
        return false;
    auto fn = reinterpret_cast<lib_message_fn>(static_cast<uintptr_t>(found->callback));
    fn(found->channel, found->user_value, length - 8, block + 8);
    return true;
}

DWORD lib_srq_thread(LPVOID parameter) {
    auto* board = static_cast<board_record*>(parameter);
    set_state(board, LIB_SRQ_RUNNING);
    connection_record* c = board->first_connection;
    if (!c || !device_usable(board->device_handle)) {
        set_state(board, LIB_SRQ_ENDED);
        return ERR_HANDLE_INVALID;
    }
    ++c->reference_count;  // held while the thread runs
    DWORD result = 0;
    const u32 own_notify = lib_notify_value(board->process_id);
    while (state_of(board) != LIB_SRQ_STOP) {
        u32 mask = LIB_SRQ_CLASS_MASK;
        srq_value value = 0;
        DWORD returned = 0;
        if (!DeviceIoControl(lib_as_handle(board->device_handle), IOCTL_PKD_WAIT_SRQ, &mask,
                             sizeof mask, &value, sizeof value, &returned, nullptr)) {
            result = GetLastError();
            break;
        }
        if (state_of(board) == LIB_SRQ_STOP) break;
        if (value == own_notify) {
            u8 block[LIB_MESSAGE_BLOCK];
            u32 got = sizeof block;
            auto* channel =
                reinterpret_cast<channel_record*>(static_cast<uintptr_t>(c->message_channel));
            if (kob_read_channel_block(channel, &got, block) != ERR_OK)
                lib_set_pending_error(ERR_OK);
            else
                lib_deliver_message(board, block, got);
        } else if ((value >> 16) == LIB_SRQ_CLASS) {
            lib_dispatch_service(c, value & 0xFFFF);
        }
    }
    // Drop the held reference; the last one frees the connection.
    lib_set_pending_error(ERR_OK);
    kob_exit_cpu(&c);
    set_state(board, LIB_SRQ_ENDED);
    return result;
}

DWORD lib_message_mdd_thread(LPVOID parameter) {
    auto* board = static_cast<board_record*>(parameter);
    set_state(board, LIB_SRQ_RUNNING);
    while (state_of(board) != LIB_SRQ_STOP) {
        u32 event = board->message_event;
        if (!event) {
            set_state(board, LIB_SRQ_ENDED);
            return 0;
        }
        DWORD w = WaitForSingleObject(lib_as_handle(event), INFINITE);
        if (state_of(board) == LIB_SRQ_STOP) break;
        if (w != WAIT_OBJECT_0) {
            lib_set_pending_error(lib_map_os_error(GetLastError()));
            continue;
        }
        if (connection_record* c = board->first_connection) read_counted_messages(board, c);
    }
    close_message_event(board);
    set_state(board, LIB_SRQ_ENDED);
    return 0;
}

error_code lib_start_srq_thread(board_record* board) {
    connection_record* first = board->first_connection;
    if (!first) return ERR_HANDLE_INVALID;
    if (board->service_thread) return ERR_OK;
    DWORD priority = srq_priority();
    set_state(board, LIB_SRQ_STARTING);
    LPTHREAD_START_ROUTINE body = lib_srq_thread;
    if (first->link_kind == LINK_LOCAL) {
        char name[64];
        std::snprintf(name, sizeof name, "TARNEK Message MDD event %u",
                      static_cast<unsigned>(board->process_id));
        WCHAR wide[64];
        for (u32 i = 0; i < sizeof name; ++i) {
            wide[i] = static_cast<WCHAR>(static_cast<u8>(name[i]));
            if (!name[i]) break;
        }
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, wide);
        if (!e) return ERR_DRIVER_FAILURE;
        board->message_event = addr_of(e);
        body = lib_message_mdd_thread;
    }
    HANDLE t = CreateThread(nullptr, 0, body, board, 0, nullptr);
    if (!t) {
        close_message_event(board);
        return lib_fail(ERR_SRQ_THREAD);
    }
    board->service_thread = addr_of(t);
    bool priority_set = CeSetThreadPriority(t, static_cast<int>(priority)) != FALSE;
    for (DWORD i = 0; i < START_ROUNDS && state_of(board) == LIB_SRQ_STARTING; ++i) Sleep(ROUND_MS);
    return priority_set ? ERR_OK : lib_fail(ERR_SRQ_PRIORITY);
}

error_code lib_stop_srq_thread(board_record* board) {
    if (!board->service_thread) return ERR_OK;
    HANDLE thread = lib_as_handle(board->service_thread);
    if (state_of(board) == LIB_SRQ_RUNNING) {
        set_state(board, LIB_SRQ_STOP);
        for (DWORD i = 0; i < STOP_ROUNDS && state_of(board) != LIB_SRQ_ENDED; ++i) {
            // Released on every round: a thread that had not begun its wait
            // when the first release came would not see it.
            if (device_usable(board->device_handle)) {
                u32 id = board->service_thread, out = 0;
                DWORD returned = 0;
                DeviceIoControl(lib_as_handle(board->device_handle), IOCTL_PKD_RELEASE_SRQ, &id,
                                sizeof id, &out, sizeof out, &returned, nullptr);
            }
            if (board->message_event) SetEvent(lib_as_handle(board->message_event));
            Sleep(ROUND_MS);
        }
    }
    if (state_of(board) != LIB_SRQ_ENDED) {
        // The thread did not end: it is never suspended, since it may be
        // inside a callback or hold the heap lock. The connection it holds
        // leaves the board's list so that nothing frees it under the thread,
        // and the board record stays with the process.
        if (connection_record* held = board->first_connection) {
            board->first_connection = held->next;
            held->next = nullptr;
        }
        board->thread_holds_board = 1;
        CloseHandle(thread);
        board->service_thread = 0;
        return ERR_OK;
    }
    CloseHandle(thread);
    board->service_thread = 0;
    close_message_event(board);
    return ERR_OK;
}

CE_EXPORT u32 kob_set_service(connection_record* connection, kob_service_callback callback) {
    if (lib_check_handle(connection)) return ERR_HANDLE_INVALID;
    if (error_code r = lib_start_srq_thread(connection->board)) return r;
    return lib_add_service_callback(callback ? callback : lib_identity_callback);
}
