// The TCP side: socket operations with time-outs, frame receive and reply
// send on the macro client's socket, the four listeners and the 10 ms
// service pass, the macro-client thread and the console clients with their
// debug-text thread.
#include <cstdio>
#include <cstring>

#include "peku/hostdrv.h"
#include "peku/macro.h"
#include "server.h"

namespace {

srv_tcp_state g_tcp = {};

enum { L_MACRO = 0, L_SRQ = 1, L_RESET = 2, L_DEBUG = 3 };
constexpr u16 PORTS[4] = {SRV_PORT_MACRO, SRV_PORT_SRQ, SRV_PORT_RESET, SRV_PORT_DEBUG};

constexpr int FIRST_READ_MS = 10;
constexpr int FRAME_READ_MS = 500;

timeval ms_to_timeval(int ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

// read, write or exception select on one socket: 1 ready, 0 nothing, -1
// error.
int select_one(SOCKET s, int which, int timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv = ms_to_timeval(timeout_ms);
    int n = select(0, which == 0 ? &set : nullptr, which == 1 ? &set : nullptr,
                   which == 2 ? &set : nullptr, timeout_ms < 0 ? nullptr : &tv);
    if (n == SOCKET_ERROR) return -1;
    return n > 0 && FD_ISSET(s, &set) ? 1 : 0;
}

void set_socket(srv_socket* place, SOCKET s) { InterlockedExchange(place, static_cast<LONG>(s)); }

// One receive into the free space of the frame buffer.
int read_more(SOCKET s, u8* buffer, u32 have, u32 want, int timeout_ms, u32* got) {
    u32 size = want;
    int r = srv_recv_timed(s, buffer + have, &size, timeout_ms);
    *got = size;
    return r;
}

// ---- Listeners that cannot be bound ----

// A port that another program holds is reported once on the console, by
// number and reason, and tried again on the service pass at most once a
// second (every attempt costs a socket, which closesocket keeps for its grace
// period), until it is bound; then that is reported too.
constexpr DWORD LISTENER_RETRY_MS = 1000;

struct listener_retry {
    bool failed;     // the last attempt failed and was reported
    DWORD next_try;  // GetTickCount of the next attempt
};
listener_retry g_retry[4];

const char* bind_error_text(int error) {
    switch (error) {
        case WSAEADDRINUSE: return "address in use";
        case WSAEADDRNOTAVAIL: return "address not available on this host";
        case WSAEACCES: return "permission denied";
        case WSAEMFILE:
        case WSAENOBUFS: return "no socket free";
        default: return nullptr;
    }
}

// Opens listener i when it is closed and its retry is due.
void open_listener_reported(int i) {
    if (srv_sock(&g_tcp.listener[i]) != INVALID_SOCKET) return;
    listener_retry& r = g_retry[i];
    const DWORD now = GetTickCount();
    if (r.failed && static_cast<LONG>(now - r.next_try) < 0) return;
    SOCKET s = srv_open_listener(srv().address, PORTS[i]);
    if (s == INVALID_SOCKET) {
        const int error = WSAGetLastError();
        if (!r.failed) {
            if (const char* text = bind_error_text(error))
                std::printf("peku_ms: port %u: %s\n", unsigned(PORTS[i]), text);
            else
                std::printf("peku_ms: port %u: socket error %d\n", unsigned(PORTS[i]), error);
        }
        r.failed = true;
        r.next_try = now + LISTENER_RETRY_MS;
        return;
    }
    if (r.failed) std::printf("peku_ms: port %u: served now\n", unsigned(PORTS[i]));
    r.failed = false;
    set_socket(&g_tcp.listener[i], s);
}

// ---- Macro client ----

// The receive buffer and the dispatch buffers of the one macro client.
alignas(4) u8 g_frame[SRV_FRAME_CAPACITY];
srv_channel_buffers g_buffers;

}  // namespace

srv_tcp_state& srv_tcp() { return g_tcp; }

// ---- Socket operations ----

bool srv_start_winsock() {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

SOCKET srv_open_listener(u32 address, u16 port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == SOCKET_ERROR ||
        listen(s, 1) == SOCKET_ERROR) {
        // The caller reports the bind's error, not the close's.
        const int error = WSAGetLastError();
        closesocket(s);
        WSASetLastError(error);
        return INVALID_SOCKET;
    }
    return s;
}

SOCKET srv_accept_timed(SOCKET listener, u32* peer, int timeout_ms) {
    *peer = 0;
    if (listener == INVALID_SOCKET || select_one(listener, 0, timeout_ms) != 1)
        return INVALID_SOCKET;
    sockaddr_in a{};
    int alen = sizeof a;
    SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&a), &alen);
    if (s != INVALID_SOCKET) *peer = a.sin_addr.s_addr;
    return s;
}

