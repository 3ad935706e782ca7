// The TCP side: socket operations with time-outs, frame receive and reply
// send on the macro client's socket, the four listeners and the 10 ms
// service pass, the macro-client thread and the console clients with their
// debug-text thread.
#include <algorithm>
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
// What the service pass reads at most from a client that only receives
// (SRQ, console) before it goes on: a flood is drained at once, and a
// sender that never stops still leaves the other ports served.
constexpr u32 DRAIN_LIMIT = 1u << 20;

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

// Every client socket: non-blocking, so that no send waits beyond the time
// its caller gives it, and with keep-alive, so that a host that vanished
// without closing is let go.
void set_client_options(SOCKET s) {
    u_long on = 1;
    ioctlsocket(s, FIONBIO, &on);
    tcp_keepalive k{1, SRV_KEEPALIVE_IDLE_MS, SRV_KEEPALIVE_INTERVAL_MS};
    DWORD returned = 0;
    WSAIoctl(s, SIO_KEEPALIVE_VALS, &k, sizeof k, nullptr, 0, &returned, nullptr, nullptr);
}

bool would_block() { return WSAGetLastError() == WSAEWOULDBLOCK; }

// One receive into the free space of the frame buffer, on the macro
// client's socket. Its wait watches for urgent data as well: a client that
// sends urgent data is let go (-1, as for a socket in error), seen by this
// thread's own wait before a receive could pass the urgent mark, so that
// no other thread has to wait on the socket (which Linux would wake on
// every segment of every frame).
int read_more(SOCKET s, u8* buffer, u32 have, u32 want, int timeout_ms, u32* got) {
    *got = 0;
    fd_set readable, urgent;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    FD_ZERO(&urgent);
    FD_SET(s, &urgent);
    timeval tv = ms_to_timeval(timeout_ms);
    const int n = select(0, &readable, nullptr, &urgent, timeout_ms < 0 ? nullptr : &tv);
    if (n == SOCKET_ERROR || FD_ISSET(s, &urgent)) return -1;
    if (!FD_ISSET(s, &readable)) return 1;
    const int r = recv(s, reinterpret_cast<char*>(buffer + have), static_cast<int>(want), 0);
    if (r == SOCKET_ERROR) return would_block() ? 1 : -1;
    if (r == 0) return 0;
    *got = static_cast<u32>(r);
    return 2;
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
    if (n == SOCKET_ERROR) return would_block() ? 1 : -1;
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
    if (n == SOCKET_ERROR) return would_block() ? 1 : -1;
    if (n == 0) return 0;
    *size = static_cast<u32>(n);
    return 2;
}

void srv_close_socket(srv_socket* place) {
    SOCKET old = static_cast<SOCKET>(InterlockedExchange(place, static_cast<LONG>(INVALID_SOCKET)));
    if (old != INVALID_SOCKET) closesocket(old);
}

// ---- Frames ----

namespace {

// The wait of a read inside a frame: the stall limit, cut to what is left
// of the frame clock; 0 once the clock has run out.
int frame_wait(const srv_frame_clock* clock) {
    if (!clock || !clock->running) return FRAME_READ_MS;
    const DWORD used = GetTickCount() - clock->since;
    if (used >= SRV_FRAME_TIMEOUT_MS) return 0;
    const DWORD left = SRV_FRAME_TIMEOUT_MS - used;
    return left < DWORD(FRAME_READ_MS) ? int(left) : FRAME_READ_MS;
}

}  // namespace

int srv_recv_frame_on(SOCKET s, u8* buffer, u32* length, srv_frame_clock* clock) {
    const u32 capacity = *length;
    *length = 0;
    // A frame dropped on a stall leaves the clock running: a client that
    // began a frame has until the clock runs out to complete one.
    const int first_wait = frame_wait(clock);
    if (first_wait == 0) return SRV_RECV_LATE;
    u32 have = 0;
    int r = read_more(s, buffer, 0, capacity, std::min(first_wait, FIRST_READ_MS), &have);
    if (r != 2) return r == 1 && frame_wait(clock) == 0 ? SRV_RECV_LATE : r;
    if (clock) {
        if (!clock->running) clock->since = GetTickCount();
        clock->running = true;
        clock->letter = buffer[0];
    }
    // One more read of a frame: the stall's time-out ends it with 1 (the
    // partial frame is dropped), the frame clock's with SRV_RECV_LATE.
    auto more = [&](u32 at, u32 want, u32* got) {
        const int wait = frame_wait(clock);
        if (wait == 0) return SRV_RECV_LATE;
        const int rr = read_more(s, buffer, at, want, wait, got);
        return rr == 1 && wait < FRAME_READ_MS ? SRV_RECV_LATE : rr;
    };
    while (have < 2) {
        Sleep(0);
        u32 got;
        if ((r = more(have, capacity - have, &got)) != 2) return r;
        have += got;
    }
    u32 frame_length;
    if (!macro_is_long(macro_request_nibble(buffer[1]))) {
        frame_length = 2u + macro_request_nibble(buffer[1]);
    } else {
        while (have < 4) {
            Sleep(0);
            u32 got;
            if ((r = more(have, capacity - have, &got)) != 2) return r;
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
            if ((r = more(0, want, &got)) != 2) return r;
            have += got;
            Sleep(0);
        }
        if (clock) clock->running = false;
        return 3;
    }
    while (have < frame_length) {
        u32 got;
        if ((r = more(have, frame_length - have, &got)) != 2) return r;
        have += got;
        Sleep(0);
    }
    if (clock) clock->running = false;
    // Bytes beyond the frame that came in the same reads are dropped.
    *length = frame_length;
    return 2;
}

