// The Windows CE socket calls on the host's sockets. The socket numbers are
// the host's descriptors; select takes Windows CE descriptor sets.

#define CE_WINSOCK_NO_REDIRECT
#include <winsock.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "ce.h"
#include "sim/clock.h"
#include "sim/wince.h"

namespace {

thread_local int t_wsa_error = 0;  // errors that errno does not carry

int wsa_from_errno(int e) {
    switch (e) {
        case EINTR: return WSAEINTR;
        case EBADF: return WSAENOTSOCK;
        case EACCES: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE: return WSAEMFILE;
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEINPROGRESS;
        case EALREADY: return WSAEALREADY;
        case ENOTSOCK: return WSAENOTSOCK;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET: return WSAECONNRESET;
        case EPIPE: return WSAECONNRESET;
        case ENOBUFS: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        default: return WSAEINVAL;
    }
}

int failed() {
    t_wsa_error = wsa_from_errno(errno);
    return SOCKET_ERROR;
}

}  // namespace

// A socket that one thread closes while another still waits on it or is
// about to call with its number must never reach a newer connection that
// the host gave the same descriptor. closesocket therefore shuts the socket
// down (waking its waiters), puts a dead descriptor in its place at once
// (the connection is released, calls on the number fail) and frees the
// number itself only after a grace period.
namespace {

constexpr auto CLOSE_GRACE = std::chrono::seconds(2);

struct Reaper {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::pair<std::chrono::steady_clock::time_point, int>> numbers;
    bool started = false;
    int dead = -1;  // a socket that is shut down: every call on it fails

    // Made with the board's first socket, not at its first close, so that
    // the board's descriptors do not grow by one when a program closes a
    // socket for the first time.
    Reaper() { make_dead(); }
    bool make_dead() {
        if (dead < 0) {
            dead = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (dead >= 0) ::shutdown(dead, SHUT_RDWR);
        }
        return dead >= 0;
    }

    void run() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            if (numbers.empty()) {
                wake.wait(g);
                continue;
            }
            auto [due, fd] = numbers.front();
            if (std::chrono::steady_clock::now() < due) {
                wake.wait_until(g, due);
                continue;
            }
            numbers.pop_front();
            ::close(fd);
        }
    }
    size_t waiting() {
        std::lock_guard<std::mutex> g(lock);
        return numbers.size();
    }
    // 0 retired, 1 retired before (a second close), -1 not possible.
    int retire(int fd) {
        std::lock_guard<std::mutex> g(lock);
        if (!make_dead()) return -1;
        if (!started) {
            started = true;
            std::thread([this] { run(); }).detach();
        }
        for (auto& [due, n] : numbers)
            if (n == fd) return 1;  // closed already: the number waits for its release
        if (::dup2(dead, fd) < 0) return -1;
        numbers.push_back({std::chrono::steady_clock::now() + CLOSE_GRACE, fd});
        wake.notify_one();
        return 0;
    }
};

Reaper& reaper() {
    static Reaper* r = new Reaper;  // outlives the process's static objects
    return *r;
}

}  // namespace

namespace {

// Board port -> host port, set by tests (sim::wince::map_port).
std::mutex g_port_lock;
std::vector<std::pair<u16, u16>> g_port_map;

// The port a host socket uses for a board port, or the reverse.
u16 mapped_port(u16 port, bool to_host) {
    std::lock_guard<std::mutex> g(g_port_lock);
    for (auto [board, host] : g_port_map)
        if ((to_host ? board : host) == port) return to_host ? host : board;
    return port;
}

}  // namespace

