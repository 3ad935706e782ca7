// The macro server's test board and host-side clients. A test program
// boots one board from a throwaway device folder, starts the host driver
// (PKD1:) and so the real kernel, writes the server's registry values with
// its own loopback address (own_address), so that test programs run in
// parallel, and can
// start peku_ms.exe as its own process. Clients are plain host sockets, as
// a host computer reaches the board.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "peku/hostdrv.h"
#include "peku/macro_server.h"
#include "peku/wtext.h"
#include "sim/interrupts.h"
#include "sim/wince.h"
#include "testsupport/board.h"

namespace srv_test {

using bytes = std::vector<u8>;

inline bytes hex(const char* text) {
    bytes out;
    for (const char* p = text; *p;) {
        while (*p == ' ') ++p;
        if (!*p) break;
        out.push_back(static_cast<u8>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return out;
}

inline std::string to_hex(const bytes& b) {
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        std::snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i]);
        s += t;
    }
    return s;
}

inline void put16(bytes& b, size_t at, u16 v) {
    if (b.size() < at + 2) b.resize(at + 2);
    b[at] = static_cast<u8>(v);
    b[at + 1] = static_cast<u8>(v >> 8);
}
inline void put32(bytes& b, size_t at, u32 v) {
    put16(b, at, static_cast<u16>(v));
    put16(b, at + 2, static_cast<u16>(v >> 16));
}
inline u16 get16(const bytes& b, size_t at) { return static_cast<u16>(b[at] | (b[at + 1] << 8)); }
inline u32 get32(const bytes& b, size_t at) { return get16(b, at) | (u32(get16(b, at + 2)) << 16); }

// A long frame of a command word with its data behind offset 4 (the u16 at
// 2 is the frame length less 2).
inline bytes long_frame(u16 word, const bytes& tail) {
    bytes f(4);
    put16(f, 0, word);
    f.insert(f.end(), tail.begin(), tail.end());
    put16(f, 2, static_cast<u16>(f.size() - 2));
    return f;
}

// The file commands' frames and the error reply form.
inline bytes open_frame(u8 mode, const std::string& name) {
    bytes tail(2);
    tail[0] = mode;
    tail.insert(tail.end(), name.begin(), name.end());
    tail.push_back(0);  // the NUL's place at offset (u16 at 2)
    tail.push_back(0);
    bytes f = long_frame(SRV_FILE_OPEN, tail);
    put16(f, 2, static_cast<u16>(f.size() - 2));
    return f;
}
inline bytes handle_frame(u16 word, u32 handle) {
    bytes f(6);
    put16(f, 0, word);
    put32(f, 2, handle);
    return f;
}
inline bytes write_frame(u32 handle, const bytes& data) {
    bytes tail(8);
    put32(tail, 0, handle);
    tail.insert(tail.end(), data.begin(), data.end());
    bytes f = long_frame(SRV_FILE_WRITE, tail);
    put16(f, 2, static_cast<u16>(f.size()));  // data end at offset (u16 at 2)
    f.resize(f.size() + 2);
    return f;
}
inline bytes read_frame(u16 count, u32 handle) {
    bytes f(12);
    put16(f, 0, SRV_FILE_READ);
    put16(f, 2, count);
    put32(f, 4, handle);
    return f;
}
inline bytes seek_frame(u32 origin, u32 handle, i32 offset) {
    bytes f(14);
    put16(f, 0, SRV_FILE_SEEK);
    put32(f, 2, origin);
    put32(f, 6, handle);
    put32(f, 10, static_cast<u32>(offset));
    return f;
}
inline bytes error_reply(u8 letter, u16 code) {
    bytes r = {letter, 0, 0, 0};
    put16(r, 2, code);
    return r;
}

// The loopback address of this test program: made of its process id, so
// that every test program running on the machine, of any build, serves
// apart from the others.
inline std::string own_address() {
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(100 + ((pid >> 16) & 0x7F)) + "." +
           std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF);
}
// A second host computer's address, as a client's source.
inline const std::string OTHER_HOST = "127.99.99.99";

// The board's open descriptors.
inline int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Calls f(descriptor, board port, listening) for each of the board's
// sockets on address's four server ports: listeners and client connections.
template <class F>
void each_server_socket(const std::string& address, F f) {
    in_addr_t want = inet_addr(address.c_str());
    DIR* d = opendir("/proc/self/fd");
    if (!d) return;
    while (dirent* e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || fd == dirfd(d)) continue;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            a.sin_family != AF_INET || a.sin_addr.s_addr != want)
            continue;
        const u16 port = ntohs(a.sin_port);
        if (port != SRV_PORT_MACRO && port != SRV_PORT_SRQ && port != SRV_PORT_RESET &&
            port != SRV_PORT_DEBUG)
            continue;
        int listening = 0;
        len = sizeof listening;
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len);
        f(fd, port, listening != 0);
    }
    closedir(d);
}

