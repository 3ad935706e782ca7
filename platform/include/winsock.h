// Windows CE sockets on the host's sockets. The structures of addresses are
// the host's (the same layout); descriptor sets are Windows CE's (a count
// and an array), and the calls whose arguments differ from the host's are
// routed to the simulation's versions by name (macros: include this header
// after the standard headers).
#pragma once

#include <windows.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

typedef unsigned int SOCKET;
#define INVALID_SOCKET ((SOCKET)(~0u))
#define SOCKET_ERROR (-1)

#undef FD_SETSIZE
#define FD_SETSIZE 64
typedef struct ce_fd_set {
    u_int fd_count;
    SOCKET fd_array[FD_SETSIZE];
} ce_fd_set;

typedef struct WSAData {
    WORD wVersion;
    WORD wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
} WSADATA, *LPWSADATA;

#define WSABASEERR 10000
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEMSGSIZE 10040
#define WSAENOPROTOOPT 10042
#define WSAEOPNOTSUPP 10045
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTUNREACH 10065
#define WSANOTINITIALISED 10093

// SIO_KEEPALIVE_VALS: keep-alive of a connection, times in milliseconds.
// Windows CE sends CE_KEEPALIVE_PROBES probes one interval apart before it
// gives the connection up.
struct tcp_keepalive {
    u_long onoff;
    u_long keepalivetime;
    u_long keepaliveinterval;
};
#define SIO_KEEPALIVE_VALS 0x98000004u
#define CE_KEEPALIVE_PROBES 5

CE_API_BEGIN
int WSAStartup(WORD version, LPWSADATA data);
int WSACleanup(void);
// The error of the calling thread's last failed socket call.
int WSAGetLastError(void);
void WSASetLastError(int error);
int closesocket(SOCKET s);
int ioctlsocket(SOCKET s, long cmd, u_long* arg);
// Of the socket controls only SIO_KEEPALIVE_VALS; overlapped calls are not
// served.
int WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
             LPDWORD returned, LPVOID overlapped, LPVOID completion);
int ce_select(int nfds, ce_fd_set* readfds, ce_fd_set* writefds, ce_fd_set* exceptfds,
              const struct timeval* timeout);
SOCKET ce_socket(int af, int type, int protocol);
SOCKET ce_accept(SOCKET s, struct sockaddr* addr, int* addrlen);
// Binds as Windows CE does: a port whose earlier connections linger in
// TIME_WAIT (after a restart of the server or a board reset) binds again.
int ce_bind(SOCKET s, const struct sockaddr* addr, int addrlen);
int ce_send(SOCKET s, const char* buf, int len, int flags);
int ce_recv(SOCKET s, char* buf, int len, int flags);
int ce_getsockopt(SOCKET s, int level, int name, char* value, int* len);
int ce_getsockname(SOCKET s, struct sockaddr* addr, int* len);
int ce_getpeername(SOCKET s, struct sockaddr* addr, int* len);
CE_API_END

#ifndef CE_WINSOCK_NO_REDIRECT
#define fd_set ce_fd_set
#define select ce_select
#define socket ce_socket
#define accept ce_accept
#define bind ce_bind
#define send ce_send
#define recv ce_recv
#define getsockopt ce_getsockopt
#define getsockname ce_getsockname
#define getpeername ce_getpeername
#endif

#undef FD_ZERO
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#define FD_ZERO(set) (((ce_fd_set*)(set))->fd_count = 0)
#define FD_SET(fd, set)                                               \
    do {                                                              \
        ce_fd_set* ce_s_ = (ce_fd_set*)(set);                         \
        u_int ce_i_;                                                  \
        for (ce_i_ = 0; ce_i_ < ce_s_->fd_count; ++ce_i_)             \
            if (ce_s_->fd_array[ce_i_] == (SOCKET)(fd)) break;        \
        if (ce_i_ == ce_s_->fd_count && ce_s_->fd_count < FD_SETSIZE) \
            ce_s_->fd_array[ce_s_->fd_count++] = (SOCKET)(fd);        \
    } while (0)
#define FD_CLR(fd, set)                                                      \
    do {                                                                     \
        ce_fd_set* ce_s_ = (ce_fd_set*)(set);                                \
        for (u_int ce_i_ = 0; ce_i_ < ce_s_->fd_count; ++ce_i_)              \
            if (ce_s_->fd_array[ce_i_] == (SOCKET)(fd)) {                    \
                ce_s_->fd_array[ce_i_] = ce_s_->fd_array[--ce_s_->fd_count]; \
                break;                                                       \
            }                                                                \
    } while (0)
#define FD_ISSET(fd, set) ce_fd_isset((SOCKET)(fd), (ce_fd_set*)(set))
static inline int ce_fd_isset(SOCKET fd, const ce_fd_set* set) {
    for (u_int i = 0; i < set->fd_count; ++i)
        if (set->fd_array[i] == fd) return 1;
    return 0;
}