bool srv_socket_has_error(SOCKET s, int timeout_ms) {
    return s != INVALID_SOCKET && select_one(s, 2, timeout_ms) == 1;
}

int srv_send_timed(SOCKET s, const u8* data, u32* length, int timeout_ms) {
    const u32 want = *length;
    *length = 0;
    int ready = select_one(s, 1, timeout_ms);
    if (ready < 0) return -1;
    if (ready == 0) return 1;
    int n = send(s, reinterpret_cast<const char*>(data), static_cast<int>(want), 0);
    if (n == SOCKET_ERROR) return -1;
    if (n == 0) return 0;
    *length = static_cast<u32>(n);
    return 2;
}

int srv_send_text(SOCKET s, const char* text) {
    u32 left = static_cast<u32>(std::strlen(text));
    const u8* p = reinterpret_cast<const u8*>(text);
    while (left) {
        u32 n = left;
        int r = srv_send_timed(s, p, &n, 10);
        if (r != 2) return r;
        p += n;
        left -= n;
    }
    return 2;
}

int srv_recv_timed(SOCKET s, u8* buffer, u32* size, int timeout_ms) {
    const u32 want = *size;
    *size = 0;
    int ready = select_one(s, 0, timeout_ms);
    if (ready < 0) return -1;
    if (ready == 0) return 1;
    int n = recv(s, reinterpret_cast<char*>(buffer), static_cast<int>(want), 0);
    if (n == SOCKET_ERROR) return -1;
    if (n == 0) return 0;
    *size = static_cast<u32>(n);
    return 2;
}

void srv_close_socket(srv_socket* place) {
    SOCKET old = static_cast<SOCKET>(InterlockedExchange(place, static_cast<LONG>(INVALID_SOCKET)));
    if (old != INVALID_SOCKET) closesocket(old);
}

// ---- Frames ----

int srv_recv_frame_on(SOCKET s, u8* buffer, u32* length) {
    const u32 capacity = *length;
    *length = 0;
    u32 have = 0;
    int r = read_more(s, buffer, 0, capacity, FIRST_READ_MS, &have);
    if (r != 2) return r;
    while (have < 2) {
        Sleep(0);
        u32 got;
        if ((r = read_more(s, buffer, have, capacity - have, FRAME_READ_MS, &got)) != 2) return r;
        have += got;
    }
    u32 frame_length;
    if (!macro_is_long(macro_request_nibble(buffer[1]))) {
        frame_length = 2u + macro_request_nibble(buffer[1]);
    } else {
        while (have < 4) {
            Sleep(0);
            u32 got;
            if ((r = read_more(s, buffer, have, capacity - have, FRAME_READ_MS, &got)) != 2)
                return r;
            have += got;
        }
        frame_length = 2u + srv_get16(buffer + 2);
    }
    if (frame_length > capacity) {
        // Too long for the buffer: read it to its end in pieces and drop it.
        while (have < frame_length) {
            u32 want = frame_length - have;
            if (want > capacity) want = capacity;
            u32 got;
            if ((r = read_more(s, buffer, 0, want, FRAME_READ_MS, &got)) != 2) return r;
            have += got;
            Sleep(0);
        }
        return 3;
    }
    while (have < frame_length) {
        u32 got;
        if ((r = read_more(s, buffer, have, frame_length - have, FRAME_READ_MS, &got)) != 2)
            return r;
        have += got;
        Sleep(0);
    }
    // Bytes beyond the frame that came in the same reads are dropped.
    *length = frame_length;
    return 2;
}

