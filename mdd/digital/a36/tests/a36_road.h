// What the A36's tests on the kernel's macro road share: the host
// driver's load, open records, the channel macros, the event callback and
// the board time of a register write.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "peku/a36.h"
#include "peku/hostdrv.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "sim/a36.h"
#include "sim/clock.h"
#include "testsupport/chain_kernel.h"

namespace a36_road {

using bytes = std::vector<u8>;
using namespace testsupport;
constexpr u64 US = 1000, MS = 1'000'000;

inline HANDLE kernel() { return host_driver_kernel(); }

// HOST_LOAD_MDD of the A36 driver for a slot address: the reply.
inline bytes load(u16 slot) {
    bytes f = {HOST_LOAD_MDD, 0x06};
    put16(f, slot);
    put16(f, 0);
    put16(f, A36_KEY);
    return host_command(kernel(), f);
}

inline void until(u64 t) {
    const u64 now = sim::board_time_ns();
    if (t > now) sim::board_sleep_ns(t - now);
}

// A 28-byte open record.
inline bytes record(u16 kind, u16 first, u16 last, u16 flags, u16 read, u16 write) {
    bytes r;
    for (u32 v : {u32{kind}, u32{first}, u32{last}, u32{flags}, u32{read}, u32{write}}) put16(r, v);
    r.resize(28, 0);
    return r;
}
inline void set16(bytes& r, u32 at, u16 v) {
    r[at] = static_cast<u8>(v);
    r[at + 1] = static_cast<u8>(v >> 8);
}
inline void set32(bytes& r, u32 at, u32 v) {
    set16(r, at, static_cast<u16>(v));
    set16(r, at + 2, static_cast<u16>(v >> 16));
}

// Channel macros, with accesses that take no board time where a value is
// read where board time stands.
inline u16 write_block(u32 h, const bytes& data) {
    bytes f = {MAC_WRITE_CHANNEL_BLOCK, 0x2E};
    put16(f, 6 + static_cast<u32>(data.size()));
    put32(f, h);
    f.insert(f.end(), data.begin(), data.end());
    return error_of(macro(kernel(), f));
}
inline u16 read_counter(u32 h) {
    bytes f = {MAC_READ_CHANNEL_BLOCK, 0xE6};
    put16(f, 2);
    put32(f, h);
    const bytes r = macro(kernel(), f);
    EXPECT_EQ(r.size(), 6u);
    return r.size() == 6 ? get16(&r[4]) : 0xFFFF;
}
inline u64 read_extended(u32 h) {
    bytes f = {MAC_CHANNEL_CONTROL, 0xE8};
    put16(f, 8);
    put32(f, h);
    put16(f, CHC_READ_EXTENDED);
    const bytes r = macro(kernel(), f);
    EXPECT_EQ(r.size(), 12u);
    return r.size() == 12 ? get32(&r[4]) | static_cast<u64>(get32(&r[8])) << 32 : 0;
}
inline u16 control_value(u32 h, u16 code, u32 v) {
    bytes f = {MAC_CHANNEL_CONTROL, 0x0A};
    put32(f, h);
    put16(f, code);
    put32(f, v);
    return error_of(macro(kernel(), f));
}
inline u16 control(u32 h, u16 code) {
    bytes f = {MAC_CHANNEL_CONTROL, 0x06};
    put32(f, h);
    put16(f, code);
    return error_of(macro(kernel(), f));
}
inline u16 control_block(u32 h, u16 code, const bytes& data) {
    bytes f = {MAC_CHANNEL_CONTROL, 0x2E};
    put16(f, 8 + static_cast<u32>(data.size()));
    put32(f, h);
    put16(f, code);
    f.insert(f.end(), data.begin(), data.end());
    return error_of(macro(kernel(), f));
}

// The callbacks' deliveries: their number, the last word pair, its time.
inline std::atomic<u32> g_count{0}, g_word0{0}, g_word1{0};
inline std::atomic<u64> g_at{0};
inline void on_event(u32, u32, u32 length, void* data) {
    const u8* d = static_cast<const u8*>(data);
    g_word0 = length >= 4 ? get32(d) : 0;
    g_word1 = length >= 8 ? get32(d + 4) : 0;
    g_at = sim::board_time_ns();
    ++g_count;
}
inline u16 attach(u32 h) {
    bytes d(16, 0);
    set32(d, 12, addr_of(reinterpret_cast<void*>(on_event)));
    return control_block(h, CHC_ATTACH_EVENT, d);
}

// The board time of the last write of a value into a register.
inline u64 last_write(sim::A36Module* m, u16 reg, u16 value) {
    u64 t = 0;
    for (const auto& e : m->write_log())
        if (e.reg == reg && e.value == value) t = e.t_ns;
    return t;
}

}  // namespace a36_road
