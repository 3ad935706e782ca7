// The task rows of the macro table (waking, sleeping, state, lookups,
// statistics, procedures, semaphores, the data and parameter areas) and
// the install paths that need no kernel, in the test's own process against
// the scripted op_send_macro.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "macro_double.h"
#include "peku/kernel.h"
#include "peku/timer.h"
#include "testsupport/board.h"

namespace {

using namespace lib_test;

// Never deleted here, because GoogleTest takes ownership of a registered environment.
testsupport::BootedBoard* g_board = new testsupport::BootedBoard(cpu_only_board());
// The comma expression performs the registration during static initialisation, before the tests
// run. It must stay below g_board, since variables of one file are initialised in order.
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

using Tasks = MacroRows;

// A row holds the call, the frame expected, the reply size announced, the scripted answer and a
// check of the destination. In the frame's first word the top digit is the reply data size and the
// next one the parameter size: 0x4652 sends 6 bytes and expects 4, announced as 6 with the status.
// A digit F means a length word instead, which counts itself: 18 for the TI start is 2 + 2 + 12 +
// 2. Replies of that kind announce their data plus 4.
TEST_F(Tasks, EveryRowSendsItsWordParametersAndReplyAreaAndFillsItsDestination) {
    // The two bytes differ and neither is 0, so swapped bytes or a number cut to 8 bits would show
    // in the frame.
    constexpr u16 T = 0x0107;
    constexpr u32 AT = 0x00012345;
    struct {
        u8 b;
        u16 w;
        u32 l;
        u8 data[128];
        task_stats_record stats;
    } o;
    const timer_start_record start{1, 2, 3, 4};
    const u8 three[] = {1, 2, 3};
    const Bytes w1234 = {0x34, 0x12}, l1234 = {0x78, 0x56, 0x34, 0x12};
    // Byte i holds i, so a shifted or shortened copy changes what the check finds at index 127.
    Bytes bitmap(128);
    for (u32 i = 0; i < 128; ++i) bitmap[i] = static_cast<u8>(i);
    // Four different longs in record order; the check reads the first as longest and the last as
    // runs, which pins both ends of the record.
    Bytes stats = Frame().l(40).l(10).l(20).l(99);
    // Some values sent are not the argument itself: enabling with 7 sends 0x00010000, disabling
    // sends 0, and a reset sends 0x00080000 plus the task.
    RowCase rows[] = {
        {"wake II task", [&] { return kob_wakeup_ii_task(c_, T); }, Frame(0x0241).w(T), 2, {}, {}},
        {"wake NI task",
         [&] { return kob_wakeup_ni_task(c_, T, 3); },
         Frame(0x0341).w(T).c(3),
         2,
         {},
         {}},
        {"wake TI task: a 20-byte frame",
         [&] { return kob_wakeup_ti_task(c_, T, &start); },
         Frame(0x0F41).w(18).w(T).l(1).l(2).l(3).w(4),
         2,
         {},
         {}},
        {"sleep", [&] { return kob_sleep_task(c_, T); }, Frame(0x0242).w(T), 2, {}, {}},
        {"status",
         [&] {
             // Prefilled so that the one-byte reply must also clear the upper byte: the result has
             // to be 5, not 0xFF05.
             o.w = 0xFFFF;
             return kob_get_task_status(c_, T, &o.w);
         },
         Frame(0x1243).w(T),
         3,
         {0, {5}, 0},
         [&] { EXPECT_EQ(o.w, 5); }},
        {"task by interrupt",
         [&] { return kob_get_task_number_int(c_, 29, &o.w); },
         Frame(0x313A).c(29),
         5,
         {0, Frame().w(0x21).c(1), 0},
         [&] { EXPECT_EQ(o.w, 0x21); }},
        {"statistics record",
         [&] { return kob_get_task_stats(c_, TASK_STATS_READ_NS | T, &o.stats); },
         Frame(0xF62F).w(16).l(TASK_STATS_READ_NS | T),
         20,
         {0, stats, 0},
         [&] {
             EXPECT_EQ(o.stats.longest, 40u);
             EXPECT_EQ(o.stats.runs, 99u);
         }},
        {"statistics without a record announce no reply",
         [&] { return kob_get_task_stats(c_, TASK_STATS_READ_TICKS, nullptr); },
         Frame(0xF62F).w(16).l(TASK_STATS_READ_TICKS),
         0,
         {},
         {}},
        {"statistics on",
         [&] { return kob_enable_task_stats(c_, 7); },
         Frame(0x042F).l(0x00010000),
         2,
         {},
         {}},
        {"statistics off",
         [&] { return kob_enable_task_stats(c_, 0); },
         Frame(0x042F).l(0),
         2,
         {},
         {}},
        {"statistics reset",
         [&] { return kob_reset_task_stats(c_, T); },
         Frame(0x042F).l(0x00080000 + T),
         2,
         {},
         {}},
        {"installed tasks",
         [&] { return kob_get_installed_tasks(c_, o.data); },
         Frame(0xF24F).w(0),
         132,
         {0, bitmap, 0},
         [&] { EXPECT_EQ(o.data[127], 127); }},
        {"procedure", [&] { return kob_call_proc(c_, T, 3); }, Frame(0x0445).w(T).w(3), 2, {}, {}},
        {"data semaphore",
         [&] { return kob_get_data_sema(c_, T); },
         Frame(0x223E).w(T),
         4,
         {0, {0, 0}, 0},
         {}},
        {"data semaphore release",
         [&] { return kob_release_data_sema(c_, T); },
         Frame(0x023F).w(T),
         2,
         {},
         {}},
        {"parameter semaphore",
         [&] { return kob_get_par_sema(c_, T); },
         Frame(0x223C).w(T),
         4,
         {0, {0, 0}, 0},
         {}},
        {"parameter semaphore release",
         [&] { return kob_release_par_sema(c_, T); },
         Frame(0x023D).w(T),
         2,
         {},
         {}},
        {"get data",
         [&] {
             // The length goes both ways: the bytes wanted on entry, the bytes transferred on
             // return.
             o.l = 3;
             return kob_get_data(c_, T, AT, &o.l, o.data);
         },
         Frame(0xF853).w(3).w(T).l(AT),
         7,
         {0, {9, 8, 7}, 0},
         [&] {
             EXPECT_EQ(o.l, 3u);
             EXPECT_EQ(o.data[2], 7);
         }},
        {"set data",
         [&] {
             o.l = 3;
             return kob_set_data(c_, T, AT, &o.l, three);
         },
         Frame(0x0F57).w(11).w(T).l(AT).raw({1, 2, 3}),
         2,
         {},
         [&] { EXPECT_EQ(o.l, 3u); }},
        {"write parameter byte",
         [&] { return kob_write_par_uchar(c_, T, 4, 0xAB); },
         Frame(0x055C).w(T).w(4).c(0xAB),
         2,
         {},
         {}},
        {"write parameter long",
         [&] { return kob_write_par_ulong(c_, T, 4, 0x12345678); },
         Frame(0x085E).w(T).w(4).l(0x12345678),
         2,
         {},
         {}},
        {"write parameter block",
         [&] {
             // The parameter block takes its length through a 16-bit variable, whereas the data
             // calls use a 32-bit one.
             o.w = 3;
             return kob_write_par_block(c_, T, 4, &o.w, three);
         },
         Frame(0x0F4D).w(9).w(T).w(4).raw({1, 2, 3}),
         2,
         {},
         [&] { EXPECT_EQ(o.w, 3); }},
        {"program in ROM",
         [&] { return kob_pgm_in_rom(c_, 0x64); },
         Frame(0x2238).w(0x64),
         4,
         {0, {1, 2}, 0},
         {}},
        {"read data byte",
         [&] { return kob_read_data_byte(c_, T, AT, &o.b); },
         Frame(0x1650).w(T).l(AT),
         3,
         {0, {0xAB}, 0},
         [&] { EXPECT_EQ(o.b, 0xAB); }},
        {"read data word",
         [&] { return kob_read_data_word(c_, T, AT, &o.w); },
         Frame(0x2651).w(T).l(AT),
         4,
         {0, w1234, 0},
         [&] { EXPECT_EQ(o.w, 0x1234); }},
        {"read data dword",
         [&] { return kob_read_data_dword(c_, T, AT, &o.l); },
         Frame(0x4652).w(T).l(AT),
         6,
         {0, l1234, 0},
         [&] { EXPECT_EQ(o.l, 0x12345678u); }},
        {"write data byte",
         [&] { return kob_write_data_byte(c_, T, AT, 0xAB); },
         Frame(0x0754).w(T).l(AT).c(0xAB),
         2,
         {},
         {}},
        {"write data word",
         [&] { return kob_write_data_word(c_, T, AT, 0x1234); },
         Frame(0x0855).w(T).l(AT).w(0x1234),
         2,
         {},
         {}},
        {"write data dword",
         [&] { return kob_write_data_dword(c_, T, AT, 0x12345678); },
         Frame(0x0A56).w(T).l(AT).l(0x12345678),
         2,
         {},
         {}},
    };
    // The rows share o by reference. Those with a length set it inside their own call, so they do
    // not depend on what an earlier row left there.
    expect_rows(rows);
}

TEST_F(Tasks, LookupsByInterruptAndByProgram) {
    // No task on the source, or a failed call that copied nothing: 0x0303,
    // stored; *task untouched.
    u16 task = 0x55;
    // The request itself succeeds; task number 0xFFFF in the reply is what marks the interrupt as
    // unused.
    answer({0, Frame().w(0xFFFF).c(0), 0});
    EXPECT_EQ(kob_get_task_number_int(c_, 29, &task), ERR_IRQ_UNUSED);
    EXPECT_EQ(lib_get_pending_error(), ERR_IRQ_UNUSED);
    kob_clear_error();
    // The transport error is not passed on: the caller sees the same ERR_IRQ_UNUSED as for a free
    // interrupt.
    answer(ERR_TRANSPORT);
    EXPECT_EQ(kob_get_task_number_int(c_, 29, &task), ERR_IRQ_UNUSED);
    // Still the starting value after both calls, so neither the 0xFFFF of the first reply nor
    // anything from the second was stored.
    EXPECT_EQ(task, 0x55);
    kob_clear_error();

    // The first request asks for occurrence 0 and returns the number of tasks and the first task.
    // That settles index 0; a higher index below the count needs a second request for occurrence
    // index + 1. With index 1 of 2, occurrence 2 is asked, task 0x30 is returned and the index
    // becomes 2, ready for the next call. An index at or past the count ends after one request
    // with the index set to the count.
    struct Case {
        const char* what;
        u16 index_in;
        std::vector<Answer> replies;
        error_code result;
        u16 index_out, task;
        std::vector<Bytes> sent;
    } cases[] = {
        {"one task, index 0: one request",
         0,
         {{0, Frame().w(1).w(0x21), 0}},
         0,
         1,
         0x21,
         {Frame(0x444E).w(0).w(0x64)}},
        {"two tasks, index 1: occurrence 2 asked",
         1,
         {{0, Frame().w(2).w(0x22), 0}, {0, Frame().w(2).w(0x30), 0}},
         0,
         2,
         0x30,
         {Frame(0x444E).w(0).w(0x64), Frame(0x444E).w(2).w(0x64)}},
        {"two tasks, index 2: 0x08E0 and the count",
         2,
         {{0, Frame().w(2).w(0x22), 0}},
         ERR_TASK_NOT_INSTALLED,
         2,
         0x77,
         {Frame(0x444E).w(0).w(0x64)}},
        {"no task",
         0,
         {{0, Frame().w(0).w(0), 0}},
         ERR_TASK_NOT_INSTALLED,
         0,
         0x77,
         {Frame(0x444E).w(0).w(0x64)}},
        {"a failed first request: index 0",
         1,
         {{0x1C08, {}, 0}},
         0x1C08,
         0,
         0x77,
         {Frame(0x444E).w(0).w(0x64)}},
        {"a failed second request: index the count",
         1,
         {{0, Frame().w(3).w(0x22), 0}, {0x1C08, {}, 0}},
         0x1C08,
         3,
         0x77,
         {Frame(0x444E).w(0).w(0x64), Frame(0x444E).w(2).w(0x64)}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Frames of the previous case would otherwise be counted and compared with this one's.
        g_sent.clear();
        // The replies are queued before the call, because a single lookup may use two of them in a
        // row.
        for (const Answer& a : k.replies) answer(a);
        u16 index = k.index_in;
        // A marker that the failing cases expect back, which shows that the task is written only
        // on success.
        task = 0x77;
        EXPECT_EQ(kob_get_task_number_prog(c_, 0x64, &index, &task), k.result);
        EXPECT_EQ(index, k.index_out);
        EXPECT_EQ(task, k.task);
        // Must be an ASSERT: the loop below indexes g_sent and would run past its end if too few
        // frames had been sent.
        ASSERT_EQ(g_sent.size(), k.sent.size());
        for (std::size_t i = 0; i < k.sent.size(); ++i) EXPECT_EQ(g_sent[i].bytes, k.sent[i]);
        // Only the library's own finding is stored.
        EXPECT_EQ(lib_get_pending_error(),
                  k.result == ERR_TASK_NOT_INSTALLED ? ERR_TASK_NOT_INSTALLED : 0);
        // Lets the next case check the pending error from a clean start.
        kob_clear_error();
    }
}

TEST_F(Tasks, HeldSemaphoresAndRefusedHandles) {
    // Status 0 with data 0xFFFF means the semaphore is held; the table rows above use data 0 for
    // one that was obtained.
    answer({0, {0xFF, 0xFF}, 0});
    EXPECT_EQ(kob_get_data_sema(c_, 5), ERR_DATA_SEMA_LOCKED);
    EXPECT_EQ(lib_get_pending_error(), ERR_DATA_SEMA_LOCKED);
    kob_clear_error();
    answer({0, {0xFF, 0xFF}, 0});
    EXPECT_EQ(kob_get_par_sema(c_, 5), ERR_PAR_SEMA_LOCKED);
    kob_clear_error();
    // A kernel error is the answer, not stored.
    answer(0x08E0);
    EXPECT_EQ(kob_get_par_sema(c_, 5), 0x08E0);
    EXPECT_EQ(lib_get_pending_error(), 0);

    // The state is zeroed before the handle check; nothing is sent.
    g_sent.clear();
    // Starts nonzero so that the zeroing becomes visible although the call fails.
    u16 state = 0xFFFF;
    EXPECT_EQ(kob_get_task_status(nullptr, 5, &state), ERR_HANDLE_INVALID);
    EXPECT_EQ(state, 0);
    // The handle is valid here. The answer is the error the call before left pending, and it is
    // returned without sending the macro.
    EXPECT_EQ(kob_call_proc(c_, 5, 1), ERR_HANDLE_INVALID);  // pending now
    // Covers both calls above, the one with the null handle and the one stopped by the pending
    // error.
    EXPECT_TRUE(g_sent.empty());
    kob_clear_error();
}

TEST_F(Tasks, DataTransfersAreChunkedAndAFailureLeavesLengthZero) {
    // With 256 bytes per reply, 600 bytes need three requests of 256, 256 and 88.
    c_->reply_block_limit = 256;
    // The default reply serves all three requests, so none has to be queued.
    g_default = {0, Bytes(256, 0x5A), 0};
    std::vector<u8> in(600);
    u32 length = 600;
    EXPECT_EQ(kob_get_data(c_, 9, 0x1000, &length, in.data()), 0u);
    EXPECT_EQ(length, 600u);
    ASSERT_EQ(g_sent.size(), 3u);
    const u16 counts[] = {256, 256, 88};
    for (int i = 0; i < 3; ++i) {
        // The address advances with the data: 0x1000, 0x1100, 0x1200.
        EXPECT_EQ(g_sent[i].bytes, Bytes(Frame(0xF853).w(counts[i]).w(9).l(0x1000 + 256 * i)));
        // Each reply is directed straight to its place in the caller's buffer.
        EXPECT_EQ(g_sent[i].dest, in.data() + 256 * i);
    }

    // The parameter offset wraps at 16 bits between write chunks.
    g_sent.clear();
    g_default = {};
    // 0x20 bytes now go out as two chunks of 0x10, and this limit also applies to kob_set_data
    // below.
    c_->send_block_limit = 0x10;
    u16 count = 0x20;
    EXPECT_EQ(kob_write_par_block(c_, 9, 0xFFF0, &count, in.data()), 0u);
    ASSERT_EQ(g_sent.size(), 2u);
    // Only the first 8 bytes are compared: macro word, length, task and offset. The length 0x16 is
    // 2 for itself, 2 for the task, 2 for the offset and 16 of data; the offset is 0xFFF0 + 0x10
    // cut to 16 bits, which is 0.
    EXPECT_EQ(Bytes(g_sent[1].bytes.begin(), g_sent[1].bytes.begin() + 8),
              Bytes(Frame(0x0F4D).w(0x16).w(9).w(0x0000)));

    // A failure of the second chunk: the length becomes 0, the first chunk
    // stays written.
    g_sent.clear();
    // The first chunk is accepted and the second one fails.
    answer({});
    answer(0x1C08);
    length = 0x20;
    EXPECT_EQ(kob_set_data(c_, 9, 0, &length, in.data()), 0x1C08u);
    // Not 0x10: the length does not tell the caller that part of the data has already been
    // written.
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(g_sent.size(), 2u);
}

TEST_F(Tasks, InstallChecksAndTheRoadWithoutKernel) {
    // 256 characters without the terminating zero, which is already too long for the path check.
    std::string long_name(256, 'a');
    task_install_record rec{};
    // The record holds the name as a plain address, so the string must outlive the calls that use
    // the record.
    rec.file_name = addr_of(long_name.c_str());
    EXPECT_EQ(kob_transfer_and_install(c_, &rec, nullptr), ERR_PATH_TOO_LONG);
    const char* name = "\\Windows\\app.dll";
    rec.file_name = addr_of(name);
    // The name is acceptable now, so it is the task kind that is refused.
    rec.task_kind = TASK_KIND_SYSTEM;
    EXPECT_EQ(kob_transfer_and_install(c_, &rec, nullptr), ERR_TASK_TYPE);
    // Both refusals are only returned: nothing becomes pending and no macro is sent.
    EXPECT_EQ(lib_get_pending_error(), 0);
    EXPECT_TRUE(g_sent.empty());

    // Without kernel: a number in use is reported (stored), a free number
    // goes on to the transfer that this board does not serve.
    c_->link_kind = LINK_LOCAL;
    rec.task_kind = KOB_NI_TASK;
    rec.task_number = 18;
    // A successful reply to the query means that a task with number 18 exists, whatever its four
    // bytes say.
    answer({0, {1, 2, 3, 4}, 0});
    EXPECT_EQ(kob_transfer_and_install(c_, &rec, nullptr), ERR_TASK_IN_USE);
    EXPECT_EQ(g_sent.back().bytes, Bytes(Frame(0x442F).w(18).w(4)));
    EXPECT_EQ(lib_get_pending_error(), ERR_TASK_IN_USE);
    kob_clear_error();
    // Here the error is the good case: it means the number is free, so it is neither returned nor
    // stored.
    answer(ERR_TASK_NOT_INSTALLED);
    EXPECT_EQ(kob_transfer_and_install(c_, &rec, nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(lib_get_pending_error(), 0);
    // Other errors of the query say nothing about the number, so they end the install and are
    // returned unchanged.
    answer(0x1C08);
    EXPECT_EQ(kob_transfer_and_install(c_, &rec, nullptr), 0x1C08u);
    // Number 0 names no particular task, so the query is skipped and the call goes directly to the
    // transfer.
    rec.task_number = 0;
    g_sent.clear();
    EXPECT_EQ(kob_transfer_and_install(c_, &rec, nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(g_sent.empty());

    // kob_install_task reads the link kind before any pending error, but
    // only of a handle that carries the magic.
    lib_set_pending_error(0x1C08);
    u16 task = 0;
    // The pending 0x1C08 is not the answer, which shows that the link kind was looked at first.
    EXPECT_EQ(kob_install_task(c_, &rec, 0, &task), ERR_NOT_IMPLEMENTED);
    kob_clear_error();
    // A null handle has no link kind to read, so the ordinary handle check answers and stores its
    // error.
    EXPECT_EQ(kob_install_task(nullptr, &rec, 0, &task), ERR_HANDLE_INVALID);
    EXPECT_EQ(lib_get_pending_error(), ERR_HANDLE_INVALID);
    kob_clear_error();
    // These two do not look at the handle at all: null gives ERR_NOT_IMPLEMENTED instead of
    // ERR_HANDLE_INVALID, and nothing becomes pending.
    EXPECT_EQ(kob_transfer_program(nullptr, name, 1, nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_enable_debugging(nullptr, name, 1, 0), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(lib_get_pending_error(), 0);
}

}  // namespace