int srv_send_reply_on(SOCKET s, const u8* data, u32 length) {
    const DWORD start = GetTickCount();
    u32 sent = 0;
    while (sent < length) {
        int n =
            send(s, reinterpret_cast<const char*>(data + sent), static_cast<int>(length - sent), 0);
        if (n == SOCKET_ERROR) {
            if (!would_block()) return -1;
            n = 0;
        }
        sent += static_cast<u32>(n);
        if (sent == length) break;
        // The client takes the rest within the bound, or is let go.
        const DWORD used = GetTickCount() - start;
        if (used >= SRV_REPLY_SEND_TIMEOUT_MS) return SRV_SEND_LATE;
        if (select_one(s, 1, int(SRV_REPLY_SEND_TIMEOUT_MS - used)) < 0) return -1;
    }
    return static_cast<int>(length);
}

int srv_recv_frame(u8* buffer, u32* length, srv_frame_clock* clock) {
    return srv_recv_frame_on(srv_sock(&g_tcp.macro_client), buffer, length, clock);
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
            // The listener goes before the client can have a reply: a host
            // that reconnects at once after it would otherwise be taken into
            // the backlog of a listener about to close, and reset.
            srv_close_socket(&g_tcp.listener[L_MACRO]);
            set_client_options(s);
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
            srv_close_socket(&g_tcp.listener[L_SRQ]);
            set_client_options(s);
            set_socket(&g_tcp.srq_client, s);
        }
    }
    // 4. The console port: five clients.
    open_listener_reported(L_DEBUG);
    s = srv_accept_timed(srv_sock(&g_tcp.listener[L_DEBUG]), &peer, 1);
    if (s != INVALID_SOCKET) set_client_options(s);
    if (s != INVALID_SOCKET && !srv_add_debug_client(s)) {
        srv_send_text(s, SRV_TEXT_TOO_MANY);
        closesocket(s);
    }
    Sleep(0);
    // 5. Sockets in error, in one exception select of 10 ms. The macro
    // client's socket is watched by its own thread, whose every wait for
    // the client's bytes looks for urgent data too (read_more).
    fd_set set;
    FD_ZERO(&set);
    SOCKET sc = srv_sock(&g_tcp.srq_client);
    SOCKET dc[SRV_DEBUG_CLIENT_SLOTS];
    if (sc != INVALID_SOCKET) FD_SET(sc, &set);
    for (u32 i = 0; i < SRV_DEBUG_CLIENT_SLOTS; ++i) {
        dc[i] = srv_sock(&g_tcp.debug_clients[i]);
        if (dc[i] != INVALID_SOCKET) FD_SET(dc[i], &set);
    }
    if (set.fd_count == 0) return;
    fd_set readable = set;
    timeval tv = ms_to_timeval(10);
    if (select(0, nullptr, nullptr, &set, &tv) > 0) {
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
    // dropped, all that has come (up to DRAIN_LIMIT), and a client that
    // closed gives its slot back at once, not at the next text or service
    // request that fails to reach it.
    tv = ms_to_timeval(0);
    if (select(0, &readable, nullptr, nullptr, &tv) <= 0) return;
    u8 scratch[4096];
    auto gone = [&](SOCKET c) {
        for (u32 taken = 0; taken < DRAIN_LIMIT; taken += sizeof scratch) {
            int n = recv(c, reinterpret_cast<char*>(scratch), sizeof scratch, 0);
            if (n == 0) return true;
            if (n == SOCKET_ERROR) return !would_block();
        }
        return false;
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
    srv_frame_clock clock{};
    while (worker && srv_running(&g_tcp.macro_state)) {
        u32 length = SRV_FRAME_CAPACITY;
        int r = srv_recv_frame(g_frame, &length, &clock);
        if (r == 0 || r == -1) break;
        if (r == SRV_RECV_LATE) {
            // A frame begun and not completed in time: answered as the
            // serial link answers it, and the client is let go, so that a
            // silent or trickling host does not hold the port.
            u8 late[4];
            u32 late_length = 0;
            srv_error_reply(late, &late_length, clock.letter, srv_timeout_code(clock.letter));
            srv_send_reply(late, late_length);
            break;
        }
        if (r != 2) {
            Sleep(0);
            continue;
        }
        u8* reply = nullptr;
        u32 reply_length = SRV_REPLY_CAPACITY;
        int action = srv_dispatch_aligned(&g_buffers, g_frame, length, &reply, &reply_length, job);
        int sent = reply_length ? srv_send_reply(reply, reply_length) : 0;
        if (sent == SRV_SEND_LATE) break;  // a client that takes no reply is let go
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
