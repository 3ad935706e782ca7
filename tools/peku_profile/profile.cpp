// The profiling server: start-up and stop, the profile ring and its two
// workers, and the socket thread that takes one client at a time.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "board/access.h"
#include "board/ost.h"
#include "peku/hostdrv.h"
#include "profile.h"

#include <winsock.h>

#include "peku/server_address.h"

namespace {

struct prof_state {
    HANDLE pkd = INVALID_HANDLE_VALUE;  // PKD1:, opened once
    u32 timer = 0;                      // the OS timer's view
    void* timer_view = nullptr;
    u16 port = PROF_DEFAULT_PORT;
    u8* ring = nullptr;
    std::atomic<u32> write{0};  // byte offsets into the ring; the get-data thread's
    std::atomic<u32> read{0};   // the connection thread's
    LONG volatile count = 0;    // bytes in the ring, changed only by interlocked add
    HANDLE data_event = nullptr;
    std::atomic<bool> stop{false};
    std::atomic<SOCKET> client{INVALID_SOCKET};
    // A worker sets its flag just before it suspends itself and clears it
    // once it runs again, so the socket thread knows when both are parked
    // and resumes each until it really runs.
    std::atomic<bool> data_parked{false}, connection_parked{false};
    HANDLE data_thread = nullptr, connection_thread = nullptr;
    trace_record staging[PROF_FETCH_RECORDS];
};
prof_state g;

u32 timer_count() { return board::reg_read32(g.timer + board::ost::OSCR); }

bool client_connected() { return g.client.load() != INVALID_SOCKET; }

// Closes the client once, whichever thread sees it fail first.
void close_client() {
    const SOCKET s = g.client.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) closesocket(s);
}

void park(std::atomic<bool>* parked) {
    parked->store(true);
    SuspendThread(GetCurrentThread());
    parked->store(false);
}

// Resumes a parked worker until it runs: a resume that came before its
// suspension would be lost.
void wake(HANDLE thread, const std::atomic<bool>& parked) {
    while (parked.load()) {
        ResumeThread(thread);
        if (parked.load()) Sleep(1);
    }
}

bool prof_start_winsock() {
    WSADATA data;
    const int r = WSAStartup(MAKEWORD(2, 2), &data);
    if (r == 0) return true;
    switch (r) {
        case 10067: std::printf("WinSock tasklimit reached.\n"); break;
        case 10091: std::printf("WinSock Network not ready.\n"); break;
        case 10092: std::printf("WinSock Version doesn't match.\n"); break;
        default: std::printf("WinSock unavailable.\n"); break;
    }
    return false;
}

SOCKET prof_open_listener(u32 address, u16 port, const char* label) {
    const SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) {
        std::printf("Unable to get Socket %s. Error: 0x%X\n", label, unsigned(WSAGetLastError()));
        return INVALID_SOCKET;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::printf("Unable to bind Socket %s. Error: 0x%X\n", label, unsigned(WSAGetLastError()));
        closesocket(s);
        return INVALID_SOCKET;
    }
    if (listen(s, 1) != 0) {
        std::printf("Unable to listen at Socket %s. Error: 0x%X\n", label,
                    unsigned(WSAGetLastError()));
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

timeval ms_to_timeval(u32 ms) {
    timeval tv;
    tv.tv_sec = long(ms / 1000);
    tv.tv_usec = long(ms % 1000) * 1000;
    return tv;
}

// A connection waiting on the listener within ms, or INVALID_SOCKET.
SOCKET prof_accept_timed(SOCKET listener, sockaddr_in* peer, u32 ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(listener, &set);
    timeval tv = ms_to_timeval(ms);
    if (select(0, &set, nullptr, nullptr, &tv) <= 0) return INVALID_SOCKET;
    int length = sizeof *peer;
    const SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(peer), &length);
    if (s == INVALID_SOCKET) std::printf("Error accept: 0x%X\n", unsigned(WSAGetLastError()));
    return s;
}

// True when the socket reports an error within ms, or its peer has closed
// it: the client sends nothing, so a readable socket with no data is one
// whose peer went away (without this, a silent stream would never notice).
bool prof_socket_has_error(SOCKET s, u32 ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv = ms_to_timeval(ms);
    if (select(0, nullptr, nullptr, &set, &tv) > 0) return true;
    FD_ZERO(&set);
    FD_SET(s, &set);
    tv = ms_to_timeval(0);
    if (select(0, &set, nullptr, nullptr, &tv) <= 0) return false;
    char b;
    return recv(s, &b, 1, MSG_PEEK) <= 0;
}