// The server's sockets as the board holds them: listeners and client
// connections on address's four ports, and the connections that the host
// has completed and the server not yet accepted.
struct server_sockets {
    int listening = 0;
    int connected = 0;
    int queued = 0;
};
inline server_sockets sockets_on(const std::string& address) {
    server_sockets out;
    each_server_socket(address, [&](int fd, u16, bool listening) {
        ++(listening ? out.listening : out.connected);
        tcp_info info{};
        socklen_t len = sizeof info;
        // A listener's unacknowledged count is its accept queue.
        if (listening && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0)
            out.queued += int(info.tcpi_unacked);
    });
    return out;
}

// The board's descriptors once the server on address is idle: its four
// listeners open with nothing waiting to be accepted, no client connection
// left on its side, no closed socket
// number waiting for its release, and at most limit descriptors. Waits for
// that state (ms only ends a hang) and returns the count then, or -1.
inline int idle_descriptors(const std::string& address, int limit = 1 << 30, int ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        server_sockets s = sockets_on(address);
        int n = open_descriptors();
        if (s.listening == 4 && s.connected == 0 && s.queued == 0 &&
            sim::wince::sockets_closing() == 0 && n <= limit)
            return n;
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A host computer's TCP connection.
class Client {
  public:
    // Connects to address:port, from source when given; fd() is -1 when
    // the board refused.
    Client(const std::string& address, u16 port, const std::string& source = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!source.empty()) {
            sockaddr_in s{};
            s.sin_family = AF_INET;
            inet_pton(AF_INET, source.c_str(), &s.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
    }
    ~Client() { close(); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void send(const bytes& b) const {
        size_t done = 0;
        while (fd_ >= 0 && done < b.size()) {
            ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;
            done += size_t(n);
        }
    }
    // Up to n bytes, waiting at most ms in all.
    bytes recv(size_t n, int ms = 3000) const {
        bytes out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (fd_ >= 0 && out.size() < n) {
            int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               end - std::chrono::steady_clock::now())
                               .count());
            if (left <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, left) <= 0) break;
            u8 buf[16384];
            ssize_t got = ::recv(fd_, buf, std::min(n - out.size(), sizeof buf), 0);
            if (got <= 0) break;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }
    // One reply in the kernel's forms.
    bytes reply(int ms = 3000) const {
        bytes head = recv(2, ms);
        if (head.size() < 2) return head;
        size_t total = head[1] == 0 ? 4 : head[1] == 1 ? 0 : head[1];
        if (head[1] == 1) {
            bytes len = recv(2, ms);
            head.insert(head.end(), len.begin(), len.end());
            if (len.size() < 2) return head;
            total = get16(head, 2);
        }
        if (total > head.size()) {
            bytes rest = recv(total - head.size(), ms);
            head.insert(head.end(), rest.begin(), rest.end());
        }
        return head;
    }
    bytes call(const bytes& frame, int ms = 3000) const {
        send(frame);
        return reply(ms);
    }
    std::string text(size_t n, int ms = 3000) const {
        bytes b = recv(n, ms);
        return std::string(b.begin(), b.end());
    }
    // Text until it holds what or ms passed.
    std::string text_until(const std::string& what, int ms = 3000) const {
        std::string out;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
            bytes b = recv(1, 50);
            out.append(b.begin(), b.end());
        }
        return out;
    }
    // True once the board closed the connection (within ms).
    bool closed_by_peer(int ms = 3000) const {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (fd_ >= 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                u8 b[256];
                ssize_t n = ::recv(fd_, b, sizeof b, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
            }
        }
        return false;
    }

  private:
    int fd_ = -1;
};

