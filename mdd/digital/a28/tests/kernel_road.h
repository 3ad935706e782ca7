// What the A28's tests on the kernel's macro road share: the host driver's
// load of a slot, the open record, the event callbacks, code 145 by the
// channel-control macro, code 72 and the close.
#pragma once

#include <gtest/gtest.h>
#include <pkfuncs.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "peku/a28.h"
#include "peku/hostdrv.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "sim/clock.h"
#include "testsupport/chain_kernel.h"

namespace a28_road {

// HOST_LOAD_MDD of the A28 driver for a slot address, by the host driver.
inline std::vector<u8> load(HANDLE kernel, u16 slot) {
    std::vector<u8> f = {HOST_LOAD_MDD, 0x06};
    testsupport::put16(f, slot);
    testsupport::put16(f, 0);
    testsupport::put16(f, A28_KEY);
    return testsupport::host_command(kernel, f);
}

// The load of a slot's task as PKD1: holds it.
inline u32 instance_of(u16 task) {
    HANDLE pkd =
        CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    pkd_load_request r{};
    r.key_a = task;
    r.key_b = A28_KEY;
    u32 instance = 0;
    DWORD got = 0;
    EXPECT_TRUE(
        DeviceIoControl(pkd, IOCTL_PKD_LOAD_SHARED, &r, sizeof r, &instance, 4, &got, nullptr));
    CloseHandle(pkd);
    return instance;
}

// An open record (34 bytes): kind, first and last line, flags.
inline std::vector<u8> record(u16 kind, u16 first, u16 last, u16 flags) {
    std::vector<u8> r;
    for (u32 v : {u32{kind}, u32{first}, u32{last}, u32{flags}, 0u, 1u, 1u})
        testsupport::put16(r, v);
    r.resize(34, 0);
    return r;
}

// The callbacks' last delivery: a port's lines and user value, watchdog
// events counted and the board time of the last.
inline std::atomic<u32> g_lines{0}, g_user{0}, g_watchdog{0};
inline std::atomic<u64> g_watchdog_at{0};
inline void on_port(u32 user, u32, u32 length, void* data) {
    g_user = user;
    if (length == 12) g_lines = testsupport::get16(static_cast<u8*>(data));
}
inline void on_watchdog(u32, u32, u32 length, void*) {
    if (length != 0) return;
    g_watchdog_at = sim::board_time_ns();
    ++g_watchdog;
}

// Code 145 by the channel-control macro's long form.
inline u16 attach(HANDLE kernel, u32 h, void (*f)(u32, u32, u32, void*), u32 user) {
    using testsupport::put16, testsupport::put32;
    std::vector<u8> m = {0x78, 0x2E};
    put16(m, 8 + 16);
    put32(m, h);
    put16(m, CHC_ATTACH_EVENT);
    put32(m, user);
    put32(m, 0);
    put32(m, 0);
    put32(m, addr_of(reinterpret_cast<void*>(f)));
    return testsupport::error_of(testsupport::macro(kernel, m));
}

// Code 72 (the channel's status) by the load's channel command.
inline u16 channel_status(u32 instance, u32 handle, u32* value) {
    channel_command_request q{handle, CHC_STATUS, 4, addr_of(value)};
    u16 status = 0xFFFF;
    DWORD n = 0;
    EXPECT_TRUE(KernelLibIoControl(ptr_at<void>(instance), IOCTL_MDD_CHANNEL_COMMAND, &q, sizeof q,
                                   &status, 2, &n));
    return status;
}

// The channel closed by the channel-control macro.
inline u16 close(HANDLE kernel, u32 h) {
    std::vector<u8> f = {MAC_CHANNEL_CONTROL, 0x06};
    testsupport::put32(f, h);
    testsupport::put16(f, CHC_CLOSE);
    return testsupport::error_of(testsupport::macro(kernel, f));
}

}  // namespace a28_road