int prof_send_timed(SOCKET s, const u8* data, u32 length, u32 ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv = ms_to_timeval(ms);
    const int r = select(0, nullptr, &set, nullptr, &tv);
    if (r < 1) return r;
    return send(s, reinterpret_cast<const char*>(data), int(length), 0);
}

void* map_timer() {
    void* v = VirtualAlloc(nullptr, PROF_OST_VIEW_BYTES, MEM_RESERVE, PAGE_NOACCESS);
    if (!v) return nullptr;
    if (!VirtualCopy(v, reinterpret_cast<void*>(uintptr_t(PROF_OST_PHYSICAL >> 8)),
                     PROF_OST_VIEW_BYTES, PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL)) {
        VirtualFree(v, 0, MEM_RELEASE);
        return nullptr;
    }
    return v;
}

// The port of the command line: one decimal number 1-65535 (blanks
// around it allowed); empty: the default.
bool read_port(LPCWSTR line, u16* port) {
    std::u16string_view t(line ? line : u"");
    while (!t.empty() && t.front() == u' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == u' ') t.remove_suffix(1);
    if (t.empty()) {
        *port = PROF_DEFAULT_PORT;
        return true;
    }
    if (t.size() > 5) return false;
    u32 v = 0;
    for (char16_t c : t) {
        if (c < u'0' || c > u'9') return false;
        v = v * 10 + u32(c - u'0');
    }
    if (v < 1 || v > 65535) return false;
    *port = u16(v);
    return true;
}

// Resumes a thread (a parked worker sees the stop flag as soon as it runs)
// and waits up to 500 ms for its end; a resume that came just before the
// thread parked itself is lost, so it is resumed again after each 500 ms.
void finish_thread(HANDLE* thread) {
    if (!*thread) return;
    do ResumeThread(*thread);
    while (WaitForSingleObject(*thread, 500) == WAIT_TIMEOUT);
    CloseHandle(*thread);
    *thread = nullptr;
}

// The console: a key other than a newline ends the server. At the end of
// input (started in the background) there is no key: it serves on.
DWORD console_thread(LPVOID event) {
    for (;;) {
        const int c = std::getchar();
        if (c == EOF) return 0;
        if (c != '\n' && c != '\r') break;
    }
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

}  // namespace

u32 prof_get_kernel_handle(HANDLE* device) {
    if (*device == INVALID_HANDLE_VALUE)
        *device =
            CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (*device == INVALID_HANDLE_VALUE) return 0xFFFFFFFFu;
    u32 handle = 0;
    DWORD got = 0;
    if (!ReadFile(*device, &handle, sizeof handle, &got, nullptr) || got != sizeof handle) {
        CloseHandle(*device);
        *device = INVALID_HANDLE_VALUE;
        return 0xFFFFFFFFu;
    }
    return handle;
}

int prof_init_profiling(u32 argument) {
    u32 answer = 0;
    DWORD returned = 0;
    if (!DeviceIoControl(g.pkd, IOCTL_PKD_PROFILE_BUFFER, &argument, sizeof argument, &answer,
                         sizeof answer, &returned, nullptr)) {
        std::printf("InitProfiling returns false\n");
        return 0;
    }
    if (returned != sizeof answer) {
        std::printf("InitProfiling returns %u Bytes\n", unsigned(returned));
        return 0;
    }
    if (!argument) {
        if (answer) {
            std::printf("InitProfiling returns Error: %04X\n", answer);
            return 0;
        }
        return 1;
    }
    if (!(answer & PKD_PROFILE_STARTED)) {
        std::printf("InitProfiling returns Error: %04X\n", answer);
        return 0;
    }
    // The stream's header record: the trace delay and the mark.
    const trace_record head{answer & ~PKD_PROFILE_STARTED, PROF_HEADER_MARK};
    const u32 w = g.write.load(std::memory_order_relaxed);
    std::memcpy(g.ring + w, &head, sizeof head);
    g.write.store((w + sizeof head) % PROF_RING_BYTES, std::memory_order_release);
    InterlockedExchange(&g.count, sizeof head);
    SetEvent(g.data_event);
    std::printf("InitProfiling ok Delay: %u\n", answer & ~PKD_PROFILE_STARTED);
    return 1;
}

u32 prof_fetch_records() {
    const u32 end = timer_count() + PROF_BATCH_TICKS;
    u32 fetched = 0;
    // The batch's end is compared by the signed difference, so that it
    // holds across the counter's wrap.
    while (client_connected() && InterlockedExchangeAdd(&g.count, 0) < LONG(PROF_RING_BYTES) &&
           fetched < PROF_BATCH_RECORDS && i32(end - timer_count()) > 0) {
        const u32 w = g.write.load(std::memory_order_relaxed);
        const u32 r = g.read.load(std::memory_order_acquire);
        u32 room = (r > w ? r - w : PROF_RING_BYTES - w) / sizeof(trace_record);
        if (room > PROF_FETCH_RECORDS) room = PROF_FETCH_RECORDS;
        pkd_profile_request req{PROF_FETCH_WAIT_MS, room, addr_of(g.staging)};
        const BOOL ok = DeviceIoControl(g.pkd, IOCTL_PKD_READ_PROFILE, &req, sizeof req, nullptr, 0,
                                        nullptr, nullptr);
        if (g.stop.load() || !client_connected()) return 0;
        if (!ok) continue;
        const u32 n = req.capacity <= room ? req.capacity : room;
        if (!n) continue;
        std::memcpy(g.ring + w, g.staging, n * sizeof(trace_record));
        g.write.store((w + n * sizeof(trace_record)) % PROF_RING_BYTES, std::memory_order_release);
        InterlockedExchangeAdd(&g.count, LONG(n * sizeof(trace_record)));
        fetched += n;
    }
    return g.stop.load() ? 0 : fetched;
}

DWORD prof_get_data_thread(LPVOID) {
    std::printf("starting GetDataThread\n");
    while (!g.stop.load()) {
        std::printf("suspend GetDataThread\n");
        park(&g.data_parked);
        std::printf("wakeup GetDataThread\n");
        if (g.stop.load()) break;
        if (!client_connected()) continue;
        if (!prof_init_profiling(PROF_START_ARG)) {
            close_client();
            continue;
        }
        while (!g.stop.load() && client_connected()) {
            if (InterlockedExchangeAdd(&g.count, 0) >= LONG(PROF_RING_BYTES)) {
                Sleep(10);
            } else if (prof_fetch_records()) {
                SetEvent(g.data_event);
            }
        }
        prof_init_profiling(0);
    }
    std::printf("exiting GetDataThread\n");
    return 0;
}

DWORD prof_connection_thread(LPVOID) {
    std::printf("starting ConnectionThread\n");
    while (!g.stop.load()) {
        std::printf("suspend ConnectionThread\n");
        park(&g.connection_parked);
        std::printf("wakeup ConnectionThread\n");
        while (!g.stop.load() && client_connected()) {
            if (WaitForSingleObject(g.data_event, PROF_DATA_WAIT_MS) == WAIT_TIMEOUT) continue;
            while (InterlockedExchangeAdd(&g.count, 0) != 0) {
                if (g.stop.load()) goto done;
                const SOCKET s = g.client.load();
                if (s == INVALID_SOCKET) break;
                const u32 r = g.read.load(std::memory_order_relaxed);
                u32 length = u32(InterlockedExchangeAdd(&g.count, 0));
                if (length > PROF_RING_BYTES - r) length = PROF_RING_BYTES - r;
                const int sent = prof_send_timed(s, g.ring + r, length, PROF_SEND_WAIT_MS);
                if (sent == 0) {
                    Sleep(1);
                    continue;
                }
                if (sent < 0) {
                    std::printf("Socket write error -> closing connection\n");
                    close_client();
                    break;
                }
                g.read.store((r + u32(sent)) % PROF_RING_BYTES, std::memory_order_release);
                InterlockedExchangeAdd(&g.count, -LONG(sent));
            }
        }
    }
done:
    std::printf("exiting ConnectionThread\n");
    return 0;
}

DWORD prof_socket_thread(LPVOID) {
    std::printf("starting SocketThread\n");
    // The board's address for its servers, as the macro server's ports
    // have it: the kernel's trace is no business of other networks.
    u32 address = 0;
    if (!peku::read_server_address(&address)) {
        std::printf("Unable to bind Socket %s. Error: 0x%X\n", "Server",
                    unsigned(WSAEADDRNOTAVAIL));
        return 1;
    }
    const SOCKET listener = prof_open_listener(address, g.port, "Server");
    if (listener == INVALID_SOCKET) return 1;
    while (!g.stop.load()) {
        sockaddr_in peer{};
        const SOCKET s = prof_accept_timed(listener, &peer, PROF_ACCEPT_WAIT_MS);
        if (s != INVALID_SOCKET) {
            std::printf("Incomming connection from %s\n", inet_ntoa(peer.sin_addr));
            if (g.stop.load()) {
                std::printf("Connection refused (program end)\n");
                closesocket(s);
            } else if (client_connected()) {
                closesocket(s);
                std::printf("Connection refused (only one connection allowed)\n");
            } else {
                // The workers may still finish the last client's batch or
                // send: the ring is reset only once both are parked.
                while (!(g.data_parked.load() && g.connection_parked.load()) && !g.stop.load())
                    Sleep(1);
                InterlockedExchange(&g.count, 0);
                g.read.store(0, std::memory_order_release);
                g.write.store(0, std::memory_order_release);
                g.client.store(s);
                wake(g.data_thread, g.data_parked);
                wake(g.connection_thread, g.connection_parked);
                Sleep(50);
            }
        }
        const SOCKET c = g.client.load();
        if (c != INVALID_SOCKET && prof_socket_has_error(c, PROF_ERROR_WAIT_MS)) {
            close_client();
            std::printf("Socket disconnected(?)\n");
        }
        Sleep(1);
    }
    close_client();
    closesocket(listener);
    std::printf("exiting SocketThread\n");
    return 0;
}

int prof_main(LPCWSTR command_line) {
    std::printf("PekU profile server 1.A.001 05-09-2012\n");
    g.timer_view = map_timer();
    if (!g.timer_view) {
        std::printf("Error mapping Timer\n");
        return PROF_EXIT_SETUP;
    }
    g.timer = addr_of(g.timer_view);
    auto end = [](int code) {
        VirtualFree(g.timer_view, 0, MEM_RELEASE);
        g.timer_view = nullptr;
        return code;
    };
    if (!read_port(command_line, &g.port)) {
        std::printf("Usage: peku_profile [port]\n");
        return end(PROF_EXIT_SETUP);
    }
    std::printf("Starting profiling server on port %u\n", unsigned(g.port));
    if (!prof_start_winsock()) return end(PROF_EXIT_SETUP);
    if (prof_get_kernel_handle(&g.pkd) == 0xFFFFFFFFu) {
        std::printf("Error connecting PekU!\n");
        return end(PROF_EXIT_NO_KERNEL);
    }
    g.ring = static_cast<u8*>(LocalAlloc(LMEM_FIXED, PROF_RING_BYTES));
    if (!g.ring) {
        std::printf("Error allocate buffer memory: %u\n", unsigned(GetLastError()));
        CloseHandle(g.pkd);
        return end(PROF_EXIT_NO_RING);
    }
    g.data_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!g.data_event) {
        std::printf("Error create event: %u\n", unsigned(GetLastError()));
        LocalFree(g.ring);
        CloseHandle(g.pkd);
        return end(PROF_EXIT_NO_EVENT);
    }
    g.connection_thread = CreateThread(nullptr, 0, prof_connection_thread, nullptr, 0, nullptr);
    g.data_thread = CreateThread(nullptr, 0, prof_get_data_thread, nullptr, 0, nullptr);
    Sleep(50);
    HANDLE socket_thread = CreateThread(nullptr, 0, prof_socket_thread, nullptr, 0, nullptr);
    int code = PROF_EXIT_OK;
    if (g.connection_thread && g.data_thread && socket_thread) {
        HANDLE key = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE console = CreateThread(nullptr, 0, console_thread, key, 0, nullptr);
        // Until a key, or until the socket thread ended early: its listener
        // could not open, and the server would serve nobody.
        HANDLE waits[2] = {key, socket_thread};
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
            code = PROF_EXIT_SETUP;
        if (console) CloseHandle(console);
        CloseHandle(key);
    }
    // The stop flag, then a Windows CE signal: the data event wakes the
    // connection thread, and its signal ends the socket thread's quiet wait
    // between idle accept polls as any signal does, so that every thread
    // sees the flag at once.
    g.stop.store(true);
    SetEvent(g.data_event);
    finish_thread(&g.data_thread);
    finish_thread(&g.connection_thread);
    finish_thread(&socket_thread);
    CloseHandle(g.data_event);
    LocalFree(g.ring);
    g.ring = nullptr;
    CloseHandle(g.pkd);
    g.pkd = INVALID_HANDLE_VALUE;
    std::printf("Exiting profiling server\n");
    return end(code);
}
