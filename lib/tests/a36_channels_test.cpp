// The A36 driver through the library on the kernel road, in real time: an
// application loads it, counts with a counter channel whose wraps reach
// the attached callback, reads its extended count, and runs a time base.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/a36.h"
#include "peku/mdd.h"
#include "sim/a36.h"
#include "testsupport/rack.h"

namespace {

lib_test::KernelBoard* g_board = new lib_test::KernelBoard(testsupport::rack_text({
    testsupport::a36_module(2, 3, 4, 0x0900, A36_IDENT_NEWER),
}));
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

// An open record of the A36 (28 bytes).
struct a36_open {
    u16 w[14] = {};
    a36_open(u16 kind, u16 first, u16 last, u16 flags, u16 read, u16 write)
        : w{kind, first, last, flags, read, write} {}
};

std::atomic<u32> g_wraps{0};
void on_counter(u32, u32, u32 length, void* data) {
    if (length == 4 && static_cast<u8*>(data)[0] == 4) ++g_wraps;
}

}  // namespace

TEST(A36Channels, ACounterAndATimeBaseThroughTheLibrary) {
    lib_test::App app{u"a36app"};
    connection_record* h = nullptr;
    ASSERT_EQ(KOB(app, kob_init_lib)(), 0u);
    ASSERT_EQ(KOB(app, kob_connect_cpu)(0, LIB_OWN_SLOT, 0, nullptr, &h), 0u);
    mdd_record* m = nullptr;
    ASSERT_EQ(KOB(app, kob_load_mdd)(h, 2, 0, 0, A36_KEY, 0, &m), 0u);
    auto* model = static_cast<sim::A36Module*>(g_board->board()->module(2, 0));

    // Counter 1 at 1 us steps (row 5), causes on inputs 2-3, cause A reported.
    a36_open rec(0x602, 1, 1, 0, 2, 1);
    rec.w[7] = 5;
    rec.w[9] = 1u << 1;
    rec.w[12] = 1u << 2;
    channel_record* c = nullptr;
    ASSERT_EQ(KOB(app, kob_open_channel)(m, sizeof rec.w, rec.w, nullptr, 0, &c), 0u);
    u32 attach[4] = {0, 0, 0, addr_of(reinterpret_cast<void*>(&on_counter))};
    ASSERT_EQ(KOB(app, kob_channel_control)(c, CHC_ATTACH_EVENT, sizeof attach, attach), 0u);
    u16 preset = 0;
    u32 length = 2;
    ASSERT_EQ(KOB(app, kob_write_channel_block)(c, &length, &preset), 0u);
    u16 first = 0, second = 0;
    length = 2;
    ASSERT_EQ(KOB(app, kob_read_channel_block)(c, &length, &first), 0u);
    Sleep(5);
    length = 2;
    ASSERT_EQ(KOB(app, kob_read_channel_block)(c, &length, &second), 0u);
    EXPECT_NE(first, second) << "it counts";
    for (int i = 0; i < 60000 && !g_wraps; ++i) Sleep(1);
    EXPECT_GE(g_wraps.load(), 1u) << "a wrap reached the callback";
    u32 ext[2] = {};
    u16 got = sizeof ext;
    ASSERT_EQ(KOB(app, kob_channel_info)(c, CHC_READ_EXTENDED, &got, ext), 0u);
    EXPECT_EQ(got, 8);
    EXPECT_GE(ext[0] | static_cast<u64>(ext[1]) << 32, 0x10000u);

    // Time base 2 (counter 1 is the counter channel's): 10 ms at half duty;
    // its output changes.
    a36_open tb(CHK_TIMEBASE, 2, 2, 1u << 7, 0, 0);
    channel_record* t = nullptr;
    ASSERT_EQ(KOB(app, kob_open_channel)(m, sizeof tb.w, tb.w, nullptr, 0, &t), 0u);
    u16 period[4] = {0, 10, 0, 0};
    ASSERT_EQ(KOB(app, kob_channel_control)(t, CHC_SET_PERIOD, sizeof period, period), 0u);
    u32 duty = 50;
    ASSERT_EQ(KOB(app, kob_channel_control)(t, CHC_SET_CONTROL, 4, &duty), 0u);
    ASSERT_EQ(KOB(app, kob_channel_control)(t, CHC_START, 0, nullptr), 0u);
    bool seen[2] = {};
    for (int i = 0; i < 60000 && !(seen[0] && seen[1]); ++i) {
        seen[model->output(2) ? 1 : 0] = true;
        Sleep(1);
    }
    EXPECT_TRUE(seen[0] && seen[1]) << "the output pulses";

    for (channel_record* x : {c, t}) {
        channel_record* closing = x;
        EXPECT_EQ(KOB(app, kob_close_channel)(&closing), 0u);
    }
    EXPECT_EQ(model->peek(A36_R_ALLOC), 0);
    EXPECT_EQ(KOB(app, kob_exit_cpu)(&h), 0u);
    EXPECT_EQ(KOB(app, kob_exit_lib)(), 0u);
}