int srv_send_reply_on(SOCKET s, const u8* data, u32 length) {
    u32 sent = 0;
    while (sent < length) {
        int n =
            send(s, reinterpret_cast<const char*>(data + sent), static_cast<int>(length - sent), 0);
        if (n == SOCKET_ERROR) return -1;
        sent += static_cast<u32>(n);
        if (sent < length) Sleep(0);
    }
    return static_cast<int>(length);
}

int srv_recv_frame(u8* buffer, u32* length) {
    return srv_recv_frame_on(srv_sock(&g_tcp.macro_client), buffer, length);
}

int srv_send_reply(const u8* data, u32 length) {
    return srv_send_reply_on(srv_sock(&g_tcp.macro_client), data, length);
}

// ---- Listeners ----

int srv_open_listeners() {
    if (!srv_start_winsock()) return 0;
    if (!g_tcp.locks_made) {
        InitializeCriticalSection(&g_tcp.client_table_lock);
        InitializeCriticalSection(&g_tcp.debug_thread_lock);
        g_tcp.locks_made = true;
    }
    for (auto& l : g_tcp.listener) set_socket(&l, INVALID_SOCKET);
    set_socket(&g_tcp.macro_client, INVALID_SOCKET);
    set_socket(&g_tcp.srq_client, INVALID_SOCKET);
    for (auto& c : g_tcp.debug_clients) set_socket(&c, INVALID_SOCKET);
    g_tcp.macro_peer = 0;
    // The console port is bound to the configured address as well: the
    // kernel's console text is no business of other networks. Every port is
    // tried, so that each one that cannot be bound is reported.
    bool essential = true;
    for (int i = 0; i < 4; ++i) {
        g_retry[i] = listener_retry{};
        open_listener_reported(i);
        if (i != L_DEBUG && srv_sock(&g_tcp.listener[i]) == INVALID_SOCKET) essential = false;
    }
    if (!essential) {
        srv_close_listeners();
        return 0;
    }
    return 1;
}

void srv_close_listeners() {
    EnterCriticalSection(&g_tcp.debug_thread_lock);
    if (srv_running(&g_tcp.debug_state)) srv_signal_debug_stop();
    srv_stop_thread(&g_tcp.debug_thread, &g_tcp.debug_state);
    LeaveCriticalSection(&g_tcp.debug_thread_lock);
    srv_stop_thread(&g_tcp.macro_thread, &g_tcp.macro_state);
    Sleep(1000);
    for (auto& l : g_tcp.listener) srv_close_socket(&l);
    srv_close_socket(&g_tcp.macro_client);
    srv_close_socket(&g_tcp.srq_client);
    for (u32 i = 0; i < SRV_DEBUG_CLIENT_SLOTS; ++i) srv_remove_debug_client(i, true);
    WSACleanup();
}

// ---- Service pass ----

