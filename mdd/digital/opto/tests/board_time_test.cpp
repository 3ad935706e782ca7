// The default board's Y-A19 (slot 8, variant 2, with a watchdog) on a board
// booted with its clock in test mode: the driver loaded by the host driver
// through the kernel's macro road (HOST_LOAD_MDD), channels opened by
// MAC_CALL_FUNC 8 and driven by the channel macros; an output shows at the
// model's line, an input edge at a board time reaches a code-145 callback
// through the carrier line, GPIO 12 and the kernel's dispatch, and a code-0
// watchdog expires (3 x 2^20) / 33 MHz after its trigger, not a microsecond
// before.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "peku/error_code.h"
#include "peku/hostdrv.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "peku/opto.h"
#include "sim/clock.h"
#include "sim/opto.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"

namespace {

using bytes = std::vector<u8>;
using namespace testsupport;

constexpr u16 SLOT = 0x88;  // slot 8 of the linear numbering
constexpr u16 TASK = task_of_slot(SLOT);
constexpr u16 KEY = opto_key_of(0x19);

BootedBoard* const g_board =
    boot_once(BootOptions().quiet().capture().with_config(default_board_text()).in_test_time());

HANDLE kernel() { return host_driver_kernel(); }
sim::OptoModule* model() { return static_cast<sim::OptoModule*>(g_board->board()->module(8, 0)); }

void until(u64 t) {
    const u64 now = sim::board_time_ns();
    if (t > now) sim::board_sleep_ns(t - now);
}

// An open record of 20 bytes.
bytes record(u16 kind, u16 first, u16 last, u16 flags, u16 at8, u32 events, u32 period = 0) {
    bytes r;
    for (u32 v : {u32{kind}, u32{first}, u32{last}, u32{flags}, u32{at8}, 1u}) put16(r, v);
    put32(r, events);
    put32(r, period);
    return r;
}

std::atomic<u32> g_word{0}, g_user{0}, g_count{0};
std::atomic<u64> g_at{0};
void on_event(u32 user, u32, u32 length, void* data) {
    if (length != 4) return;
    g_user = user;
    g_word = get32(static_cast<u8*>(data));
    g_at = sim::board_time_ns();
    ++g_count;
}

u16 attach(u32 h, u32 user) { return attach_event(kernel(), h, on_event, user); }
// A 4-byte query by the channel-control macro.
u32 query(u32 h, u16 code) {
    sim::free_access_scope exact;
    bytes f = {MAC_CHANNEL_CONTROL, 0x46};
    put32(f, h);
    put16(f, code);
    const bytes r = macro(kernel(), f);
    EXPECT_EQ(r.size(), 6u);
    return r.size() == 6 ? get32(&r[2]) : 0xFFFFFFFF;
}
u16 close(u32 h) { return close_channel(kernel(), h); }
u32 open(const bytes& r) {
    u16 st = 0xFFFF;
    const u32 h = open_channel(kernel(), TASK, r, &st);
    EXPECT_EQ(st, 0);
    return h;
}

class OptoBoardTime : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(sim::current_clock_mode(), sim::clock_mode::test);
        ASSERT_EQ(load_mdd(kernel(), SLOT, KEY), (bytes{HOST_LOAD_MDD, 0x02}));
    }
};

TEST_F(OptoBoardTime, AnOutputShowsInvertedAtTheLine) {
    const u32 h = open(record(CHK_DIGITAL_OUT, 18, 19, 1, 1, 0));
    bytes w = {MAC_WRITE_CHANNEL, 0x05};
    put32(w, h);
    w.push_back(2);  // line 19 on, 18 off
    EXPECT_EQ(error_of(macro(kernel(), w)), 0);
    EXPECT_FALSE(model()->line(18));
    EXPECT_TRUE(model()->line(19));
    // Bits 0-3 read inverted levels of positions 16-19 (lines 8, 9, 18, 19).
    EXPECT_EQ(model()->peek(OPTO_R_HIGH) & OPTO_HIGH_LEVELS, 0x7) << "only line 19 reads 1";
    bytes r = {MAC_READ_CHANNEL, 0x14};
    put32(r, h);
    const bytes got = macro(kernel(), r);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], 2);
    EXPECT_EQ(close(h), 0);
}

TEST_F(OptoBoardTime, AnInputEdgeReachesItsCallbackAtItsTime) {
    const u32 h = open(record(CHK_DIGITAL_IN, 10, 17, 1, 1, 1));
    ASSERT_EQ(attach(h, 0x5A), 0);
    g_count = 0;
    const u64 at = sim::board_time_ns() + 2'000'000;
    model()->drive_at(13, true, at);
    until(at + 200'000);
    EXPECT_EQ(g_count.load(), 1u);
    EXPECT_EQ(g_user.load(), 0x5Au);
    EXPECT_EQ(g_word.load(), 1u << 3) << "line 13 from line 10";
    EXPECT_GE(g_at.load(), at);
    EXPECT_LT(g_at.load(), at + 100'000) << "within 0.1 ms";
    EXPECT_EQ(close(h), 0);
}

TEST_F(OptoBoardTime, ACodeZeroWatchdogExpiresAtItsPeriod) {
    g_count = 0;
    const u32 h = open(record(CHK_WATCHDOG, 0, 0, 1, 0, 0, 100));
    ASSERT_EQ(attach(h, 4), 0);  // arms and triggers again
    // The period runs from the last trigger write, which the model's log
    // stamps.
    u64 start = 0;
    for (const auto& e : model()->write_log())
        if (e.reg == OPTO_R_CONTROL && (e.value & OPTO_C_TRIGGER)) start = e.t_ns;
    ASSERT_GT(start, 0u);
    const u64 period = opto_period_ns(0, OPTO_CLOCK_HZ);
    until(start + period - 1000);
    EXPECT_EQ(query(h, CHC_STATUS), 0u) << "a microsecond before";
    EXPECT_EQ(g_count.load(), 0u);
    until(start + period);
    EXPECT_EQ(query(h, CHC_STATUS), 1u) << "at the period";
    EXPECT_EQ(g_count.load(), 1u);
    EXPECT_EQ(g_word.load(), 4u);
    EXPECT_EQ(close(h), 0);
}

}  // namespace
