// The kernel's control codes with their results and returned counts, run
// through any road to the kernel's IOControl (linked, or through the
// interrupt chain).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "peku/kernel.h"

using kernel_ioctl =
    std::function<int(u32 code, void* in, u32 in_size, void* out, u32 out_size, u32* n)>;

inline void check_every_control_code(const kernel_ioctl& io) {
    struct Case {
        u32 code;
        int result;
        u32 count;
    };
    // Buffers large enough for every code; trace stays detached (null in).
    const Case cases[] = {
        {255, 0, 0}, {256, 1, 0}, {257, 0, 0}, {258, 1, 0},  {259, 0, 0},        {260, 0, 0},
        {261, 0, 0}, {262, 1, 4}, {263, 1, 0}, {264, 1, 20}, {265, 0, 0},        {266, 1, 0},
        {267, 1, 0}, {268, 1, 0}, {269, 1, 4}, {270, 0, 0},  {272, 1, 4},        {273, 1, 0},
        {274, 0, 0}, {275, 0, 0}, {276, 1, 0}, {277, 0, 0},  {0x9C422948, 0, 0},
    };
    for (const Case& c : cases) {
        alignas(4) u8 in[64] = {};
        alignas(4) u8 out[64] = {};
        if (c.code == IOCTL_K_MACRO) in[0] = 0x25;
        if (c.code == IOCTL_K_SET_BUS_MODE) in[0] = 0;
        if (c.code == IOCTL_K_INIT) {
            kernel_init_record r{0xA1000000, 0xA1100000, 0, 0xA0F00000, 0x1000, 0x014B0000};
            std::memcpy(in, &r, sizeof r);
        }
        if (c.code == IOCTL_K_DEBUG_PRINT) in[0] = 0;
        u32 in_size = c.code == IOCTL_K_NI_BUSY ? 4 : (c.code == IOCTL_K_INSTALL_TASK ? 28 : 24);
        u32 out_size = c.code == IOCTL_K_RUN_NI ? 4 : 64;
        if (c.code == IOCTL_K_MACRO) in_size = 2;
        u32 n = 1234;
        EXPECT_EQ(io(c.code, in, in_size, out, out_size, &n), c.result) << "code " << c.code;
        EXPECT_EQ(n, c.count) << "code " << c.code;
    }
    // 271 with a detached trace (null in pointer, in size 4) and with size 5.
    u32 n = 9;
    EXPECT_EQ(io(IOCTL_K_ATTACH_TRACE, nullptr, 4, nullptr, 0, &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(io(IOCTL_K_ATTACH_TRACE, nullptr, 5, nullptr, 0, &n), 0);
    // No returned-count word at all.
    EXPECT_EQ(io(IOCTL_K_NOP, nullptr, 0, nullptr, 0, nullptr), 1);
}

// With an instance argument, as IOControl and KernelLibIoControl take it.
template <typename F, typename H>
kernel_ioctl ioctl_of(F f, H instance) {
    return [f, instance](u32 code, void* in, u32 in_size, void* out, u32 out_size, u32* n) {
        return static_cast<int>(f(instance, code, in, in_size, out, out_size, n));
    };
}