void srv_service_tcp() {
    // 1. The reset signal, from the macro client's host only.
    open_listener_reported(L_RESET);
    u32 peer = 0;
    SOCKET s = srv_accept_timed(srv_sock(&g_tcp.listener[L_RESET]), &peer, 1);
    if (s != INVALID_SOCKET) {
        const LONG macro_peer = InterlockedCompareExchange(&g_tcp.macro_peer, 0, 0);
        if (macro_peer != 0 && static_cast<u32>(macro_peer) == peer) {
            // The client's socket goes first, so that a client inside a
            // slow frame is let go at once, not after its frame.
            srv_close_socket(&g_tcp.macro_client);
            srv_stop_thread(&g_tcp.macro_thread, &g_tcp.macro_state);
            srv_close_socket(&g_tcp.srq_client);
            for (u32 i = 0; i < SRV_DEBUG_CLIENT_SLOTS; ++i) {
                EnterCriticalSection(&g_tcp.client_table_lock);
                SOCKET c = srv_sock(&g_tcp.debug_clients[i]);
                if (c != INVALID_SOCKET) srv_send_text(c, SRV_TEXT_RESET);
                LeaveCriticalSection(&g_tcp.client_table_lock);
                if (c != INVALID_SOCKET) srv_remove_debug_client(i, false);
            }
            InterlockedExchange(&g_tcp.macro_peer, 0);
        }
        closesocket(s);
        Sleep(10);
    }
    Sleep(0);
    // 2. The macro port: one client at a time, the listener closed while it
    // is served so that a second host is refused.
    if (!srv_thread_free(g_tcp.macro_thread, &g_tcp.macro_state)) {
        srv_close_socket(&g_tcp.listener[L_MACRO]);
    } else {
        open_listener_reported(L_MACRO);
        s = srv_accept_timed(srv_sock(&g_tcp.listener[L_MACRO]), &peer, 1);
        if (s != INVALID_SOCKET) {
            if (srv_sock(&g_tcp.macro_client) != INVALID_SOCKET) {
                srv_close_socket(&g_tcp.macro_client);
                Sleep(10);
            }
            set_socket(&g_tcp.macro_client, s);
            InterlockedExchange(&g_tcp.macro_peer, static_cast<LONG>(peer));
            if (g_tcp.macro_thread) CloseHandle(g_tcp.macro_thread);
            g_tcp.macro_thread =
                srv_start_thread(srv_macro_client_thread, &g_tcp.macro_state, nullptr);
            if (!g_tcp.macro_thread) {
                InterlockedExchange(&g_tcp.macro_peer, 0);
                srv_close_socket(&g_tcp.macro_client);
            } else {
                // The listener goes while the client is served.
                srv_close_socket(&g_tcp.listener[L_MACRO]);
            }
            Sleep(10);
        }
    }
    // 3. The SRQ port: one client.
    if (srv_sock(&g_tcp.srq_client) != INVALID_SOCKET) {
        srv_close_socket(&g_tcp.listener[L_SRQ]);
    } else {
        open_listener_reported(L_SRQ);
        s = srv_accept_timed(srv_sock(&g_tcp.listener[L_SRQ]), &peer, 1);
        if (s != INVALID_SOCKET) {
            set_socket(&g_tcp.srq_client, s);
            srv_close_socket(&g_tcp.listener[L_SRQ]);
        }
    }
    // 4. The console port: five clients.
    open_listener_reported(L_DEBUG);
    s = srv_accept_timed(srv_sock(&g_tcp.listener[L_DEBUG]), &peer, 1);
    if (s != INVALID_SOCKET && !srv_add_debug_client(s)) {
        srv_send_text(s, SRV_TEXT_TOO_MANY);
        closesocket(s);
    }
    Sleep(0);
    // 5. Sockets in error, in one exception select of 10 ms.
    fd_set set;
    FD_ZERO(&set);
    SOCKET mc = srv_sock(&g_tcp.macro_client), sc = srv_sock(&g_tcp.srq_client);
    SOCKET dc[SRV_DEBUG_CLIENT_SLOTS];
    if (mc != INVALID_SOCKET) FD_SET(mc, &set);
    if (sc != INVALID_SOCKET) FD_SET(sc, &set);
    for (u32 i = 0; i < SRV_DEBUG_CLIENT_SLOTS; ++i) {
        dc[i] = srv_sock(&g_tcp.debug_clients[i]);
        if (dc[i] != INVALID_SOCKET) FD_SET(dc[i], &set);
    }
    if (set.fd_count == 0) return;
    fd_set readable = set;
    timeval tv = ms_to_timeval(10);
    if (select(0, nullptr, nullptr, &set, &tv) > 0) {
        if (mc != INVALID_SOCKET && FD_ISSET(mc, &set)) {
            srv_close_socket(&g_tcp.macro_client);
            Sleep(10);
        }
        if (sc != INVALID_SOCKET && FD_ISSET(sc, &set)) {
            srv_close_socket(&g_tcp.srq_client);
            Sleep(10);
        }
        for (u32 i = 0; i < SRV_DEBUG_CLIENT_SLOTS; ++i)
            if (dc[i] != INVALID_SOCKET && FD_ISSET(dc[i], &set)) {
                srv_remove_debug_client(i, false);
                dc[i] = INVALID_SOCKET;
            }
    }
    // 6. The SRQ and console clients only receive: what they send is
    // dropped, and a client that closed gives its slot back at once, not at
    // the next text or service request that fails to reach it.
    if (mc != INVALID_SOCKET) FD_CLR(mc, &readable);
    tv = ms_to_timeval(0);
    if (select(0, &readable, nullptr, nullptr, &tv) <= 0) return;
    u8 scratch[256];
    auto gone = [&](SOCKET c) {
        int n = recv(c, reinterpret_cast<char*>(scratch), sizeof scratch, 0);
        return n == 0 || n == SOCKET_ERROR;
    };
    if (sc != INVALID_SOCKET && FD_ISSET(sc, &readable) && gone(sc))
        srv_close_socket(&g_tcp.srq_client);
    for (u32 i = 0; i < SRV_DEBUG_CLIENT_SLOTS; ++i)
        if (dc[i] != INVALID_SOCKET && FD_ISSET(dc[i], &readable) && gone(dc[i]))
            srv_remove_debug_client(i, false);
}

