// The default board's A36 (slot 7, newer generation) on a board booted with
// its clock in test mode: the driver loaded by the host driver through the
// kernel's macro road, a counter, a time base and an input measured in board
// time, which moves only while this test and every board thread wait.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "peku/a36.h"
#include "peku/error_code.h"
#include "peku/hostdrv.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "sim/a36.h"
#include "sim/clock.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"

namespace {

using bytes = std::vector<u8>;
using namespace testsupport;

constexpr u16 SLOT = 0x77;  // slot 7 of the linear numbering
constexpr u16 TASK = task_of_slot(SLOT);
constexpr u64 US = 1000, MS = 1'000'000;

BootedBoard* const g_board =
    boot_once(BootOptions().quiet().capture().with_config(default_board_text()).in_test_time());

HANDLE kernel() { return host_driver_kernel(); }
sim::A36Module* model() { return static_cast<sim::A36Module*>(g_board->board()->module(7, 0)); }

void until(u64 t) {
    const u64 now = sim::board_time_ns();
    if (t > now) sim::board_sleep_ns(t - now);
}

// A 28-byte open record.
bytes record(u16 kind, u16 first, u16 last, u16 flags, u16 read, u16 write) {
    bytes r;
    for (u32 v : {u32{kind}, u32{first}, u32{last}, u32{flags}, u32{read}, u32{write}}) put16(r, v);
    r.resize(28, 0);
    return r;
}
void set16(bytes& r, u32 at, u16 v) {
    r[at] = static_cast<u8>(v);
    r[at + 1] = static_cast<u8>(v >> 8);
}
void set32(bytes& r, u32 at, u32 v) {
    set16(r, at, static_cast<u16>(v));
    set16(r, at + 2, static_cast<u16>(v >> 16));
}

// Channel macros, with accesses that take no board time where a value is
// read where board time stands.
u16 write_block(u32 h, const bytes& data) {
    bytes f = {MAC_WRITE_CHANNEL_BLOCK, 0x2E};
    put16(f, 6 + static_cast<u32>(data.size()));
    put32(f, h);
    f.insert(f.end(), data.begin(), data.end());
    return error_of(macro(kernel(), f));
}
u16 read_counter(u32 h) {
    bytes f = {MAC_READ_CHANNEL_BLOCK, 0xE6};
    put16(f, 2);
    put32(f, h);
    const bytes r = macro(kernel(), f);
    EXPECT_EQ(r.size(), 6u);
    return r.size() == 6 ? get16(&r[4]) : 0xFFFF;
}
u64 read_extended(u32 h) {
    bytes f = {MAC_CHANNEL_CONTROL, 0xE8};
    put16(f, 8);
    put32(f, h);
    put16(f, CHC_READ_EXTENDED);
    const bytes r = macro(kernel(), f);
    EXPECT_EQ(r.size(), 12u);
    return r.size() == 12 ? get32(&r[4]) | static_cast<u64>(get32(&r[8])) << 32 : 0;
}
u16 control_value(u32 h, u16 code, u32 v) {
    bytes f = {MAC_CHANNEL_CONTROL, 0x0A};
    put32(f, h);
    put16(f, code);
    put32(f, v);
    return error_of(macro(kernel(), f));
}
u16 control(u32 h, u16 code) {
    bytes f = {MAC_CHANNEL_CONTROL, 0x06};
    put32(f, h);
    put16(f, code);
    return error_of(macro(kernel(), f));
}
u16 control_block(u32 h, u16 code, const bytes& data) {
    bytes f = {MAC_CHANNEL_CONTROL, 0x2E};
    put16(f, 8 + static_cast<u32>(data.size()));
    put32(f, h);
    put16(f, code);
    f.insert(f.end(), data.begin(), data.end());
    return error_of(macro(kernel(), f));
}

// The callbacks' deliveries: their number, the last word pair, its time.
std::atomic<u32> g_count{0}, g_word0{0}, g_word1{0};
std::atomic<u64> g_at{0};
void on_event(u32, u32, u32 length, void* data) {
    const u8* d = static_cast<const u8*>(data);
    g_word0 = length >= 4 ? get32(d) : 0;
    g_word1 = length >= 8 ? get32(d + 4) : 0;
    g_at = sim::board_time_ns();
    ++g_count;
}
u16 attach(u32 h) {
    bytes d(16, 0);
    set32(d, 12, addr_of(reinterpret_cast<void*>(on_event)));
    return control_block(h, CHC_ATTACH_EVENT, d);
}

// The board time of the last write of a value into a register.
u64 last_write(u16 reg, u16 value) {
    u64 t = 0;
    for (const auto& e : model()->write_log())
        if (e.reg == reg && e.value == value) t = e.t_ns;
    return t;
}

class A36BoardTime : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(sim::current_clock_mode(), sim::clock_mode::test);
        bytes f = {HOST_LOAD_MDD, 0x06};
        put16(f, SLOT);
        put16(f, 0);
        put16(f, a36::KEY);
        ASSERT_EQ(host_command(kernel(), f), (bytes{HOST_LOAD_MDD, 0x02}));
    }
    void SetUp() override { g_count = 0; }
};

