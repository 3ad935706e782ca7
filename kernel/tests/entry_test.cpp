// The kernel's entries: library attach, parameter block, task 0, IOControl
// and ISRHandler.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "console.h"
#include "entry.h"
#include "control_codes.h"
#include "golden_block.h"
#include "kernel_test.h"
#include "irq.h"
#include "kernel.h"
#include "macro.h"
#include "buffer.h"
#include "sim/board_memory.h"
#include "task.h"
#include "tick.h"

namespace {

// The CPU module at slot 5 has bus address 0x55 in linear numbering.
constexpr u8 CARRIER_ADDRESS = 0x55;

// Each test starts on a new CPU-only board with the attach forgotten, but not yet attached: a test
// calls attach() first and then init() where it needs one. Forgetting the attach lets the next one
// build the tables anew and count inits from 0 again.
struct Kernel : ::testing::Test {
    std::unique_ptr<sim::Board> board;
    void SetUp() override {
        // The old board goes before its successor is built; a plain assignment would have both
        // alive while the new one is constructed. This matters because a test may call SetUp a
        // second time.
        board.reset();
        board = testsupport::board_from_text(ktest::cpu_only(5, "irq_config = 0x0031"));
        ASSERT_TRUE(board);
        sim::reset_board_memory();
        sim::set_unclaimed_logging(false);
        board::reg_write16(ktest::module_reg(CARRIER_ADDRESS, 32), 0xAAAA);
        board::reg_write32(board::ICMR, 0);
        // Starts with no edge detection enabled, so that a GPIO bit found set later was set by the
        // kernel.
        board::reg_write32(board::GRER0, 0);
        k_forget_attach();
    }
    // A failed ASSERT leaves only this helper, not the test that called it.
    void attach() { ASSERT_EQ(DllMain(nullptr, K_DLL_PROCESS_ATTACH, nullptr), 1); }

    // Sends the init through IOControl and tells whether it answered 1. The count starts at 77 so
    // that the 0 expected afterwards must have been written by the call. Being static, it can be
    // called from threads without the fixture object.
    static bool init(u32 version, u32 start = 0xA1000000, u32 end = 0xA1100000) {
        kernel_init_record r{start, end, 0xA1200000, 0xA0F00000, 0x10000, version};
        u32 n = 77;
        bool ok = IOControl(0, IOCTL_K_INIT, &r, sizeof r, nullptr, 0, &n) == 1;
        EXPECT_EQ(n, 0u);
        return ok;
    }
};

// The parameter block holds addresses of kernel tables, which are known only in the running
// program, so the golden block gets them here instead of as constants.
parameter_block_addresses kernel_addresses() {
    return {addr_of(g_status_table), addr_of(g_ni_run_list),  addr_of(g_buffers),
            addr_of(g_macro_table),  addr_of(g_srq_channels), CARRIER_ADDRESS};
}

// Returns a copy, so a block taken before a call can be compared with the one after it.
std::vector<u8> block() { return std::vector<u8>(k_spb(), k_spb() + SPB_SIZE); }

}  // namespace

TEST_F(Kernel, ParameterBlockAfterAttachAndAfterInit) {
    attach();
    expect_same(block(), golden_block(kernel_addresses()));

    // Init adds only the kernel RAM bounds, in the cached view.
    ASSERT_TRUE(init(0x014B0000));
    std::vector<u8> want = golden_block(kernel_addresses());
    // The start 0xA1000000 is expected as 0x81000000 and the end 0xA1100000 as 0x81100000, lowest
    // byte first. The length of 4 is given outright because the literals contain zero bytes.
    for (u32 off : {64u, 72u}) std::memcpy(&want[off], "\x00\x00\x00\x81", 4);
    for (u32 off : {68u, 76u}) std::memcpy(&want[off], "\x00\x00\x10\x81", 4);
    expect_same(block(), want);
}