namespace sim::wince {
size_t sockets_closing() { return reaper().waiting(); }

void map_port(u16 board_port, u16 host_port) {
    std::lock_guard<std::mutex> g(g_port_lock);
    std::erase_if(g_port_map, [&](const auto& e) { return e.first == board_port; });
    if (host_port) g_port_map.push_back({board_port, host_port});
}

bool board_listens_on(u16 board_port) {
    const u16 host_port = mapped_port(board_port, true);
    auto listens = [host_port](int fd) {
        int listening = 0;
        socklen_t l = sizeof listening;
        sockaddr_in a{};
        socklen_t al = sizeof a;
        return ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &l) == 0 && listening &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) == 0 &&
               a.sin_family == AF_INET && ntohs(a.sin_port) == host_port;
    };
    // The descriptor found last is asked first: a caller that polls a
    // listener that stays costs two calls, not a walk of every descriptor.
    static std::atomic<int> last{-1};
    const int known = last.load();
    if (known >= 0 && listens(known)) return true;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long fd = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end || fd == ::dirfd(d)) continue;
        if (listens(int(fd))) {
            last.store(int(fd));
            found = true;
            break;
        }
    }
    ::closedir(d);
    return found;
}
}  // namespace sim::wince

extern "C" {

int WSAStartup(WORD, LPWSADATA data) {
    if (data) {
        *data = WSADATA{};
        data->wVersion = MAKEWORD(1, 1);
        data->wHighVersion = MAKEWORD(2, 2);
    }
    return 0;
}

int WSACleanup(void) { return 0; }
// Calls that go straight to the host leave their error in errno.
int WSAGetLastError(void) { return errno ? wsa_from_errno(errno) : t_wsa_error; }
void WSASetLastError(int error) {
    t_wsa_error = error;
    errno = 0;
}

int closesocket(SOCKET s) {
    int type = 0;
    socklen_t tl = sizeof type;
    if (::getsockopt(int(s), SOL_SOCKET, SO_TYPE, &type, &tl) != 0) return failed();
    const int saved = errno;
    ::shutdown(int(s), SHUT_RDWR);  // fails for a socket that was never connected
    errno = saved;
    switch (reaper().retire(int(s))) {
        case 0: return 0;
        case 1: errno = ENOTSOCK; return failed();
        default: return ::close(int(s)) == 0 ? 0 : failed();
    }
}

int ce_select(int, ce_fd_set* readfds, ce_fd_set* writefds, ce_fd_set* exceptfds,
              const struct timeval* timeout) {
    // The sets on the stack: a select per received frame allocates nothing.
    pollfd fds[3 * FD_SETSIZE];
    nfds_t count = 0;
    auto add = [&](ce_fd_set* set, short ev) {
        if (!set) return;
        if (set->fd_count > FD_SETSIZE) set->fd_count = FD_SETSIZE;
        for (u_int i = 0; i < set->fd_count; ++i) fds[count++] = {int(set->fd_array[i]), ev, 0};
    };
    add(readfds, POLLIN);
    add(writefds, POLLOUT);
    add(exceptfds, POLLPRI);
    int ms = timeout ? int(timeout->tv_sec * 1000 + timeout->tv_usec / 1000) : -1;
    int n;
    do {
        n = ::poll(fds, count, ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failed();
    // A timed wait that found nothing is an idle poll of its thread (see the
    // quiet sleep); one that found something is work.
    if (n == 0 && timeout)
        sim::note_idle_descriptor_wait(fds, static_cast<unsigned>(count));
    else
        sim::note_descriptor_work();
    int total = 0;
    size_t k = 0;
    auto keep = [&](ce_fd_set* set, short ev) {
        if (!set) return;
        u_int w = 0;
        for (u_int i = 0; i < set->fd_count; ++i, ++k) {
            short got = fds[k].revents;
            bool hit =
                (got & ev) || (ev == POLLIN && (got & (POLLHUP | POLLERR))) || (got & POLLNVAL);
            if (hit) set->fd_array[w++] = set->fd_array[i];
        }
        set->fd_count = w;
        total += int(w);
    };
    keep(readfds, POLLIN);
    keep(writefds, POLLOUT);
    keep(exceptfds, POLLPRI);
    return total;
}

// Never raises SIGPIPE: a peer that went away is an error result.
int ce_send(SOCKET s, const char* buf, int len, int flags) {
    sim::note_descriptor_work();
    ssize_t n = ::send(int(s), buf, size_t(len), flags | MSG_NOSIGNAL);
    return n < 0 ? failed() : int(n);
}

int ce_recv(SOCKET s, char* buf, int len, int flags) {
    sim::note_descriptor_work();
    ssize_t n;
    do {
        n = ::recv(int(s), buf, size_t(len), flags);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? failed() : int(n);
}

SOCKET ce_accept(SOCKET s, struct sockaddr* addr, int* addrlen) {
    sim::note_descriptor_work();
    socklen_t l = addrlen ? socklen_t(*addrlen) : 0;
    int r;
    do {
        r = ::accept4(int(s), addr, addrlen ? &l : nullptr, SOCK_CLOEXEC);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        failed();
        return INVALID_SOCKET;
    }
    if (addrlen) *addrlen = int(l);
    return SOCKET(r);
}

int ce_bind(SOCKET s, const struct sockaddr* addr, int addrlen) {
    int type = 0;
    socklen_t tl = sizeof type;
    if (::getsockopt(int(s), SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM) {
        int one = 1;
        ::setsockopt(int(s), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in mapped{};
    if (addr && addr->sa_family == AF_INET && addrlen >= int(sizeof mapped)) {
        std::memcpy(&mapped, addr, sizeof mapped);
        mapped.sin_port = htons(mapped_port(ntohs(mapped.sin_port), true));
        addr = reinterpret_cast<const sockaddr*>(&mapped);
    }
    return ::bind(int(s), addr, socklen_t(addrlen)) == 0 ? 0 : failed();
}

SOCKET ce_socket(int af, int type, int protocol) {
    reaper();
    int r = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (r < 0) {
        failed();
        return INVALID_SOCKET;
    }
    return SOCKET(r);
}

int ce_getsockopt(SOCKET s, int level, int name, char* value, int* len) {
    socklen_t l = len ? socklen_t(*len) : 0;
    if (::getsockopt(int(s), level, name, value, &l) != 0) return failed();
    if (len) *len = int(l);
    return 0;
}

int ce_getsockname(SOCKET s, struct sockaddr* addr, int* len) {
    socklen_t l = len ? socklen_t(*len) : 0;
    if (::getsockname(int(s), addr, &l) != 0) return failed();
    if (addr && addr->sa_family == AF_INET && l >= sizeof(sockaddr_in)) {
        auto* in = reinterpret_cast<sockaddr_in*>(addr);
        in->sin_port = htons(mapped_port(ntohs(in->sin_port), false));
    }
    if (len) *len = int(l);
    return 0;
}

int ce_getpeername(SOCKET s, struct sockaddr* addr, int* len) {
    socklen_t l = len ? socklen_t(*len) : 0;
    if (::getpeername(int(s), addr, &l) != 0) return failed();
    if (len) *len = int(l);
    return 0;
}

int ioctlsocket(SOCKET s, long cmd, u_long* arg) {
    if (cmd == long(FIONBIO) && arg) {
        int fl = fcntl(int(s), F_GETFL);
        if (fl < 0 || fcntl(int(s), F_SETFL, *arg ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK)) != 0)
            return failed();
        return 0;
    }
    if (cmd == long(FIONREAD) && arg) {
        int n = 0;
        if (::ioctl(int(s), FIONREAD, &n) != 0) return failed();
        *arg = u_long(n);
        return 0;
    }
    errno = EINVAL;
    return SOCKET_ERROR;
}

int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD in_size, LPVOID, DWORD, LPDWORD returned,
             LPVOID overlapped, LPVOID completion) {
    if (code != SIO_KEEPALIVE_VALS || !in || in_size < sizeof(tcp_keepalive) || overlapped ||
        completion) {
        errno = EINVAL;
        return SOCKET_ERROR;
    }
    const auto* k = static_cast<const tcp_keepalive*>(in);
    const int on = k->onoff ? 1 : 0;
    if (::setsockopt(int(s), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return failed();
    if (on) {
        // The host counts whole seconds.
        const int idle = std::max(1, int(k->keepalivetime / 1000));
        const int interval = std::max(1, int(k->keepaliveinterval / 1000));
        const int probes = CE_KEEPALIVE_PROBES;
        if (::setsockopt(int(s), IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
            ::setsockopt(int(s), IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
            ::setsockopt(int(s), IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
            return failed();
    }
    if (returned) *returned = 0;
    return 0;
}

}  // extern "C"