// ---- The macro client ----

DWORD srv_macro_client_thread(LPVOID) {
    srv_set_state(&g_tcp.macro_state, SRV_THREAD_RUNNING);
    settings_job* job = nullptr;
    HANDLE worker = srv_create_settings_worker(&job);
    while (worker && srv_running(&g_tcp.macro_state)) {
        u32 length = SRV_FRAME_CAPACITY;
        int r = srv_recv_frame(g_frame, &length);
        if (r == 0 || r == -1) break;
        if (r != 2) {
            Sleep(0);
            continue;
        }
        u8* reply = nullptr;
        u32 reply_length = SRV_REPLY_CAPACITY;
        int action = srv_dispatch_aligned(&g_buffers, g_frame, length, &reply, &reply_length, job);
        int sent = reply_length ? srv_send_reply(reply, reply_length) : 0;
        if (action && sent != -1) srv_post_reply_action(g_frame);
        // No yield here: the next receive's wait gives the processor up, and
        // a yield in front of it only delays the client's next frame.
    }
    if (worker) srv_destroy_settings_worker(worker, job);
    InterlockedExchange(&g_tcp.macro_peer, 0);
    srv_close_socket(&g_tcp.macro_client);
    srv_close_socket(&g_tcp.srq_client);
    srv_set_state(&g_tcp.macro_state, SRV_THREAD_ENDED);
    return 0;
}

// ---- Console clients ----

int srv_add_debug_client(SOCKET s) {
    EnterCriticalSection(&g_tcp.client_table_lock);
    u32 slot = SRV_DEBUG_CLIENT_SLOTS;
    for (u32 i = 0; i < SRV_DEBUG_CLIENT_SLOTS && slot == SRV_DEBUG_CLIENT_SLOTS; ++i)
        if (srv_sock(&g_tcp.debug_clients[i]) == INVALID_SOCKET) slot = i;
    if (slot == SRV_DEBUG_CLIENT_SLOTS) {
        LeaveCriticalSection(&g_tcp.client_table_lock);
        return 0;
    }
    u8 info[16];
    if (srv_connect6(info) != ERR_OK) srv_lib().clear_error();
    char text[64];
    const u16 build = srv_get16(info + 4);
    if (build == 0 && info[6] == 0 && info[7] == 0)
        std::strcpy(text, SRV_TEXT_GREETING_SHORT);
    else
        std::snprintf(text, sizeof text, SRV_TEXT_GREETING, unsigned(info[7]), char(info[6]),
                      unsigned(build));
    srv_send_text(s, text);
    set_socket(&g_tcp.debug_clients[slot], s);
    u32 count = 0;
    for (auto& c : g_tcp.debug_clients) count += srv_sock(&c) != INVALID_SOCKET;
    if (count == 1 && srv_thread_free(g_tcp.debug_thread, &g_tcp.debug_state)) {
        EnterCriticalSection(&g_tcp.debug_thread_lock);
        LeaveCriticalSection(&g_tcp.client_table_lock);
        if (srv_thread_free(g_tcp.debug_thread, &g_tcp.debug_state)) {
            if (g_tcp.debug_thread) CloseHandle(g_tcp.debug_thread);
            g_tcp.debug_thread =
                srv_start_thread(srv_debug_text_thread, &g_tcp.debug_state, nullptr);
        }
        LeaveCriticalSection(&g_tcp.debug_thread_lock);
    } else {
        LeaveCriticalSection(&g_tcp.client_table_lock);
    }
    return 1;
}