TEST_F(Kernel, TaskZeroHeaderStatusRecordAndEntry) {
    attach();
    const task_status_record* s = ptr_at<task_status_record>(g_status_table[0]);
    ASSERT_NE(s, nullptr);
    const u8* h = ptr_at<u8>(s->header);
    const u8 head[] = {1, 48, 0, 0, 0, 0, '1', 'G', 6, 0, 10, 0, 0x0A, 0x07};
    for (u32 i = 0; i < sizeof head; ++i) EXPECT_EQ(h[i], head[i]) << "header byte " << i;
    EXPECT_EQ(k_get32(h + 32), addr_of(k_spb()));
    EXPECT_EQ(k_get16(h + 36), 500);
    for (u32 i = 38; i < 48; ++i) EXPECT_EQ(h[i], 0) << "header byte " << i;
    EXPECT_EQ(k_get32(h + 48), 0xDEADBEEFu);
    EXPECT_EQ(k_get32(h + 52), 0xDEADBEEFu);

    const u8* r = reinterpret_cast<const u8*>(s);
    // Bytes 4 and 5 repeat header bytes 12 and 13, and bytes 8 and 9 are 0x01F4, the 500 that the
    // header holds at offset 36. The 36 in byte 1 is also the distance from the record to the
    // parameter area checked below.
    const u8 rec[] = {1, 36, 0, 0, 0x0A, 0x07, 0, 0, 0xF4, 0x01, 0, 0};
    for (u32 i = 0; i < sizeof rec; ++i) EXPECT_EQ(r[i], rec[i]) << "status byte " << i;
    EXPECT_EQ(k_get32(r + 12), s->header);
    for (u32 i = 16; i < 36; ++i) EXPECT_EQ(r[i], 0) << "status byte " << i;
    // The status record lies in front of the parameter area, as for every task.
    EXPECT_EQ(addr_of(r) + 36, addr_of(k_spb()));

    // The parameter bytes that drivers read for the version.
    const u8* p = k_spb();
    // Picks the characters at 15, 17 and 19 to 21; bytes 16 and 18 lie between them and are left
    // out of the comparison.
    EXPECT_EQ(
        std::string(p + 15, p + 16) + std::string(p + 17, p + 18) + std::string(p + 19, p + 22),
        "1G003");

    const task_table_entry& e = g_tasks[0];
    EXPECT_EQ(e.kind, TASK_KIND_SYSTEM);
    EXPECT_NE(e.main, 0u);
    EXPECT_EQ(e.par, addr_of(k_spb()));
    EXPECT_EQ(e.registration.stored_22, 500);
    for (u32 t = 1; t < K_TASK_COUNT; ++t) ASSERT_EQ(g_tasks[t].main, 0u);
    // From here on single entries stand for their tables: they show that attach gave unused
    // entries their start values, several of which are not zero.
    EXPECT_EQ(g_tasks[7].run_shortest, 0xFFFFFFFFu);
    EXPECT_EQ(g_timer_queue[0].next, 0);
    EXPECT_EQ(g_timer_queue[5].next, 0xFFFF);
    EXPECT_EQ(g_ii_links[3].chain, -1);
    EXPECT_EQ(g_cpu_source_mask, 1u << 10);
    EXPECT_EQ(g_srq_channels[9].channel, -1);
    EXPECT_EQ(g_srq_channels[9].buffer, 256u);
}

TEST_F(Kernel, EveryControlCodeAnswersItsResultAndCount) {
    attach();
    // No init() is needed before this, since the shared list sends an init record of its own. The
    // codes run one after another on the same kernel, so each meets the state its predecessors
    // left.
    check_every_control_code(ioctl_of(IOControl, 0u));
    EXPECT_EQ(ISRHandler(), 3u);
}

