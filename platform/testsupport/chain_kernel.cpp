/*
 * Drives the kernel and its drivers from tests through KernelLibIoControl, building the byte
 * frames by hand. A kernel handle comes either from loading the library directly or from the
 * registered host driver, and the other helpers take it as an argument. Most of them build a
 * little-endian frame, pass it to macro and read a status with error_of; host_command adds polling
 * for commands that are answered later. A driver is started by describe_task, whose results
 * register_and_start then installs and runs.
 */
#include "testsupport/chain_kernel.h"

#include <gtest/gtest.h>
#include <pkfuncs.h>

#include <chrono>
#include <thread>
#include <utility>

#include "peku/hostdrv.h"
#include "peku/host_mailbox.h"
#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "peku/task.h"
#include "sim/clock.h"
#include "testsupport/process.h"

namespace testsupport {

// Appends the low 16 bits, low byte first, and drops the rest; put32 relies on that. For example,
// put32 of 0xA0100000 appends 00 00 10 A0.
void put16(std::vector<u8>& frame, u32 v) {
    frame.push_back(static_cast<u8>(v));
    frame.push_back(static_cast<u8>(v >> 8));
}
void put32(std::vector<u8>& frame, u32 v) {
    put16(frame, v);
    put16(frame, v >> 16);
}
u16 get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
// The upper half is widened to u32 before the shift, because shifting a promoted int by 16 could
// run into its sign bit.
u32 get32(const u8* p) { return get16(p) | (u32{get16(p + 2)} << 16); }

HANDLE chain_kernel() {
    // The static's initializer runs once per process, so the library is loaded and IOCTL_K_INIT
    // sent on the first call; later calls return the same handle.
    static HANDLE k = [] {
        HANDLE h = load_chain_library(u"\\Windows\\pekuiisr.dll");
        kernel_init_record init{0xA0100000, 0xA0200000, 0, 0xA00F0000, 0x8000, 0x01400000};
        DWORD n = 0;
        EXPECT_TRUE(KernelLibIoControl(h, IOCTL_K_INIT, &init, sizeof init, nullptr, 0, &n));
        return h;
    }();
    return k;
}

// On a failure the struct comes back as far as it was filled, with the failure recorded, so a
// caller must check before using the later fields.
host_driver start_host_driver() {
    host_driver d;
    d.device = RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0);
    if (!d.device) {
        ADD_FAILURE() << "PKD1: does not register: error " << GetLastError();
        return d;
    }
    d.pkd = CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (d.pkd == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "PKD1: does not open: error " << GetLastError();
        return d;
    }
    u32 h = 0;
    DWORD got = 0;
    // The driver hands out the kernel handle as a 32-bit value through a four-byte read; ptr_at
    // turns it back into a host pointer.
    if (!ReadFile(d.pkd, &h, 4, &got, nullptr) || got != 4) {
        ADD_FAILURE() << "PKD1: hands out no kernel handle";
        return d;
    }
    d.kernel = ptr_at<void>(h);
    return d;
}

// Registers and opens the device on the first call and keeps the result, unlike start_host_driver,
// which registers on each call.
HANDLE host_driver_kernel() {
    static HANDLE k = [] {
        EXPECT_NE(RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0), nullptr)
            << GetLastError();
        HANDLE pkd =
            CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(pkd, INVALID_HANDLE_VALUE);
        u32 h = 0;
        DWORD got = 0;
        EXPECT_TRUE(ReadFile(pkd, &h, 4, &got, nullptr));
        return ptr_at<void>(h);
    }();
    return k;
}

// Sends a command that is first acknowledged as queued, then polls with MAC_HOST_REPLY until the
// answer is no longer busy. The frame must not be empty, since its first byte is expected back in
// the acknowledgement.
std::vector<u8> host_command(HANDLE kernel, const std::vector<u8>& frame) {
    const u32 capacity = HOST_MAILBOX_REPLY_SIZE + 16;
    const std::vector<u8> queued = {frame[0], 0, static_cast<u8>(HOST_QUEUED),
                                    static_cast<u8>(HOST_QUEUED >> 8)};
    EXPECT_EQ(macro(kernel, frame, capacity), queued);
    const std::vector<u8> busy = {MAC_HOST_REPLY, 0, static_cast<u8>(HOST_BUSY),
                                  static_cast<u8>(HOST_BUSY >> 8)};
    // The limit is 60 seconds of real time, while the pause below is board time, so a stalled
    // board still ends the loop.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        const std::vector<u8> r = macro(kernel, {MAC_HOST_REPLY, 0xD0}, capacity);
        if (r != busy) {
            // A long reply loses its four header bytes. Other replies return whole, so error_of
            // can still read a status from them.
            if (r.size() < 4 || r[1] != MLEN_REPLY_LONG) return r;
            return std::vector<u8>(r.begin() + 4, r.end());
        }
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "no host reply";
            return {};
        }
        // A pause of board time: in test mode the board's scheduler tick,
        // which wakes the host service, comes only as board time moves.
        sim::board_sleep_ns(1'000'000);
    }
}

u32 ask(HANDLE library, DWORD code, const void* in, DWORD in_size) {
    u32 out = 0;
    DWORD n = 0;
    // out starts at 0, so a call that fails without writing it returns 0 beside the recorded
    // failure.
    EXPECT_TRUE(KernelLibIoControl(library, code, const_cast<void*>(in), in_size, &out, 4, &n));
    return out;
}

