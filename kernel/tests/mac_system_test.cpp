// The kernel's own macros: the reserved code, kernel RAM, memory access
// through the permitted windows, the cache view and the board reset.
#include <gtest/gtest.h>

#include <cstring>

#include "board/access.h"
#include "board/addrmap.h"
#include "handler_fixture.h"
#include "macro.h"
#include "clock.h"
#include "memory.h"
#include "sim/board_image.h"

namespace {

using namespace ktest;

struct SystemMacros : Handlers {};

}  // namespace

TEST_F(SystemMacros, ReservedRamAndCacheForms) {
    const u32 next = spb_get32(SPB_RAM_NEXT);
    const u32 free = spb_get32(SPB_RAM_ALLOC_END) - next;
    expect_replies({
        {{0x1B, 0x02, 1, 2}, {0x1B, 0, 0xE0, 0x0F}},
        {{0x1B, 0x00}, {0x1B, 0, 0xE0, 0x09}},
        {{0x22, 0x42, 0, 0}, cat({{0x22, 6}, le32(free)})},
        // The query repeats the size where the address would be.
        {cat({{0x22, 0x8A, 0, 0}, le32(0), le32(0)}), cat({{0x22, 10}, le32(free), le32(free)})},
        // Kind 1 with alignment 2^4: all of 0x100 bytes at the rounded position.
        {cat({{0x22, 0x8A, 1, 4}, le32(0), le32(0x100)}),
         cat({{0x22, 10}, le32(0x100), le32((next + 15) & ~15u)})},
        // Kind 2 takes what is left when the request does not fit.
        {cat({{0x22, 0x8A, 2, 0}, le32(0), le32(0xFFFFFFF0)}),
         cat({{0x22, 10},
              le32(free - 0x100 - ((next + 15) & ~15u) + next),
              le32(((next + 15) & ~15u) + 0x100)})},
        {cat({{0x22, 0x8A, 1, 0}, le32(0), le32(1)}), {0x22, 0, 0xE0, 0x0E}},
        {cat({{0x22, 0x8A, 6, 0}, le32(0), le32(1)}), {0x22, 0, 0xDE, 0x00}},
        {{0x22, 0x22, 0, 0}, {0x22, 0, 0xE0, 0x09}},
        // The cache view: a query answers cached (2) until a mode is set.
        {{0x39, 0x11, 0}, {0x39, 3, 2}},
        {{0x39, 0x11, 1}, {0x39, 3, 1}},
        {{0x39, 0x11, 0}, {0x39, 3, 1}},
        {{0x39, 0x11, 4}, {0x39, 0, 0xDE, 0x00}},
        {{0x39, 0x10}, {0x39, 0, 0xE0, 0x09}},
    });
}

TEST_F(SystemMacros, MemoryRangesMustLieInsideOneWindow) {
    const u32 ram = 0xA0180000;
    for (u32 i = 0; i < 8; ++i) ptr_at<u8>(ram)[i] = static_cast<u8>(0x10 + i);
    const u32 last = board::RAM_UNCACHED + board::RAM_SIZE;  // one past the window
    expect_replies({
        {cat({{0x26, 0xF6}, le16(8), le32(ram)}),
         {0x26, 1, 12, 0, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}},
        // The same bytes in the cached view.
        {cat({{0x26, 0xF6}, le16(2), le32(ram - board::CACHED_ALIAS_DELTA + 6)}),
         {0x26, 1, 6, 0, 0x16, 0x17}},
        // Up to the window's last byte, and one byte further.
        {cat({{0x26, 0xF6}, le16(4), le32(last - 4)}), {0x26, 1, 8, 0, 0, 0, 0, 0}},
        {cat({{0x26, 0xF6}, le16(8), le32(last - 4)}), {0x26, 0, 0x08, 0x1C}},
        {cat({{0x26, 0xF6}, le16(1), le32(0x10000000)}), {0x26, 0, 0x08, 0x1C}},
        // A count whose reply would not fit the area.
        {cat({{0x26, 0xF6}, le16(61), le32(ram)}), {0x26, 0, 0xE5, 0x26}},
        // Writing: L - 6 data bytes from byte 8.
        {cat({{0x2E, 0x0F}, le16(9), le32(ram + 1), {0xA1, 0xA2, 0xA3}}), {0x2E, 2}},
        {cat({{0x2E, 0x0F}, le16(8), le32(last - 1), {0xEE, 0xEE}}), {0x2E, 0, 0x08, 0x1C}},
        {cat({{0x26, 0xF6}, le16(5), le32(ram)}), {0x26, 1, 9, 0, 0x10, 0xA1, 0xA2, 0xA3, 0x14}},
        {cat({{0x26, 0xF0}, le16(1), le32(ram)}), {0x26, 0, 0xE0, 0x09}},
    });
    EXPECT_EQ(ptr_at<u8>(last - 1)[0], 0);
    // A device window is read through its model: the LED register.
    os_led_on();
    expect_replies({{cat({{0x26, 0xF6}, le16(4), le32(board::CARRIER_BASE + 0xA4)}),
                     {0x26, 1, 8, 0, 0x00, 0x20, 0x00, 0x00}}});
}

TEST_F(SystemMacros, ResetAnswersFirstThenResetsTheBoard) {
    u8 reply[16];
    std::memset(reply, 0xCC, sizeof reply);
    std::vector<bytes> seen_at_reset;
    sim::set_power_handler([&](sim::power_event e, const std::string&) {
        if (e == sim::power_event::reset) seen_at_reset.push_back(bytes(reply, reply + 8));
    });
    u8 frame[8] = {0x24, 0x06, 1, 2, 3, 4, 5, 6};
    u32 n = 0;
    EXPECT_EQ(IOControl(0, IOCTL_K_MACRO, frame, sizeof frame, reply, sizeof reply, &n), 1);
    sim::set_power_handler(nullptr);
    const bytes answer = {0x24, 0x00, 0x55, 0xAA, 0, 0, 0, 0};
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(bytes(reply, reply + 8), answer);
    ASSERT_EQ(seen_at_reset.size(), 1u);
    EXPECT_EQ(seen_at_reset[0], answer);
    // Other forms reset nothing.
    sim::set_power_handler([&](sim::power_event, const std::string&) { seen_at_reset.clear(); });
    expect_replies({{{0x24, 0x00}, {0x24, 0, 0xE0, 0x09}}});
    sim::set_power_handler(nullptr);
    EXPECT_EQ(seen_at_reset.size(), 1u);
}
