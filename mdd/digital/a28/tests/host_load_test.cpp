// The A28 driver loaded by the host driver for its slots (HOST_LOAD_MDD
// through IOCTL_K_MACRO), on a booted board with an A28 of each register
// map and one whose variant the driver's revision list does not hold: the
// second A28 shares the load as a task of its own with claims of its own;
// channels opened by the task-function macro and used by the channel
// macros; an edge and a watchdog left alone reach their callbacks through
// the board's own interrupt delivery, with nothing else touching the module.
// Built twice: on a board in real time, and (A28_IN_TEST_TIME) on one booted
// with its clock in test mode, where every wait is one of board time.
#include <gtest/gtest.h>
#include <pkfuncs.h>
#include <windows.h>

#include <atomic>
#include <tuple>
#include <vector>

#include "peku/a28.h"
#include "peku/error_code.h"
#include "peku/hostdrv.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "sim/a28.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"
#include "testsupport/rack.h"
#include "kernel_road.h"

namespace {

using bytes = std::vector<u8>;
using namespace testsupport;
using namespace a28_road;

// Slot 2: map B; slot 3: map A; slot 4: a variant without a row.
const std::string kBoard = rack_text({
    a28_module(2, 0x0101, 4, 0x0900),
    a28_module(3, 0x0101, 2, 0x0A00),
    a28_module(4, 0x0103, 4, 0x0B00),
});

BootOptions options() {
    BootOptions o = BootOptions().quiet().capture().with_config(kBoard);
#ifdef A28_IN_TEST_TIME
    o.in_test_time();
#endif
    return o;
}
BootedBoard* const g_board = boot_once(options());

HANDLE kernel() { return host_driver_kernel(); }
bytes run(const bytes& frame) { return macro(kernel(), frame); }

bytes load(u16 slot) { return a28_road::load(kernel(), slot); }

u8 state_of(u16 task) {
    bytes f = {MAC_READ_PAR_UCHAR, 0x14};
    put16(f, task);
    put16(f, 0);
    const bytes r = run(f);
    return r.size() == 3 ? r[2] : 0xEE;
}

u16 close(u32 h) { return a28_road::close(kernel(), h); }
// Waits for a callback's count (60 s at most: only a hang ends it).
void wait_for(const std::atomic<u32>& v) {
    for (int i = 0; i < 60000 && !v.load(); ++i) Sleep(1);
}

}  // namespace

TEST(A28HostLoad, SlotsLoadedByTheHostDriverShareOneLoadAsTasksOfTheirOwn) {
    ASSERT_EQ(load(0x22), (bytes{HOST_LOAD_MDD, 0x02}));
    ASSERT_EQ(load(0x33), (bytes{HOST_LOAD_MDD, 0x02}));
    EXPECT_EQ(load(0x44), (bytes{HOST_LOAD_MDD, 0x00, 0x03, 0x1A})) << "no row for the variant";
    EXPECT_EQ(state_of(0x222), 16);
    EXPECT_EQ(state_of(0x233), 16);
    const u32 instance = instance_of(0x222);
    ASSERT_NE(instance, 0u);
    EXPECT_EQ(instance_of(0x233), instance) << "one load for both slots";

    auto* mb = static_cast<sim::A28Module*>(g_board->board()->module(2, 0));
    auto* ma = static_cast<sim::A28Module*>(g_board->board()->module(3, 0));
    // Each slot's outputs as its own claims: the same lines on both.
    u32 out[2] = {}, sw[2] = {};
    for (int k = 0; k < 2; ++k) {
        const u16 task = k ? 0x233 : 0x222;
        u16 st = 0xFFFF;
        sw[k] = open_channel(kernel(), task, record(CHK_BIT, 0, 0, 1), &st);
        ASSERT_EQ(st, 0) << task;
        out[k] = open_channel(kernel(), task, record(CHK_DIGITAL_OUT, 0, 15, 1), &st);
        ASSERT_EQ(st, 0) << task;
        bytes on = {MAC_WRITE_CHANNEL, 0x05};
        put32(on, sw[k]);
        on.push_back(1);
        EXPECT_EQ(error_of(run(on)), 0);
    }
    for (auto [h, value, m] : {std::tuple{out[0], 0xA55Au, mb}, {out[1], 0x1234u, ma}}) {
        bytes w = {MAC_WRITE_CHANNEL, 0x06};
        put32(w, h);
        put16(w, value);
        EXPECT_EQ(error_of(run(w)), 0);
        EXPECT_EQ(m->lines() & 0xFFFF, value);
    }
    // Driven levels read back by macro.
    u16 st = 0xFFFF;
    const u32 in = open_channel(kernel(), 0x222, record(CHK_DIGITAL_IN, 20, 35, 1), &st);
    ASSERT_EQ(st, 0);
    mb->drive(20, true);
    mb->drive(35, true);
    bytes rd = {MAC_READ_CHANNEL, 0x24};
    put32(rd, in);
    const bytes r = run(rd);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(get16(&r[2]), 0x8001);

    // An edge reaches the callback through the carrier line, GPIO 12 and
    // the kernel's dispatch, delivered by the board itself.
    bytes er = record(CHK_DIGITAL_IN, 36, 36, 1);
    er[22] = 1;
    const u32 ev = open_channel(kernel(), 0x222, er, &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(attach(kernel(), ev, on_port, 0x22), 0);
    mb->drive(36, true);
    wait_for(g_lines);
    EXPECT_EQ(g_lines.load(), 1u);
    EXPECT_EQ(g_user.load(), 0x22u);

    // A watchdog of limit 50 left alone: its event comes with nothing
    // touching the module; then it reads expired and refuses writes.
    bytes wr = record(CHK_WATCHDOG, 0, 0, 1);
    wr[10] = 0;
    wr[14] = 50;
    const u32 wd = open_channel(kernel(), 0x233, wr, &st);
    ASSERT_EQ(st, 0);
    ASSERT_EQ(attach(kernel(), wd, on_watchdog, 0), 0);
    wait_for(g_watchdog);
    EXPECT_EQ(g_watchdog.load(), 1u);
    u32 expired = 0;
    EXPECT_EQ(channel_status(instance, wd, &expired), 0);
    EXPECT_EQ(expired, 1u);
    bytes trig = {MAC_WRITE_CHANNEL, 0x04};
    put32(trig, wd);
    EXPECT_EQ(error_of(run(trig)), ERR_TIMEOUT);

    for (u32 h : {sw[0], out[0], sw[1], out[1], in, ev, wd}) EXPECT_EQ(close(h), 0);
    EXPECT_EQ(mb->lines() & 0xFFFF, 0u) << "outputs off after the close";
}