std::vector<u8> macro(HANDLE kernel, const std::vector<u8>& frame, u32 capacity) {
    std::vector<u8> reply(capacity, 0);
    DWORD n = 0;
    EXPECT_TRUE(KernelLibIoControl(kernel, IOCTL_K_MACRO, const_cast<u8*>(frame.data()),
                                   static_cast<DWORD>(frame.size()), reply.data(), capacity, &n));
    // Cuts the buffer to the count the kernel reported; a call that leaves n at 0 gives an empty
    // reply.
    reply.resize(n);
    return reply;
}

u16 error_of(const std::vector<u8>& reply) {
    // A status is read just from a reply of four bytes or more whose second byte is 0. The result
    // 0 therefore also covers replies that carry no status; a failed call shows through the check
    // in macro instead.
    return reply.size() >= 4 && reply[1] == 0 ? get16(&reply[2]) : 0;
}

std::vector<u8> call_func(HANDLE kernel, u16 task, u16 index, const std::vector<u8>& params,
                          u16 capacity, u16* status) {
    std::vector<u8> f = {MAC_CALL_FUNC, 0xEE};
    // The length counts itself, capacity, task, index and the parameters, but not the two bytes
    // before it: four parameter bytes give 12 in a 14-byte frame.
    put16(f, 8 + static_cast<u32>(params.size()));
    put16(f, capacity);
    put16(f, task);
    put16(f, index);
    f.insert(f.end(), params.begin(), params.end());
    const std::vector<u8> r = macro(kernel, f);
    *status = error_of(r);
    // Result data starts after six header bytes. An empty vector can mean an error or no data, and
    // *status tells them apart.
    if (*status || r.size() < 6) return {};
    return std::vector<u8>(r.begin() + 6, r.end());
}

u32 open_channel(HANDLE kernel, u16 task, const std::vector<u8>& record, u16* status) {
    const std::vector<u8> h = call_func(kernel, task, SVC_OPEN_CHANNEL, record, 4, status);
    // A handle is exactly four bytes; any other size gives 0, with the reason, if the kernel gave
    // one, in *status.
    return h.size() == 4 ? get32(h.data()) : 0;
}

std::vector<u8> load_mdd(HANDLE kernel, u16 slot, u16 key) {
    std::vector<u8> f = {HOST_LOAD_MDD, 0x06};
    put16(f, slot);
    put16(f, 0);
    put16(f, key);
    return host_command(kernel, f);
}

u16 attach_event(HANDLE kernel, u32 handle, void (*callback)(u32, u32, u32, void*), u32 user) {
    std::vector<u8> m = {MAC_CHANNEL_CONTROL, 0x2E};
    // The length field, handle and control code take 8 bytes, and the four 32-bit words below take
    // 16.
    put16(m, 8 + 16);
    put32(m, handle);
    put16(m, CHC_ATTACH_EVENT);
    for (u32 v : {user, 0u, 0u, addr_of(reinterpret_cast<void*>(callback))}) put32(m, v);
    return error_of(macro(kernel, m));
}

u16 close_channel(HANDLE kernel, u32 handle) {
    std::vector<u8> f = {MAC_CHANNEL_CONTROL, 0x06};
    put32(f, handle);
    put16(f, CHC_CLOSE);
    return error_of(macro(kernel, f));
}

// Collects what register_and_start needs. IOCTL_MDD_INIT has to succeed before the descriptor is
// asked for. A failed ASSERT just leaves this function, so the caller must check for fatal
// failures before using out.
void describe_task(HANDLE driver, u16 slot, driver_task* out) {
    const u16 task = task_of_slot(slot);
    out->init = ask(driver, IOCTL_MDD_GET_INIT, nullptr, 0);
    DWORD n = 0;
    ASSERT_TRUE(KernelLibIoControl(driver, IOCTL_MDD_INIT, nullptr, 0, nullptr, 0, &n));
    out->descriptor = ask(driver, IOCTL_MDD_GET_DESCRIPTOR, &task, 2);
    ASSERT_NE(out->descriptor, 0xFFFFFFFFu);
}

void register_and_start(HANDLE kernel, const driver_task& t, u16 key, u16 slot) {
    const u16 task = task_of_slot(slot);
    task_registration_record r{t.init, t.descriptor, key, 0, task, 0, 0, 0, 0x0600, 0, 0};
    u8 reply[8] = {};
    DWORD n = 0;
    ASSERT_TRUE(KernelLibIoControl(kernel, IOCTL_K_INSTALL_TASK, &r, sizeof r, reply, 8, &n));
    EXPECT_EQ(get32(reply), 0u);
    // After installation the slot goes to parameter offset 28 and 1 to offset 30, both before the
    // procedure call that starts the task.
    for (const auto& [offset, value] : {std::pair<u16, u16>{28, slot}, {30, 1}}) {
        std::vector<u8> f = {MAC_WRITE_PAR_USHORT, 0x06};
        put16(f, task);
        put16(f, offset);
        put16(f, value);
        EXPECT_EQ(error_of(macro(kernel, f)), 0);
    }
    std::vector<u8> proc = {MAC_CALL_PROC, 0x04};
    put16(proc, task);
    put16(proc, 1);
    EXPECT_EQ(error_of(macro(kernel, proc)), 0);
    std::vector<u8> state = {MAC_READ_PAR_UCHAR, 0x14};
    put16(state, task);
    put16(state, 0);
    const std::vector<u8> s = macro(kernel, state);
    // The size is asserted first because s[2], the state byte behind the two-byte header, is read
    // next.
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[2], 16) << "started";
}

}  // namespace testsupport
