// The console ring, the trace ring and the task run statistics.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "console.h"
#include "kernel.h"
#include "kernel_test.h"
#include "sim/board_memory.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/periph.h"
#include "task.h"

namespace {

using board::OSCR;
constexpr u32 RING = 0xA1400000;  // the host driver's trace ring in shared RAM

struct Console : ::testing::Test {
    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        sim::set_access_cost_ns(0, 0);  // the OS timer stands still unless set
        sim::reset_peripherals();
        ktest::load_kernel();
    }
    void TearDown() override {
        sim::set_access_cost_ns(100, 1000);
        u32 n = 0;
        k_io_control(IOCTL_K_ATTACH_TRACE, nullptr, 4, nullptr, 0, &n);
        os_task_stats(0, nullptr);
    }
    static u32 call(u32 slot, u32 a = 0, u32 b = 0) {
        return os_call_table()[slot](a, b, 0, 0, 0, 0);
    }
    static std::string drain() {
        std::vector<u8> dest(4096);
        u8 out[4];
        u32 n = 0;
        EXPECT_TRUE(k_io_control(IOCTL_K_READ_DEBUG, dest.data(), 4096, out, 4, &n));
        return std::string(dest.begin(), dest.begin() + k_get32(out));
    }
    // A ring of records slots behind its header.
    static trace_buffer_header* ring(u32 records, u32 interval = 1000) {
        auto* h = ptr_at<trace_buffer_header>(RING);
        h->read = h->write = RING + 16;
        h->end = RING + 16 + records * 8;
        h->interval = interval;
        return h;
    }
    static bool attach_trace(trace_buffer_header* h) {
        u32 n = 0;
        return k_io_control(IOCTL_K_ATTACH_TRACE, h, 4, nullptr, 0, &n);
    }
    static u32 event_at(u32 pos) { return *ptr_at<u32>(pos); }
    static u32 poll() {
        u8 out[4] = {};
        u32 n = 0;
        k_io_control(IOCTL_K_POLL_STATUS, nullptr, 0, out, 4, &n);
        return n ? k_get32(out) : 0;
    }
};

TEST_F(Console, RingHoldsAtMost2047Bytes) {
    const std::string text(3000, 'x');
    g_wake_host.exchange(0);
    EXPECT_EQ(call(OS_DEBUG_PRINT, addr_of(text.c_str())), 0u);
    EXPECT_EQ(g_wake_host.load(), 1u);
    EXPECT_EQ(poll() & KCAUSE_CONSOLE_TEXT, KCAUSE_CONSOLE_TEXT);
    EXPECT_EQ(drain().size(), 2047u);
    EXPECT_EQ(drain(), "");
    // The ring goes on across its end.
    EXPECT_EQ(os_debug_print("wrap"), 0u);
    EXPECT_EQ(drain(), "wrap");
    // Null and empty texts do nothing; a writer holding the lock makes a
    // second writer fail at once.
    g_wake_host.exchange(0);
    EXPECT_EQ(os_debug_print(nullptr), 0u);
    EXPECT_EQ(os_debug_print(""), 0u);
    EXPECT_EQ(g_wake_host.load(), 0u);
    g_debug_ring.lock.store(1);
    EXPECT_EQ(os_debug_print("busy"), 0x22D7u);
    g_debug_ring.lock.store(0);
    EXPECT_EQ(drain(), "");
}