TEST_F(Kernel, IdentifyBeforeAndAfterInitAndSecondInitChangesNothing) {
    attach();
    u8 id[20];
    std::memset(id, 0xCC, sizeof id);
    u32 n = 0;
    ASSERT_EQ(IOControl(0, IOCTL_K_IDENTIFY, nullptr, 0, id, 20, &n), 1);
    // Bytes 6 and 7 keep the 0xCC fill, so identify must leave them alone. Bytes 8 to 11 are
    // 0x01470003 with the lowest byte first, the same value as after the init.
    const u8 before[20] = {0,    0,    0, 0, 6, 0, 0xCC, 0xCC, 0x03, 0x00,
                           0x47, 0x01, 0, 0, 0, 0, 1,    1,    0xD5, 0x07};
    EXPECT_EQ(0, std::memcmp(id, before, 20));

    EXPECT_EQ(board::reg_read32(board::HOOK_IRQ), 0u);
    // A value other than 0 is planted so that the 0 read after the init proves that init cleared
    // the word. The line above shows that attach alone installs no interrupt hook.
    board::reg_write32(board::HOOK_WORD_24, 5);
    ASSERT_TRUE(init(0x014B0000));
    EXPECT_EQ(board::reg_read32(board::HOOK_IRQ), addr_of(reinterpret_cast<void*>(&k_irq_hook)));
    EXPECT_EQ(board::reg_read32(board::HOOK_WORD_24), 0u);
    EXPECT_EQ(g_init_count, 1u);
    const std::vector<u8> after_first = block();

    // A second init with other bounds and a newer image: nothing changes.
    board::reg_write32(board::HOOK_IRQ, 0x1234);
    ASSERT_TRUE(init(0x02000000, 0xA1800000, 0xA1900000));
    EXPECT_EQ(block(), after_first);
    EXPECT_EQ(board::reg_read32(board::HOOK_IRQ), 0x1234u);
    EXPECT_EQ(board::reg_read32(board::HOOK_FIQ), 0u);
    EXPECT_EQ(g_init_count, 1u);

    ASSERT_EQ(IOControl(0, IOCTL_K_IDENTIFY, nullptr, 0, id, 20, &n), 1);
    EXPECT_EQ(k_get32(id), 1u);
    EXPECT_EQ(k_get32(id + 8), 0x01470003u);
}

TEST_F(Kernel, ConcurrentInitsInitialiseOnce) {
    // Whether the threads really collide is left to chance, so the race is tried repeatedly, each
    // time on a newly attached kernel.
    for (int round = 0; round < 20; ++round) {
        k_forget_attach();
        attach();
        std::vector<std::thread> threads;
        // Every thread passes a different start address, and all must be told of success,
        // including those that find the init already done.
        for (u32 t = 0; t < 4; ++t)
            threads.emplace_back([t] { EXPECT_TRUE(init(0x01400000, 0xA1000000 + t * 0x100000)); });
        // The count is read only after all threads have ended, so no init can still be under way.
        for (std::thread& t : threads) t.join();
        ASSERT_EQ(g_init_count, 1u) << round;
    }
}

TEST_F(Kernel, FiqPathOnlyAboveImageVersion014B0000) {
    for (u32 version : {0x014B0000u, 0x014B0001u}) {
        // A second init on the same kernel changes nothing, so each version needs a new board and
        // a new attach.
        SetUp();
        attach();
        ASSERT_TRUE(init(version));
        // The limit itself is still off: 0x014B0000 gives no FIQ path, 0x014B0001 does.
        const bool on = version > 0x014B0000;
        EXPECT_EQ(board::reg_read32(board::HOOK_FIQ) != 0, on) << std::hex << version;
        if (on) {
            EXPECT_EQ(board::reg_read32(board::HOOK_FIQ),
                      addr_of(reinterpret_cast<void*>(&k_fiq_hook)));
        }
        EXPECT_EQ((board::reg_read32(board::HOOK_FIQ_GPIO) >> 21) & 1, on ? 1u : 0u);
        EXPECT_EQ((board::reg_read32(board::GRER0) >> 21) & 1, on ? 1u : 0u);  // GPIO 21
        EXPECT_EQ(board::reg_read32(board::HOOK_FIQ_TICK), 0u);  // the tick is not routed yet
        if (on) {
            // The stack top is the fourth field of the init record less the fifth: 0xA0F00000 -
            // 0x10000 = 0xA0EF0000.
            EXPECT_EQ(g_fiq_stack_top, 0xA0F00000u - 0x10000u);
        }
    }
}

