// A fuzz target for the two framers and the dispatcher: one input is split
// into a TCP byte stream (received by srv_recv_frame_on from a socket pair
// and dispatched), a serial byte stream (taken by the frame assembler in
// channel mode through a double of the library's channel reads) and the
// script of a kernel double (reply lengths and bytes). Every library export
// is a double whose answers come from the input too.
//
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "sim/device_folder.h"
#include "sim/wince.h"
#include "testsupport/folders.h"
#include "testsupport/fuzz.h"

namespace {

struct Script {
    const u8* data = nullptr;
    size_t size = 0, at = 0;
    u8 next() { return at < size ? data[at++] : 0; }
    u16 next16() { return static_cast<u16>(next() | (next() << 8)); }
};
// The kernel double's replies and the library's answers. A settings worker
// may run a job queued by one input while the next one runs: the script
// holds its own copy of the bytes and is read under a lock.
struct SharedScript {
    std::mutex lock;
    std::vector<u8> bytes;
    size_t at = 0;
    void reset(const u8* data, size_t size) {
        std::lock_guard<std::mutex> g(lock);
        bytes.assign(data, data + size);
        at = 0;
    }
    u8 next() {
        std::lock_guard<std::mutex> g(lock);
        return at < bytes.size() ? bytes[at++] : 0;
    }
    u16 next16() { return static_cast<u16>(next() | (next() << 8)); }
};
SharedScript g_kernel;
Script g_serial;                   // bytes the serial channel brings
std::atomic<u32> g_line_bytes{0};  // what the serial link wrote

connection_record* const CONN = reinterpret_cast<connection_record*>(0x1000);

u32 answer() {
    // Mostly success, sometimes an error the server must pass on.
    u8 b = g_kernel.next();
    return b < 200 ? 0 : static_cast<u32>(b) << 8 | 0xE0;
}

void install_doubles() {
    srv_library& l = srv_lib();
    l.connect_cpu = [](u16, u16, u16, u8* info, connection_record** h) -> u32 {
        if (info) std::memset(info, 0, 16);
        *h = CONN;
        return 0;
    };
    l.clear_error = []() -> u32 { return 0; };
    l.get_slot = [](connection_record*, u16* s, u16* la) -> u32 {
        *s = *la = 0;
        return 0;
    };
    l.reset_board = [](u16, u16) -> u32 { return answer(); };
    l.activity_down = [](connection_record*) -> u32 { return 1; };  // never powers down
    l.fs_off = [](connection_record*) -> u32 { return answer(); };
    l.fs_on = [](connection_record*) -> u32 { return answer(); };
    l.load_mdd = [](connection_record*, u16, u16, u16, u16, u32, mdd_record** h) -> u32 {
        *h = reinterpret_cast<mdd_record*>(0x2000);
        return answer();
    };
    l.get_task_number_prog = [](connection_record*, u16, u16*, u16*) -> u32 { return answer(); };
    l.transfer_and_install = [](connection_record*, const task_install_record* r, u16*) -> u32 {
        (void)std::strlen(ptr_at<const char>(r->file_name));
        return answer();
    };
    l.open_channel = [](mdd_record*, u16 length, const void*, kob_channel_callback, u32,
                        channel_record** c) -> u32 {
        *c = reinterpret_cast<channel_record*>(0x3000);
        return length == sizeof(serial_link_config) ? 0 : 1;
    };
    l.close_channel = [](channel_record** c) -> u32 {
        *c = nullptr;
        return 0;
    };
    l.read_channel_block = [](channel_record*, u32* length, void* buffer) -> u32 {
        u32 n = 0;
        while (n < *length && g_serial.at < g_serial.size)
            static_cast<u8*>(buffer)[n++] = g_serial.next();
        *length = n;
        return n ? 0 : ERR_NO_DATA;
    };
    l.write_channel_block = [](channel_record*, u32* length, const void* data) -> u32 {
        (void)data;
        g_line_bytes += *length;
        return 0;
    };
    l.read_current_lan = [](connection_record*, void* r, u16 size) -> u32 {
        std::memset(r, 0x11, size);
        return answer();
    };
    l.write_current_lan = [](connection_record*, const void*, u16) -> u32 { return answer(); };
    l.read_current_wlan = [](connection_record*, void* r) -> u32 {
        std::memset(r, 0x22, SRV_WLAN_SIZE);
        return answer();
    };
    l.write_current_wlan = [](connection_record*, const void*) -> u32 { return answer(); };
    l.get_hostname = [](connection_record*, char* t, u16 size) -> u32 {
        if (size) std::snprintf(t, size, "fuzz");
        return answer();
    };
    l.set_hostname = [](connection_record*, const char* n) -> u32 {
        (void)std::strlen(n);
        return answer();
    };
    l.get_timezone = [](connection_record*, void* r) -> u32 {
        std::memset(r, 0, SRV_TIMEZONE_SIZE);
        return answer();
    };
    l.set_timezone = [](connection_record*, const void*) -> u32 { return answer(); };
    l.get_ntp = [](connection_record*, ntp_settings* n) -> u32 {
        if (n->capacity) std::snprintf(n->name, n->capacity, "ntp");
        return answer();
    };
    l.set_ntp = [](connection_record*, const ntp_settings* n) -> u32 {
        (void)std::strlen(n->name);
        return answer();
    };
    l.get_time = [](connection_record*, FILETIME* t) -> u32 {
        std::memset(t, 0, sizeof *t);
        return answer();
    };
    l.set_time = [](connection_record*, const FILETIME*) -> u32 { return answer(); };
    l.get_os_version_ex = [](connection_record*, u8*, u8* image) -> u32 {
        std::memset(image, 0, 16);
        return answer();
    };
    l.get_windows_error = [](u32* v) -> u32 {
        *v = 5;
        return 0;
    };
    // The kernel writes a reply of a scripted length (0: none) and bytes,
    // within the capacity it was given.
    l.kernel_macro = [](const u8* frame, u32, u8* reply, u32 capacity, u32* written) -> BOOL {
        u32 n = g_kernel.next16() % (capacity + 1);
        if (g_kernel.next() & 1) n &= 0xFF;
        for (u32 i = 0; i < n; ++i) reply[i] = g_kernel.next();
        if (n) reply[0] = frame[0];
        *written = n;
        return n != 0;
    };
    l.pkd_control = [](DWORD, void*, DWORD, void* out, DWORD out_size, DWORD*) -> BOOL {
        if (out) std::memset(out, 0, out_size);
        return TRUE;
    };
}

// Replies stay inside the reply buffer (a kernel reply of any length is
// passed on as it is).
void check_reply(const u8* reply, u32 length) {
    FUZZ_CHECK(length <= SRV_REPLY_CAPACITY);
    volatile u8 sink = 0;
    for (u32 i = 0; i < length; ++i) sink = sink ^ reply[i];
}

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    static testsupport::DeviceFolder folder("peku-ms-fuzz");
    sim::set_device_folder(folder.path());
    std::string err;
    sim::wince::boot(&err);
    srv_init_state();
    install_doubles();
    srv().serial = true;
    srv().poll_serial = false;
    if (!srv_start_serial_link()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    setup_once();
    if (size < 4) return 0;
    // Three parts: TCP stream, serial stream, kernel script.
    const size_t a = data[0] * size / 256, b = a + data[1] * (size - a) / 256;
    const u8* body = data + 2;
    const size_t n = size - 2;
    const size_t tcp = std::min(a, n), serial = std::min(b, n);
    g_kernel.reset(body + serial, n - serial);
    g_serial = {body + tcp, serial - tcp, 0};

    // The TCP framer and the dispatcher, on one end of a socket pair.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    if (tcp) (void)!::write(pair[1], body, tcp);
    ::shutdown(pair[1], SHUT_WR);
    alignas(4) static u8 frame[SRV_FRAME_CAPACITY];
    static srv_channel_buffers buffers;
    static settings_job* job = nullptr;
    static HANDLE worker = srv_create_settings_worker(&job);
    (void)worker;
    srv_frame_clock clock{};
    for (int frames = 0; frames < 64; ++frames) {
        u32 length = SRV_FRAME_CAPACITY;
        int r = srv_recv_frame_on(pair[0], frame, &length, &clock);
        if (r == 0 || r == -1) break;
        if (r != 2) continue;
        FUZZ_CHECK(length <= SRV_FRAME_CAPACITY);
        u8* reply = nullptr;
        u32 reply_length = SRV_REPLY_CAPACITY;
        srv_dispatch_aligned(&buffers, frame, length, &reply, &reply_length, job);
        check_reply(reply, reply_length);
    }
    ::close(pair[0]);
    ::close(pair[1]);

    // The serial assembler, called as the channel's receive callback.
    for (int calls = 0; calls < 256 && g_serial.at < g_serial.size; ++calls)
        srv_assemble_serial_frame();
    return 0;
}

// Random streams with now and then a well-formed head, so that frames reach
// the dispatcher's local words and long forms.
std::vector<fuzz_input> fuzz_seeds() {
    std::vector<fuzz_input> seeds;
    std::mt19937 rng(8105);
    for (int i = 0; i < 64; ++i) {
        fuzz_input input(4 + rng() % 3000);
        for (auto& b : input) b = static_cast<u8>(rng());
        for (size_t at = 2; at + 4 < input.size(); at += 1 + rng() % 64)
            if (rng() % 4 == 0) {
                static const u16 words[] = {0x0471, 0x0624, 0x0675, 0x0C76, 0x0F73, 0x0F74,
                                            0x0F7D, 0x4F70, 0x8F7E, 0xF27D, 0xF477, 0xF47E,
                                            0xFA72, 0xEE44, 0x2E78, 0x0000, 0x2001};
                u16 w = words[rng() % (sizeof words / sizeof words[0])];
                input[at] = static_cast<u8>(w);
                input[at + 1] = static_cast<u8>(w >> 8);
                if ((w >> 8 & 0x0F) >= 13) {
                    input[at + 2] = static_cast<u8>(rng() % 64);
                    input[at + 3] = 0;
                }
            }
        seeds.push_back(std::move(input));
    }
    return seeds;
}