TEST_F(Console, TraceRecordsTaskRunsAndTicksInsideThem) {
    trace_buffer_header* h = ring(128, 3);
    ASSERT_TRUE(attach_trace(h));
    EXPECT_EQ(call(OS_IS_TRACING), 1u);
    g_wake_host.exchange(0);
    // A tick outside any traced run leaves nothing.
    board::reg_write32(OSCR, 500);
    os_trace_event(TRACE_BEGIN | TRACE_TICK);
    os_trace_event(TRACE_TICK);
    EXPECT_EQ(h->write, h->read);
    // Inside an NI run of task 5 it leaves begin and end.
    const u32 events[] = {TRACE_BEGIN | TRACE_NI | 5,
                          TRACE_BEGIN | TRACE_TICK,
                          TRACE_BEGIN | TRACE_TI | 7,
                          TRACE_TI | 7,
                          TRACE_TICK,
                          TRACE_NI | 5};
    u32 stamp = 1000;
    for (u32 e : events) {
        board::reg_write32(OSCR, stamp);
        call(OS_TRACE_EVENT, e);
        stamp += 10;
    }
    ASSERT_EQ(h->write, RING + 16 + 6 * 8);
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(event_at(RING + 16 + i * 8), events[i]);
        EXPECT_EQ(event_at(RING + 20 + i * 8), 1000 + i * 10);
    }
    EXPECT_EQ(g_trace_depth, 0u);
    // Every third record asks for the host.
    EXPECT_EQ(g_wake_host.load(), 1u);
    EXPECT_EQ(poll() & KCAUSE_PROFILE_DATA, KCAUSE_PROFILE_DATA);
    h->read = h->write;
    EXPECT_EQ(poll() & KCAUSE_PROFILE_DATA, 0u);
}

TEST_F(Console, FullTraceRingDropsTheOldest64Records) {
    trace_buffer_header* h = ring(128);
    ASSERT_TRUE(attach_trace(h));
    for (u32 i = 0; i < 127; ++i) os_trace_event(i + 1);
    EXPECT_EQ(h->read, RING + 16);
    os_trace_event(128);  // the 128th record fills the ring
    EXPECT_EQ(h->write, RING + 16);
    EXPECT_EQ(h->read, RING + 16 + 64 * 8);
    EXPECT_EQ(event_at(h->read), 65u);
    // Wrapping the skip: the read position passes the end by a record grid.
    h->read = RING + 16 + 100 * 8;
    h->write = RING + 16 + 99 * 8;
    os_trace_event(1);
    EXPECT_EQ(h->read, RING + 16 + (100 + 64 - 128) * 8);
    // A write position the host moved off the grid restarts at the first record.
    h->write = RING + 3;
    h->read = RING + 16 + 10 * 8;
    os_trace_event(0x1234);
    EXPECT_EQ(event_at(RING + 16), 0x1234u);
    EXPECT_EQ(h->write, RING + 24);
    // So does one beyond the end attached, even when the end word moved.
    h->end += 0x10000;
    h->write = RING + 16 + 128 * 8;
    os_trace_event(0x5078);
    EXPECT_EQ(event_at(RING + 16), 0x5078u);
}

TEST_F(Console, AttachRefusesBuffersItCannotUseSafely) {
    static u8 outside[16 + 128 * 8];
    auto* bad_place = reinterpret_cast<trace_buffer_header*>(outside);
    bad_place->read = bad_place->write = addr_of(outside + 16);
    bad_place->end = addr_of(outside + sizeof outside);
    EXPECT_FALSE(attach_trace(bad_place));
    EXPECT_EQ(g_trace, nullptr);
    // A header whose last bytes pass the end of shared RAM is refused before
    // a field is read.
    for (u32 left : {4u, 8u, 12u})
        EXPECT_FALSE(
            attach_trace(ptr_at<trace_buffer_header>(board::RAM_UNCACHED + board::RAM_SIZE - left)))
            << left;
    EXPECT_EQ(g_trace, nullptr);

    struct {
        u32 records;
        u32 read_offset, write_offset;
        bool accepted;
    } cases[] = {
        {65, 0, 0, true},         {64, 0, 0, false},  {128, 4, 4, false},
        {128, 0, 128 * 8, false}, {128, 8, 16, true},
    };
    for (const auto& c : cases) {
        trace_buffer_header* h = ring(c.records);
        h->read = RING + 16 + c.read_offset;
        h->write = RING + 16 + c.write_offset;
        EXPECT_EQ(attach_trace(h), c.accepted)
            << c.records << " " << c.read_offset << " " << c.write_offset;
        EXPECT_EQ(g_trace, c.accepted ? h : nullptr);
        attach_trace(nullptr);
    }
    // An end that is not a whole number of records.
    trace_buffer_header* h = ring(100);
    h->end += 4;
    EXPECT_FALSE(attach_trace(h));
}