TEST_F(Kernel, PollStatusComposesTheCauseWord) {
    attach();
    u8 out[8];

    // Nothing pending: count 0, buffer untouched, signal-outstanding cleared.
    std::memset(out, 0xCC, sizeof out);
    g_signal_outstanding.store(1);
    u32 n = 7;
    ASSERT_EQ(IOControl(0, IOCTL_K_POLL_STATUS, nullptr, 0, out, 4, &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(k_get32(out), 0xCCCCCCCCu);
    EXPECT_EQ(g_signal_outstanding.load(), 0u);

    // Console text, NI work (not while the NI thread is busy), a host request.
    char text[] = "hi";
    ASSERT_EQ(IOControl(0, IOCTL_K_DEBUG_PRINT, text, 3, nullptr, 0, &n), 1);
    // Only the length is set, with no task on the list; that is enough for the poll to report NI
    // work.
    spb_set16(SPB_NI_LIST_LENGTH, 1);
    g_host_request.store(1);
    ASSERT_EQ(IOControl(0, IOCTL_K_POLL_STATUS, nullptr, 0, out, 4, &n), 1);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(k_get32(out), KCAUSE_CONSOLE_TEXT | KCAUSE_NI_READY | KCAUSE_HOST_REQUEST);
    // Reporting the host request also takes it, so the next poll no longer shows it.
    EXPECT_EQ(g_host_request.load(), 0u);

    u32 busy = 1;
    ASSERT_EQ(IOControl(0, IOCTL_K_NI_BUSY, &busy, 4, nullptr, 0, &n), 1);
    ASSERT_EQ(IOControl(0, IOCTL_K_POLL_STATUS, nullptr, 0, out, 4, &n), 1);
    // The text is still reported because polling does not drain the ring. The list length is still
    // 1, but the busy flag hides it.
    EXPECT_EQ(k_get32(out), KCAUSE_CONSOLE_TEXT);
}

TEST_F(Kernel, ShortBuffersAreRefusedBeforeAnythingChanges) {
    attach();
    alignas(4) u8 in[32] = {};
    alignas(4) u8 out[32];
    std::memset(out, 0xCC, sizeof out);
    // A pending request and a text in the ring are set up so that a refused poll or read that
    // consumed something would be noticed below.
    g_host_request.store(1);
    char text[] = "x";
    u32 n = 0;
    ASSERT_EQ(IOControl(0, IOCTL_K_DEBUG_PRINT, text, 2, nullptr, 0, &n), 1);
    struct Case {
        u32 code;
        u32 in_size;
        u32 out_size;
    };
    // The sizes fall just short of what each code needs, such as 27 for 28 or 23 for 24. RUN_NI
    // and NI_BUSY take exactly 4, so 8 is refused as well as 3.
    const Case cases[] = {
        {IOCTL_K_INSTALL_TASK, 27, 8}, {IOCTL_K_INSTALL_TASK, 28, 7}, {IOCTL_K_INIT, 23, 0},
        {IOCTL_K_IDENTIFY, 0, 19},     {IOCTL_K_POLL_STATUS, 0, 3},   {IOCTL_K_GET_BUS_MODE, 0, 1},
        {IOCTL_K_SET_BUS_MODE, 1, 0},  {IOCTL_K_READ_DEBUG, 8, 3},    {IOCTL_K_RUN_NI, 0, 3},
        {IOCTL_K_RUN_NI, 0, 8},        {IOCTL_K_NI_BUSY, 3, 0},       {IOCTL_K_NI_BUSY, 8, 0},
    };
    in[0] = 1;  // a bus mode of 1, a busy flag of 1
    for (const Case& c : cases) {
        n = 5;
        EXPECT_EQ(IOControl(0, c.code, in, c.in_size, out, c.out_size, &n), 0) << c.code;
        EXPECT_EQ(n, 0u) << c.code;
    }
    for (u8 b : out) ASSERT_EQ(b, 0xCC);
    EXPECT_EQ(g_init_count, 0u);
    EXPECT_EQ(g_host_request.load(), 1u);  // the poll took nothing it could not deliver
    EXPECT_TRUE(k_debug_ring_has_text());  // the read drained nothing
    EXPECT_EQ(g_bus_mode, 0);
    EXPECT_EQ(g_ni_busy.load(), 0u);
    // Null buffers count as empty ones.
    EXPECT_EQ(IOControl(0, IOCTL_K_IDENTIFY, nullptr, 0, nullptr, 20, &n), 0);
}

TEST_F(Kernel, InitKeepsFieldsOtherTablesDependOn) {
    attach();
    // State that other subsystems built before the init: a running tick with
    // a queued task, NI work, buffers; and a value others merely wrote.
    spb_set32(SPB_TIMER_QUEUE, addr_of(g_timer_queue));
    spb_set8(SPB_TICK_STATE_311, 3);
    spb_set32(SPB_TICK_US, 500);
    spb_set32(SPB_TICK_OST, 1843);
    spb_set16(SPB_QUEUE_HEAD, 7);
    spb_set16(SPB_NI_LIST_LENGTH, 3);
    spb_set8(SPB_ONESHOT_PENDING, 1);
    spb_set32(SPB_ONESHOT_FUNCTION, 0x1234);
    spb_set16(SPB_BUFFERS_CREATED, 2);
    // This and the clock below differ from their defaults of 1 and 400, so that going back to them
    // can be seen.
    spb_set8(SPB_LED_STATE, 0);
    spb_set16(SPB_CPU_CLOCK_MHZ, 200);
    ASSERT_TRUE(init(0x014B0000));
    EXPECT_EQ(spb_get32(SPB_TIMER_QUEUE), addr_of(g_timer_queue));
    EXPECT_EQ(spb_get8(SPB_TICK_STATE_311), 3);
    EXPECT_EQ(spb_get32(SPB_TICK_US), 500u);
    EXPECT_EQ(spb_get32(SPB_TICK_OST), 1843u);
    EXPECT_EQ(spb_get16(SPB_QUEUE_HEAD), 7);
    EXPECT_EQ(spb_get16(SPB_NI_LIST_LENGTH), 3);
    EXPECT_EQ(spb_get8(SPB_ONESHOT_PENDING), 1);
    EXPECT_EQ(spb_get32(SPB_ONESHOT_FUNCTION), 0x1234u);
    EXPECT_EQ(spb_get16(SPB_BUFFERS_CREATED), 2);
    // Values without a table behind them go back to their defaults.
    EXPECT_EQ(spb_get8(SPB_LED_STATE), 1);
    EXPECT_EQ(spb_get16(SPB_CPU_CLOCK_MHZ), 400);
}

TEST_F(Kernel, InitWithoutRunningTickResetsTickFields) {
    attach();
    // Unlike the test before, neither the timer queue nor the tick state is set, so these two
    // values count as leftovers and the init resets them.
    spb_set32(SPB_TICK_US, 500);
    spb_set16(SPB_LATENESS_THRESHOLD, 10);
    ASSERT_TRUE(init(0x014B0000));
    EXPECT_EQ(spb_get32(SPB_TICK_US), 0u);
    EXPECT_EQ(spb_get16(SPB_LATENESS_THRESHOLD), 0xFFFF);
}

TEST_F(Kernel, ConsoleTextThroughPrintAndReadDebug) {
    attach();
    u8 dest[16];
    u8 out[4];
    u32 n = 0;
    // An empty ring or a capacity of 0: count 4, value 0.
    ASSERT_EQ(IOControl(0, IOCTL_K_READ_DEBUG, dest, sizeof dest, out, 4, &n), 1);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(k_get32(out), 0u);
    char text[] = "hello";
    ASSERT_EQ(IOControl(0, IOCTL_K_DEBUG_PRINT, text, sizeof text, nullptr, 0, &n), 1);
    // A capacity of 0 must take nothing from the ring: the next read still starts at the "h".
    ASSERT_EQ(IOControl(0, IOCTL_K_READ_DEBUG, dest, 0, out, 4, &n), 1);
    EXPECT_EQ(k_get32(out), 0u);
    // A short read leaves the rest for the next one: "hel" now, "lo" after it. The terminator sent
    // with the text never comes out.
    ASSERT_EQ(IOControl(0, IOCTL_K_READ_DEBUG, dest, 3, out, 4, &n), 1);
    EXPECT_EQ(k_get32(out), 3u);
    EXPECT_EQ(std::string(dest, dest + 3), "hel");
    ASSERT_EQ(IOControl(0, IOCTL_K_READ_DEBUG, dest, sizeof dest, out, 4, &n), 1);
    EXPECT_EQ(std::string(dest, dest + k_get32(out)), "lo");
    // A text without its terminator ends with the buffer it came in.
    char unterminated[4] = {'a', 'b', 'c', 'd'};
    // The length is 3 of 4 bytes, so a "d" in the result would mean reading past the given size.
    ASSERT_EQ(IOControl(0, IOCTL_K_DEBUG_PRINT, unterminated, 3, nullptr, 0, &n), 1);
    ASSERT_EQ(IOControl(0, IOCTL_K_READ_DEBUG, dest, sizeof dest, out, 4, &n), 1);
    EXPECT_EQ(std::string(dest, dest + k_get32(out)), "abc");
}

TEST_F(Kernel, AttachTraceMeasuresSixteenCallsAndDiscardsThem) {
    attach();
    // The host driver's trace ring lies in shared RAM.
    u8* ring = ptr_at<u8>(0xA1400000);
    auto* h = reinterpret_cast<trace_buffer_header*>(ring);
    // The entries start behind a 16-byte header, and equal read and write pointers mean an empty
    // ring. There is room for 128 entries of 8 bytes, so the end lies 1040 bytes after the
    // header's start.
    h->read = h->write = addr_of(ring + 16);
    h->end = addr_of(ring + 16 + 128 * 8);
    h->interval = 10;
    u8 out[4] = {};
    u32 n = 5;
    ASSERT_EQ(IOControl(0, IOCTL_K_ATTACH_TRACE, h, 4, out, 4, &n), 1);
    EXPECT_EQ(n, 0u);
    // The measuring calls must leave no entries behind, so the write pointer is back at the read
    // pointer.
    EXPECT_EQ(h->write, h->read);
    EXPECT_EQ(g_trace, h);
    EXPECT_EQ(g_trace_countdown, 10u);
    EXPECT_EQ(g_trace_depth, 0u);
    ASSERT_EQ(IOControl(0, IOCTL_K_ATTACH_TRACE, nullptr, 4, out, 4, &n), 1);
    EXPECT_EQ(g_trace, nullptr);
}

TEST_F(Kernel, RunNiBusyFlagAndBusMode) {
    attach();
    u8 out[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    u32 n = 0;
    ASSERT_EQ(IOControl(0, IOCTL_K_RUN_NI, nullptr, 0, out, 4, &n), 1);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(k_get32(out), 0u);
    u32 busy = 1;
    ASSERT_EQ(IOControl(0, IOCTL_K_NI_BUSY, &busy, 4, nullptr, 0, &n), 1);
    EXPECT_EQ(g_ni_busy.load(), 1u);

    u8 mode[2] = {1, 0};
    ASSERT_EQ(IOControl(0, IOCTL_K_SET_BUS_MODE, mode, 2, nullptr, 0, &n), 1);
    EXPECT_EQ(n, 0u);
    // The byte in front of the two-byte result is a guard that must keep its 0xCC through both
    // ways of reading the mode.
    u8 got[3] = {0xCC, 0xCC, 0xCC};
    ASSERT_EQ(IOControl(0, IOCTL_K_GET_BUS_MODE, nullptr, 0, got + 1, 2, &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(got[1], 1);
    EXPECT_EQ(got[2], 0);
    // The same word through the OS calls, written byte by byte.
    EXPECT_EQ(g_os_call_table[OS_SET_BUS_MODE](0x10000, 0, 0, 0, 0, 0), 0u);
    EXPECT_EQ(g_os_call_table[OS_GET_BUS_MODE](addr_of(got + 1), 0, 0, 0, 0, 0), 0u);
    // The mode was 1 and the OS call passed 0x10000, whose low 16 bits are 0; the 0 here shows
    // that only those bits count.
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(got[0], 0xCC);
}

TEST_F(Kernel, SecondAttachBuildsNothingAgain) {
    attach();
    // Attach leaves 1 here, so a second attach that rebuilt the block would undo this 0. The
    // carrier register below is cleared for the same purpose.
    spb_set8(SPB_LED_STATE, 0);
    board::reg_write32(board::CARRIER_BASE + 0x64, 0);
    attach();
    EXPECT_EQ(g_attach_count, 2u);
    EXPECT_EQ(spb_get8(SPB_LED_STATE), 0);
    EXPECT_EQ(board->carrier().control(), 0u);
    // Reasons other than the process attach do nothing.
    EXPECT_EQ(DllMain(nullptr, 0, nullptr), 1);
    EXPECT_EQ(DllMain(nullptr, 2, nullptr), 1);
    EXPECT_EQ(g_attach_count, 2u);
}