// Files a client may be kept from writing: those the board or its programs
// load or run (code), and files beside them that are not. Names found
// nowhere else, so that writing one changes nothing a test loads.
struct code_path_case {
    std::string path;
    bool code;
};
inline std::vector<code_path_case> code_path_cases() {
    return {
        {"\\Windows\\planted.dll", true},
        {"/WINDOWS/planted.txt", true},
        {"\\windows\\sub\\planted.bin", true},
        {"\\OnboardFlash\\TARNEK\\MDD\\planted.dll", true},
        {"\\onboardflash\\tarnek\\mdd\\planted.txt", true},
        {"\\OnboardFlash\\x\\..\\TARNEK\\.\\MDD\\planted.dll", true},
        {"\\planted.dll", true},
        {"\\Planted.EXE", true},
        {"planted.exe", true},  // a bare name is looked for in the root
        {"\\OnboardFlash\\..\\planted.dll", true},
        {"\\" + std::string(100, 'p') + ".dll", true},
        {"\\planted.ins", true},
        {"\\OnboardFlash\\planted.INS", true},
        {"\\OnboardFlash\\planted.dll", false},  // no search path looks there
        {"\\OnboardFlash\\TARNEK\\MDDX\\planted.dll", false},
        {"\\Windowsish\\planted.dll", false},
        {"\\planted.dll.txt", false},
        {"\\planted.txt", false},
    };
}

// The host file of a device path, its folder made first.
inline std::string host_file_in_made_folder(const std::string& device_path) {
    std::string host = sim::wince::host_path(peku::to_wide(device_path));
    if (!host.empty())
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
    return host;
}

// Writes a DWORD or text value under the server's registry key.
inline void set_reg(const char16_t* name, DWORD value) {
    HKEY k;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, SRV_REG_KEY, 0, nullptr, 0, 0, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(k);
}
inline void set_reg(const char16_t* name, const std::string& text) {
    HKEY k;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, SRV_REG_KEY, 0, nullptr, 0, 0, nullptr, &k, nullptr),
        ERROR_SUCCESS);
    std::u16string w = peku::to_wide(text);
    RegSetValueExW(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                   DWORD((w.size() + 1) * 2));
    RegCloseKey(k);
}
inline void clear_reg(const char16_t* name) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SRV_REG_KEY, 0, 0, &k) != ERROR_SUCCESS) return;
    RegDeleteValueW(k, name);
    RegCloseKey(k);
}

// Polls until a connection to address:port is accepted (and closes it).
inline bool wait_for_port(const std::string& address, u16 port, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        Client c(address, port);
        if (c.connected()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The board of one test program: the shared booted board, interrupt
// delivery running, PKD1: registered, the server's registry values set for
// TCP on address.
class Board : public testsupport::BootedBoard {
  public:
    explicit Board(std::string address, testsupport::BootOptions options = {})
        : BootedBoard(options), address_(std::move(address)) {}
    void SetUp() override {
        BootedBoard::SetUp();
        sim::start_interrupt_delivery();
        ASSERT_NE(RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0), nullptr);
        set_reg(SRV_REG_MAKRO_SERVER, 1);
        set_reg(SRV_REG_TCPIP, 1);
        set_reg(SRV_REG_ADDRESS, address_);
    }
    const std::string& folder() const { return testsupport::device_folder(); }

  private:
    std::string address_;
};

// The kernel's handle as the host driver hands it out: a read of PKD1:
// (0 when the read fails).
inline HANDLE kernel_handle() {
    HANDLE pkd =
        CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    u32 kernel = 0;
    DWORD got = 0;
    if (!ReadFile(pkd, &kernel, 4, &got, nullptr) || got != 4) kernel = 0;
    CloseHandle(pkd);
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kernel));
}

// Starts peku_ms.exe as its own process and waits for its macro port.
inline bool start_server(const std::string& address) {
    std::string why;
    if (sim::wince::run_program(u"peku_ms.exe", false, &why) < 0) return false;
    return wait_for_port(address, SRV_PORT_MACRO);
}

// A Board with peku_ms.exe started on it.
class ServedBoard : public Board {
  public:
    explicit ServedBoard(std::string address, testsupport::BootOptions options = {})
        : Board(address, std::move(options)), served_address_(std::move(address)) {}
    void SetUp() override {
        Board::SetUp();
        ASSERT_TRUE(start_server(served_address_));
    }

  private:
    std::string served_address_;
};

// The macro client, once the port takes one and serves it (a
// synchronisation frame answered): while the slot is still held the board
// refuses or closes the connection, and the next one is tried. ms only ends
// a hang; the client returned then is not served.
inline std::unique_ptr<Client> serving_macro_client(const std::string& address, int ms,
                                                    const std::string& source = "") {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto c = std::make_unique<Client>(address, SRV_PORT_MACRO, source);
        if (c->connected() && c->call(hex("00 00"), ms) == hex("00 02")) return c;
        if (std::chrono::steady_clock::now() > end) return c;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A connection attempt that gives up after ms (a full backlog drops SYNs);
// the descriptor, or -1.
inline int connect_within(const std::string& address, u16 port, int ms) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    pollfd p{fd, POLLOUT, 0};
    int err = 1;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, ms) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace srv_test