int srv_remove_debug_client(u32 slot, bool by_debug_thread) {
    EnterCriticalSection(&g_tcp.client_table_lock);
    if (slot < SRV_DEBUG_CLIENT_SLOTS) srv_close_socket(&g_tcp.debug_clients[slot]);
    int count = 0;
    for (auto& c : g_tcp.debug_clients) count += srv_sock(&c) != INVALID_SOCKET;
    if (count == 0 && !by_debug_thread) {
        EnterCriticalSection(&g_tcp.debug_thread_lock);
        LeaveCriticalSection(&g_tcp.client_table_lock);
        if (srv_running(&g_tcp.debug_state)) {
            srv_signal_debug_stop();
            srv_stop_thread(&g_tcp.debug_thread, &g_tcp.debug_state);
        }
        LeaveCriticalSection(&g_tcp.debug_thread_lock);
    } else {
        LeaveCriticalSection(&g_tcp.client_table_lock);
    }
    return count;
}

error_code srv_signal_debug_stop() {
    srv_set_state(&g_tcp.debug_state, SRV_THREAD_STOPPING);
    return srv_lib().pkd_control(IOCTL_PKD_WAKE_CONSOLE, nullptr, 0, nullptr, 0, nullptr)
               ? ERR_OK
               : ERR_DRIVER_FAILURE;
}

DWORD srv_debug_text_thread(LPVOID) {
    srv_set_state(&g_tcp.debug_state, SRV_THREAD_RUNNING);
    static char text[SRV_DEBUG_TEXT_CHUNK + 1];
    bool clients_left = true;
    while (srv_running(&g_tcp.debug_state) && clients_left) {
        pkd_console_request req{addr_of(text), SRV_DEBUG_TEXT_CHUNK, 1};
        if (!srv_lib().pkd_control(IOCTL_PKD_READ_CONSOLE, &req, sizeof req, nullptr, 0, nullptr)) {
            srv_set_state(&g_tcp.debug_state, SRV_THREAD_ENDED);
            return ERR_DRIVER_FAILURE;
        }
        if (!srv_running(&g_tcp.debug_state)) break;
        if (req.capacity == 0) continue;
        text[req.capacity] = 0;
        for (u32 i = 0; i < SRV_DEBUG_CLIENT_SLOTS && clients_left; ++i) {
            EnterCriticalSection(&g_tcp.client_table_lock);
            SOCKET c = srv_sock(&g_tcp.debug_clients[i]);
            if (c != INVALID_SOCKET) {
                int r = srv_send_text(c, text);
                if (r == 0 || r == -1) clients_left = srv_remove_debug_client(i, true) > 0;
            }
            LeaveCriticalSection(&g_tcp.client_table_lock);
        }
    }
    for (u32 i = 0; i < SRV_DEBUG_CLIENT_SLOTS; ++i) {
        EnterCriticalSection(&g_tcp.client_table_lock);
        SOCKET c = srv_sock(&g_tcp.debug_clients[i]);
        if (c != INVALID_SOCKET) {
            srv_send_text(c, SRV_TEXT_DEBUG_EXIT);
            srv_remove_debug_client(i, true);
        }
        LeaveCriticalSection(&g_tcp.client_table_lock);
    }
    srv_set_state(&g_tcp.debug_state, SRV_THREAD_ENDED);
    return 0;
}