TEST_F(A36BoardTime, ACounterReadsWhatTheBoardTimeGivesAndWraps) {
    // Counter 1 on row 5 (1 us steps), its causes on inputs 2-3, cause A
    // reported; preset 0 written in write mode 1 loads and starts it.
    bytes r = record(0x602, 1, 1, 0, 2, 1);
    set16(r, 14, 5);
    set16(r, 18, 1u << 1);
    set32(r, 24, 1u << 2);
    u16 st = 0xFFFF;
    const u32 c = open_channel(kernel(), TASK, r, &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(attach(c), 0);
    ASSERT_EQ(write_block(c, {0, 0}), 0);
    // From here on accesses take no board time, the interrupt service's
    // included, so that each count is where board time stands.
    sim::free_access_scope exact;
    const u64 t0 = last_write(a36::R_COMMAND, 0x41);
    ASSERT_GT(t0, 0u);
    for (u64 at : {1000ull, 65535ull}) {
        until(t0 + at * US);
        EXPECT_EQ(read_counter(c), at) << at << " us";
    }
    until(t0 + 65536 * US + 7 * US);
    EXPECT_EQ(read_counter(c), 7);
    EXPECT_EQ(g_count.load(), 1u) << "the wrap reached the callback";
    EXPECT_EQ(g_word0.load(), 4u);
    EXPECT_GE(g_at.load(), t0 + 65536 * US);
    EXPECT_LT(g_at.load(), t0 + 65536 * US + 100 * US);
    until(t0 + 2 * 65536 * US + 5 * US);
    EXPECT_EQ(read_extended(c), 0x20005u);
    EXPECT_EQ(g_count.load(), 2u);
    EXPECT_EQ(control(c, CHC_CLOSE), 0);
    (void)exact;
}

TEST_F(A36BoardTime, ATimeBaseIsActiveItsDutyOfEachPeriod) {
    u16 st = 0xFFFF;
    const u32 t = open_channel(kernel(), TASK, record(CHK_TIMEBASE, 1, 1, 1u << 7, 0, 0), &st);
    ASSERT_EQ(st, 0);
    bytes period(8, 0);
    set16(period, 2, 1);  // 1 ms
    ASSERT_EQ(control_block(t, CHC_SET_PERIOD, period), 0);
    ASSERT_EQ(control_value(t, CHC_SET_CONTROL, 25), 0);
    ASSERT_EQ(control(t, CHC_START), 0);
    const u64 t0 = last_write(a36::R_COMMAND, 0x45);
    ASSERT_GT(t0, 0u);
    for (u64 p = 1; p <= 3; ++p) {
        const u64 start = t0 + p * MS;
        until(start + 749 * US);
        EXPECT_FALSE(model()->output(1)) << "period " << p;
        until(start + 751 * US);
        EXPECT_TRUE(model()->output(1)) << "period " << p;
        until(start + 999 * US);
        EXPECT_TRUE(model()->output(1)) << "period " << p;
        until(start + 1001 * US);
        EXPECT_FALSE(model()->output(1)) << "period " << p;
    }
    EXPECT_EQ(control(t, CHC_CLOSE), 0);
}

TEST_F(A36BoardTime, AnInputEdgeReachesItsCallbackAtItsTime) {
    u16 st = 0xFFFF;
    bytes r = record(CHK_DIGITAL_IN, 5, 6, 1, 1, 0);
    set32(r, 24, 1);
    const u32 in = open_channel(kernel(), TASK, r, &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(attach(in), 0);
    const u64 at = sim::board_time_ns() + 2 * MS;
    model()->drive_at(6, true, at);
    until(at + MS);
    EXPECT_EQ(g_count.load(), 1u);
    EXPECT_EQ(g_word0.load(), 1u);
    EXPECT_EQ(g_word1.load(), 2u) << "input 6 from the first input 5";
    EXPECT_GE(g_at.load(), at);
    EXPECT_LT(g_at.load(), at + 100 * US);
    EXPECT_EQ(control(in, CHC_CLOSE), 0);
}

}  // namespace