TEST_F(Console, StatisticsInTicksAndNanoseconds) {
    g_tasks[5].main = 1;  // installed
    g_tasks[9].main = 1;
    u8 out[16];
    EXPECT_EQ(call(OS_TASK_STATS, 2 << 16 | 6, addr_of(out)), 0x08E0u);
    std::memset(out, 0xAA, sizeof out);
    EXPECT_EQ(call(OS_TASK_STATS, 2 << 16 | 5, addr_of(out)), 0u);
    EXPECT_EQ(std::vector<u8>(out, out + 16), std::vector<u8>(16, 0));  // never ran
    EXPECT_EQ(call(OS_TASK_STATS, 2 << 16 | 1024, addr_of(out)), 0x00DEu);
    EXPECT_EQ(call(OS_TASK_STATS, 2 << 16 | 5, 0), 0x00DEu);
    EXPECT_EQ(call(OS_TASK_STATS, 3 << 16 | 5, addr_of(out)), 0x00DEu);

    EXPECT_EQ(call(OS_IS_TRACING), 0u);
    EXPECT_EQ(call(OS_TASK_STATS, 1 << 16, 0), 0u);
    EXPECT_EQ(call(OS_IS_TRACING), 1u);
    u32 t = 10000;
    for (int i = 0; i < 300; ++i) {
        board::reg_write32(OSCR, t);
        os_trace_event(TRACE_BEGIN | TRACE_NI | 5);
        board::reg_write32(OSCR, t + 100);
        os_trace_event(TRACE_NI | 5);
        t += 1000;
    }
    // Task 9 ran once for 40 ticks and once for 160.
    board::reg_write32(OSCR, 0);
    os_trace_event(TRACE_BEGIN | TRACE_TI | 9);
    board::reg_write32(OSCR, 40);
    os_trace_event(TRACE_TI | 9);
    os_trace_event(TRACE_BEGIN | TRACE_TI | 9);
    board::reg_write32(OSCR, 200);
    os_trace_event(TRACE_TI | 9);

    EXPECT_EQ(call(OS_TASK_STATS, 2 << 16 | 5, addr_of(out)), 0u);
    EXPECT_EQ(k_get32(out + 0), 100u);   // longest
    EXPECT_EQ(k_get32(out + 4), 100u);   // shortest
    EXPECT_EQ(k_get32(out + 8), 100u);   // average
    EXPECT_EQ(k_get32(out + 12), 300u);  // count
    EXPECT_EQ(call(OS_TASK_STATS, 6 << 16 | 5, addr_of(out)), 0u);
    EXPECT_EQ(k_get32(out + 0), 27125u);
    EXPECT_EQ(k_get32(out + 8), 27125u);
    EXPECT_EQ(call(OS_TASK_STATS, 2 << 16 | 9, addr_of(out)), 0u);
    EXPECT_EQ(k_get32(out + 0), 160u);
    EXPECT_EQ(k_get32(out + 4), 40u);
    EXPECT_EQ(k_get32(out + 8), 100u);
    EXPECT_EQ(k_get32(out + 12), 2u);
    EXPECT_EQ(call(OS_TASK_STATS, 6 << 16 | 9, addr_of(out)), 0u);
    EXPECT_EQ(k_get32(out + 0), 43400u);
    EXPECT_EQ(k_get32(out + 4), 10850u);
    EXPECT_EQ(k_get32(out + 8), 27125u);

    // Reset of one task, then of all tasks but task 0.
    g_tasks[0].run_count = 7;
    EXPECT_EQ(call(OS_TASK_STATS, 8 << 16 | 9, 0), 0u);
    EXPECT_EQ(g_tasks[9].run_count, 0u);
    EXPECT_EQ(g_tasks[5].run_count, 300u);
    EXPECT_EQ(call(OS_TASK_STATS, 8 << 16 | 0, 0), 0u);
    EXPECT_EQ(g_tasks[5].run_count, 0u);
    EXPECT_EQ(g_tasks[5].run_shortest, 0xFFFFFFFFu);
    EXPECT_EQ(g_tasks[0].run_count, 7u);
    EXPECT_EQ(call(OS_TASK_STATS, 8 << 16 | 1024, 0), 0x00DEu);
    g_tasks[5].main = g_tasks[9].main = 0;
}

}  // namespace
