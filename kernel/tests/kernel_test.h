// Helpers of the kernel's tests: the board configuration texts they build
// and a freshly loaded kernel.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/gpio.h"
#include "board/intc.h"
#include "board/ost.h"
#include "board/rtc.h"
#include "peku/macro.h"
#include "entry.h"
#include "kernel.h"
#include "sim/board.h"
#include "sim/board_memory.h"
#include "sim/device.h"
#include "testsupport/board.h"

namespace ktest {

// A board with the CPU module at (cpu_slot, 0) and nothing else, in linear
// numbering, unless a whole configuration is given.
inline std::string cpu_only(u16 cpu_slot, const char* cpu_extra = "") {
    return "numbering = \"linear\"\n[cpu]\nslot = " + std::to_string(cpu_slot) +
           "\nlayer = 0\ntype = 0x0600\nrevision = 1\n" + cpu_extra +
           "\n[onewire]\npresent = true\n";
}

// The address of a module register in the 16-bit view.
constexpr u32 module_reg(u8 address, u8 reg) {
    return board::MODULE_REG16_BASE + ((address << 8) | reg) * 2;
}

// A freshly loaded and attached kernel on a cleared board memory.
inline void load_kernel() {
    sim::reset_board_memory();
    sim::set_unclaimed_logging(false);
    k_forget_attach();
    DllMain(nullptr, K_DLL_PROCESS_ATTACH, nullptr);
}

using bytes = std::vector<u8>;

// Little-endian pieces of a frame, and frames made of pieces:
// cat({0x26, 0xF6}, le16(8), le32(address)).
// Macro commands that a fuzz target leaves out, because they would stop the
// fuzzing rather than test the kernel: the carrier reset restarts the board,
// and the flash erase and write take the board's time and keep state across
// inputs.
inline bool fuzz_skips_macro(u8 code) {
    return code == MAC_RESET_CARRIER || code == MAC_ERASE_FLASH || code == MAC_WRITE_FLASH ||
           code == MAC_FLASH_CONTROL;
}

inline bytes le16(u32 v) { return {static_cast<u8>(v), static_cast<u8>(v >> 8)}; }
inline bytes le32(u32 v) {
    return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16),
            static_cast<u8>(v >> 24)};
}
inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One frame through IOCTL_K_MACRO into a reply area of cap bytes; the reply.
// Bytes behind the area must stay untouched.
inline bytes run_macro(const bytes& frame, u32 cap = 64) {
    std::vector<u8> out(cap + 8, 0xCC);
    u32 n = 999;
    EXPECT_EQ(IOControl(0, IOCTL_K_MACRO, frame.empty() ? nullptr : const_cast<u8*>(frame.data()),
                        static_cast<u32>(frame.size()), out.data(), cap, &n),
              1);
    for (u32 i = cap; i < out.size(); ++i)
        EXPECT_EQ(out[i], 0xCC) << "written past the capacity at " << i;
    out.resize(n <= cap ? n : cap);
    return out;
}

// A frame and the exact reply it must get, in a table run in order.
struct macro_case {
    bytes frame;
    bytes reply;
};
inline void expect_replies(std::initializer_list<macro_case> cases, u32 cap = 64) {
    u32 i = 0;
    for (const macro_case& c : cases) {
        EXPECT_EQ(run_macro(c.frame, cap), c.reply)
            << "case " << i << ": command " << std::hex << int(c.frame[0]) << " form "
            << int(c.frame.size() > 1 ? c.frame[1] : 0);
        ++i;
    }
}

}  // namespace ktest
