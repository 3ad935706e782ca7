// The system parameter block as its table gives it after the library
// attach, for the tests of the kernel and of its board image.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "peku/kernel.h"

// The fields that hold addresses of the kernel's tables, and the carrier's
// own bus address read at attach.
struct parameter_block_addresses {
    u32 status_table, ni_run_list, buffer_table, macro_table, srq_table;
    u8 carrier_address;
};

// The parameter block as the tables give it, with the kernel's table
// addresses filled in.
inline std::vector<u8> golden_block(const parameter_block_addresses& a) {
    std::vector<u8> b(SPB_SIZE, 0);
    auto put = [&](u32 off, std::initializer_list<u8> bytes) {
        for (u8 x : bytes) b[off++] = x;
    };
    auto text = [&](u32 off, const char* s) { std::memcpy(&b[off], s, std::strlen(s)); };
    auto u16at = [&](u32 off, u16 v) { put(off, {u8(v), u8(v >> 8)}); };
    auto u32at = [&](u32 off, u32 v) { put(off, {u8(v), u8(v >> 8), u8(v >> 16), u8(v >> 24)}); };
    put(0, {1});
    put(4, {14, 2});
    text(10, "20");
    text(12, "Vyk1.G.003");
    text(22, "18-06-15");
    text(30, "13:25:24");
    put(38, {6, 0x41, 0xFF, 1});
    u16at(96, 10176);
    u16at(98, 10176);
    u16at(100, 0xF00D);
    u16at(148, 400);
    u16at(150, 368);
    u32at(156, a.status_table);
    u32at(160, a.ni_run_list);
    put(164, {1, 48, 36});
    u16at(168, 1024);
    u16at(170, 1024);
    u16at(176, 256);
    u32at(180, a.buffer_table);
    put(216, {25, 1});
    u32at(218, a.macro_table);
    put(241, {1});
    u16at(308, 1024);
    put(310, {2, 2, 0, 29});
    u16at(324, 0xFFFF);
    u16at(326, 0xCBCB);
    u32at(332, 3686);
    u32at(412, 1);
    u32at(416, a.srq_table);
    put(442, {a.carrier_address});
    return b;
}

inline void expect_same(const std::vector<u8>& got, const std::vector<u8>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
        EXPECT_EQ(got[i], want[i]) << "parameter block byte " << i;
}
