// The A28 driver through the library on the kernel road: an application
// loads it for two A28 slots (one load, a task for each slot) and uses its
// channels with kob_open_channel, kob_write_channel_uchar and
// kob_channel_control; an edge reaches the attached callback through the
// board's own interrupt delivery.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/a28.h"
#include "peku/mdd.h"
#include "sim/a28.h"
#include "testsupport/rack.h"

namespace {

lib_test::KernelBoard* g_board = new lib_test::KernelBoard(testsupport::rack_text({
    testsupport::a28_module(2, 0x0101, 4, 0x0900),
    testsupport::a28_module(3, 0x0101, 2, 0x0A00),
}));
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

// An open record of the A28 (34 bytes): kind, first and last line, flags.
struct a28_open {
    u16 w[17] = {};
    a28_open(u16 kind, u16 first, u16 last) : w{kind, first, last, 1, 0, 1, 1} {}
};

std::atomic<u32> g_lines{0}, g_user{0};
void on_port(u32 user, u32, u32 length, void* data) {
    g_user = user;
    if (length == 12) g_lines = static_cast<u8*>(data)[0] | (static_cast<u8*>(data)[1] << 8);
}

}  // namespace

TEST(A28Channels, TwoSlotsThroughTheLibrary) {
    lib_test::App app{u"a28app"};
    connection_record* h = nullptr;
    ASSERT_EQ(KOB(app, kob_init_lib)(), 0u);
    ASSERT_EQ(KOB(app, kob_connect_cpu)(0, LIB_OWN_SLOT, 0, nullptr, &h), 0u);
    mdd_record* m[2] = {};
    ASSERT_EQ(KOB(app, kob_load_mdd)(h, 2, 0, 0, A28_KEY, 0, &m[0]), 0u);
    ASSERT_EQ(KOB(app, kob_load_mdd)(h, 3, 0, 0, A28_KEY, 0, &m[1]), 0u);
    ASSERT_NE(m[0], m[1]);
    const u16 tasks[2] = {m[0]->task, m[1]->task};
    const u32 loads[2] = {m[0]->instance_handle, m[1]->instance_handle};
    EXPECT_EQ(tasks[0], 0x222);
    EXPECT_EQ(tasks[1], 0x233);
    EXPECT_EQ(loads[0], loads[1]) << "one load for both slots";

    sim::A28Module* model[2] = {
        static_cast<sim::A28Module*>(g_board->board()->module(2, 0)),
        static_cast<sim::A28Module*>(g_board->board()->module(3, 0)),
    };
    channel_record* sw[2] = {};
    channel_record* out[2] = {};
    for (int k = 0; k < 2; ++k) {
        const a28_open bit(CHK_BIT, 0, 0), port(CHK_DIGITAL_OUT, 0, 7);
        ASSERT_EQ(KOB(app, kob_open_channel)(m[k], sizeof bit.w, bit.w, nullptr, 0, &sw[k]), 0u);
        ASSERT_EQ(KOB(app, kob_open_channel)(m[k], sizeof port.w, port.w, nullptr, 0, &out[k]), 0u);
        ASSERT_EQ(KOB(app, kob_write_channel_uchar)(sw[k], 1), 0u);
        // The same lines on both slots: each module's claims are its own.
        ASSERT_EQ(KOB(app, kob_write_channel_uchar)(out[k], k ? 0xC3 : 0x5A), 0u);
        EXPECT_EQ(model[k]->lines() & 0xFF, k ? 0xC3u : 0x5Au);
    }

    // Code 145 by kob_channel_control: an edge on line 36 reaches it.
    a28_open edge(CHK_DIGITAL_IN, 36, 36);
    edge.w[11] = 1;  // events on
    channel_record* ev = nullptr;
    ASSERT_EQ(KOB(app, kob_open_channel)(m[0], sizeof edge.w, edge.w, nullptr, 0, &ev), 0u);
    u32 attach[4] = {0x22, 0, 0, addr_of(reinterpret_cast<void*>(&on_port))};
    ASSERT_EQ(KOB(app, kob_channel_control)(ev, CHC_ATTACH_EVENT, sizeof attach, attach), 0u);
    model[0]->drive(36, true);
    for (int i = 0; i < 60000 && !g_lines; ++i) Sleep(1);
    EXPECT_EQ(g_lines.load(), 1u);
    EXPECT_EQ(g_user.load(), 0x22u);

    for (channel_record* c : {ev, out[0], sw[0], out[1], sw[1]}) {
        channel_record* closing = c;
        EXPECT_EQ(KOB(app, kob_close_channel)(&closing), 0u);
    }
    EXPECT_EQ(KOB(app, kob_exit_cpu)(&h), 0u);
    EXPECT_EQ(KOB(app, kob_exit_lib)(), 0u);
}
