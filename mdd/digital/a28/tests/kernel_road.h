// What the A28's tests on the kernel's macro road share: the open record,
// the event callbacks and code 145 by the channel-control macro.
#pragma once

#include <windows.h>

#include <atomic>
#include <vector>

#include "peku/mdd.h"
#include "testsupport/chain_kernel.h"

namespace a28_road {

// An open record (34 bytes): kind, first and last line, flags.
inline std::vector<u8> record(u16 kind, u16 first, u16 last, u16 flags) {
    std::vector<u8> r;
    for (u32 v : {u32{kind}, u32{first}, u32{last}, u32{flags}, 0u, 1u, 1u})
        testsupport::put16(r, v);
    r.resize(34, 0);
    return r;
}

// The callbacks' last delivery: a port's lines and user value, watchdog
// events counted.
inline std::atomic<u32> g_lines{0}, g_user{0}, g_watchdog{0};
inline void on_port(u32 user, u32, u32 length, void* data) {
    g_user = user;
    if (length == 12) g_lines = testsupport::get16(static_cast<u8*>(data));
}
inline void on_watchdog(u32, u32, u32 length, void*) {
    if (length == 0) ++g_watchdog;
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

}  // namespace a28_road
