// The task macros against installed test tasks with parameter and data
// areas: information, lookups, semaphores, waking and sleeping, task
// functions with the kernel's master list, and the areas themselves.
#include <gtest/gtest.h>

#include "board/access.h"
#include "board/addrmap.h"
#include "bus.h"
#include "handler_fixture.h"
#include "macro.h"

namespace {

using namespace ktest;

// Function 1: reverses its parameters into the reply, takes them all.
// Function 2 (a procedure): counts its calls.
u32 g_proc_calls;
u32 reverse(u32 par_count, u32 par, u32 reply_count, u32 out) {
    u16* pc = ptr_at<u16>(par_count);
    u16* rc = ptr_at<u16>(reply_count);
    const u8* in = ptr_at<const u8>(par);
    u8* o = ptr_at<u8>(out);
    const u16 n = *pc < *rc ? *pc : *rc;
    for (u16 i = 0; i < n; ++i) o[i] = in[n - 1 - i];
    *rc = n;
    *pc = 0;
    return 0;
}
u32 count_call(u32, u32, u32, u32) {
    ++g_proc_calls;
    return 0;
}

struct TaskMacros : Handlers {
    TestTask ni{0x4711}, ti{0x4712}, ii{0x4713};
    u16 n = 0, t = 0, i = 0;
    void SetUp() override {
        Handlers::SetUp();
        ni.set_function(1, reverse);
        ni.set_function(2, count_call);
        n = install(ni, KOB_NI_TASK);
        t = install(ti, KOB_TI_TASK);
        i = install(ii, KOB_II_TASK, 10);
        g_proc_calls = 0;
    }
};

bytes task(u16 v) { return le16(v); }

}  // namespace

TEST_F(TaskMacros, InformationAndLookups) {
    bytes bitmap(128, 0);
    for (u16 k : {u16(0), n, t, i}) bitmap[k / 8] |= static_cast<u8>(0x80 >> (k % 8));
    expect_replies(
        {
            {cat({{0x2F, 0x04}, le32(1u << 16)}), {0x2F, 2}},
            // Header bytes 2-5: the highest function index and the program.
            {cat({{0x2F, 0x44}, task(n), le16(2)}), {0x2F, 6, 3, 0, 0x11, 0x47}},
            {cat({{0x2F, 0x44}, task(1000), le16(2)}), {0x2F, 0, 0xE0, 0x08}},
            {cat({{0x2F, 0x44}, task(n), le16(0x300)}), {0x2F, 0, 0xE0, 0x19}},
            // The statistics record: 20 bytes whatever the capacity; below 16
            // the service gets no output (and a read then has nowhere to go).
            {cat({{0x2F, 0xF6}, le16(16), le32(2u << 16 | n)}),
             cat({{0x2F, 1, 20, 0}, bytes(16, 0)})},
            {cat({{0x2F, 0xF6}, le16(8), le32(0u << 16)}), cat({{0x2F, 1, 20, 0}, bytes(16, 0)})},
            {cat({{0x2F, 0xF6}, le16(8), le32(2u << 16 | n)}), {0x2F, 0, 0xDE, 0x00}},
            {cat({{0x2F, 0x04}, le32(8u << 16 | 1024)}), {0x2F, 0, 0xDE, 0x00}},
            // Lookups by interrupt source and by program.
            {{0x3A, 0x31, 10}, cat({{0x3A, 5}, task(i), {1}})},
            {{0x3A, 0x31, 50}, {0x3A, 5, 0xFF, 0xFF, 0}},
            {{0x3A, 0x31, 3}, {0x3A, 0, 0xDE, 0x00}},
            {cat({{0x4E, 0x44}, le16(1), le16(0x4712)}), cat({{0x4E, 6}, le16(1), task(t)})},
            {cat({{0x4E, 0x44}, le16(1), le16(0x1234)}), cat({{0x4E, 6}, le16(0), le16(0)})},
            {{0x4F, 0xF2, 0, 0}, cat({{0x4F, 1, 132, 0}, bitmap})},
        },
        160);
}

TEST_F(TaskMacros, SemaphoresAnswerTakenThenAlreadySet) {
    expect_replies({
        {cat({{0x3E, 0x22}, task(n)}), {0x3E, 4, 0x00, 0x00}},
        {cat({{0x3E, 0x22}, task(n)}), {0x3E, 4, 0xFF, 0xFF}},
        {cat({{0x3F, 0x02}, task(n)}), {0x3F, 2}},
        {cat({{0x3E, 0x22}, task(n)}), {0x3E, 4, 0x00, 0x00}},
        // The header's required flag bit 2 starts the parameter semaphore set.
        {cat({{0x3C, 0x22}, task(n)}), {0x3C, 4, 0xFF, 0xFF}},
        {cat({{0x3D, 0x02}, task(n)}), {0x3D, 2}},
        {cat({{0x3C, 0x22}, task(n)}), {0x3C, 4, 0x00, 0x00}},
        {cat({{0x3C, 0x22}, task(n)}), {0x3C, 4, 0xFF, 0xFF}},
        {cat({{0x3C, 0x22}, task(900)}), {0x3C, 0, 0xE0, 0x08}},
        {cat({{0x3F, 0x02}, task(1024)}), {0x3F, 0, 0xDE, 0x00}},
        {cat({{0x3E, 0x12}, task(n)}), {0x3E, 0, 0xE0, 0x09}},
    });
}

TEST_F(TaskMacros, WakingSleepingAndState) {
    const timer_start_record start{5, 10, 0, 7};
    bytes record(sizeof start);
    std::memcpy(record.data(), &start, sizeof start);
    expect_replies({
        {cat({{0x43, 0x12}, task(n)}), {0x43, 3, 0}},
        // An NI task takes modes 1 to 3, not 0.
        {cat({{0x41, 0x02}, task(n)}), {0x41, 0, 0xDE, 0x00}},
        {cat({{0x41, 0x03}, task(n), {1}}), {0x41, 2}},
        {cat({{0x43, 0x12}, task(n)}), {0x43, 3, 1}},
        {cat({{0x42, 0x02}, task(n)}), {0x42, 2}},
        {cat({{0x43, 0x12}, task(n)}), {0x43, 3, 0}},
        // A TI task: started by the long form, taken out of the queue.
        {cat({{0x41, 0x0F}, le16(18), task(t), record}), {0x41, 2}},
        {cat({{0x43, 0x12}, task(t)}), {0x43, 3, 1}},
        {cat({{0x42, 0x02}, task(t)}), {0x42, 2}},
        {cat({{0x43, 0x12}, task(t)}), {0x43, 3, 0}},
        {cat({{0x42, 0x02}, task(t)}), {0x42, 0, 0xE0, 0x0C}},
        // An II task: mode 0 chains it.
        {cat({{0x41, 0x02}, task(i)}), {0x41, 2}},
        {cat({{0x43, 0x12}, task(i)}), {0x43, 3, 1}},
        {cat({{0x41, 0x02}, task(0)}), {0x41, 0, 0xDE, 0x00}},
        {cat({{0x43, 0x12}, task(1000)}), {0x43, 0, 0xE0, 0x08}},
        {cat({{0x42, 0x02}, task(1024)}), {0x42, 0, 0xDE, 0x00}},
    });
}

TEST_F(TaskMacros, TaskFunctionsAndProcedures) {
    // L at 2, capacity 4, task 6, index 8, parameters from 10.
    auto call = [](u16 cap, u16 tk, u16 index, bytes par) {
        return cat({{0x44, 0xEE},
                    le16(static_cast<u16>(8 + par.size())),
                    le16(cap),
                    le16(tk),
                    le16(index),
                    par});
    };
    expect_replies({
        // Four parameters reversed; all taken: the count word is L - 0.
        {call(8, n, 1, {1, 2, 3, 4}), cat({{0x44, 1, 10, 0}, le16(12), {4, 3, 2, 1}})},
        // A capacity smaller than the parameters cuts the reply.
        {call(2, n, 1, {1, 2, 3, 4}), cat({{0x44, 1, 8, 0}, le16(12), {2, 1}})},
        // The capacity and the 6-byte head must fit the reply area.
        {call(58, n, 1, {1}), cat({{0x44, 1, 7, 0}, le16(9), {1}})},
        {call(59, n, 1, {1}), {0x44, 0, 0xE5, 0x44}},
        {call(8, n, 4, {}), {0x44, 0, 0xE0, 0x18}},
        {call(8, 1000, 1, {}), {0x44, 0, 0xE0, 0x08}},
        {call(8, 0, 1, {}), {0x44, 0, 0xE0, 0x18}},
        {cat({{0x45, 0x04}, task(n), le16(2)}), {0x45, 2}},
        {cat({{0x45, 0x04}, task(n), le16(9)}), {0x45, 0, 0xE0, 0x18}},
        {cat({{0x45, 0x02}, task(n)}), {0x45, 0, 0xE0, 0x09}},
    });
    EXPECT_EQ(g_proc_calls, 1u);
}

TEST_F(TaskMacros, MasterListOfTaskZero) {
    const u32 masters = board::CARRIER_BASE + CARRIER_MASTERS;
    for (u32 k = 0; k < 8; ++k)
        board::reg_write32(masters + 4 * k, 0x10 * k + (k == 5 ? 0x200 : 0));
    board::reg_write32(board::CARRIER_BASE + CARRIER_OWN_MASTER, 3);
    auto call = [](u16 cap, bytes par) {
        return cat({{0x44, 0xEE},
                    le16(static_cast<u16>(8 + par.size())),
                    le16(cap),
                    le16(0),
                    le16(14),
                    par});
    };
    bytes list = {1, 8};
    for (u8 k = 0; k < 8; ++k)
        list.insert(list.end(), {k, static_cast<u8>(0x10 * k), u8(k == 5 ? 2 : 0), 0});
    expect_replies(
        {
            {call(33, {1}), {0x44, 0, 0xE0, 0x17}},
            {call(34, {1}), cat({{0x44, 1, 40, 0}, le16(8), list})},
            // The own master's register now has bits 8 and 9.
            {call(2, {2, 3}), cat({{0x44, 1, 8, 0}, le16(8), {3, 3}})},
            {call(2, {2, 5}), cat({{0x44, 1, 8, 0}, le16(8), {5, 2}})},
            {call(2, {2, 8}), {0x44, 0, 0xE0, 0x02}},
            {call(2, {3}), {0x44, 0, 0xE0, 0x18}},
        },
        64);
    EXPECT_EQ(board::reg_read32(masters + 12), 0x330u);
}

TEST_F(TaskMacros, ParameterAndDataAreas) {
    expect_replies({
        {cat({{0x5C, 0x05}, task(n), le16(0), {0xAB}}), {0x5C, 2}},
        {cat({{0x58, 0x14}, task(n), le16(0)}), {0x58, 3, 0xAB}},
        {cat({{0x5D, 0x06}, task(n), le16(2), le16(0x1234)}), {0x5D, 2}},
        {cat({{0x59, 0x24}, task(n), le16(2)}), {0x59, 4, 0x34, 0x12}},
        {cat({{0x5E, 0x08}, task(n), le16(4), le32(0xDEADBEEF)}), {0x5E, 2}},
        {cat({{0x5A, 0x44}, task(n), le16(4)}), {0x5A, 6, 0xEF, 0xBE, 0xAD, 0xDE}},
        {cat({{0x59, 0x24}, task(n), le16(63)}), {0x59, 0, 0x04, 0x02}},
        {cat({{0x58, 0x14}, task(1000), le16(0)}), {0x58, 0, 0xE0, 0x08}},
        // Blocks: L at 2, task 4, offset 6, data from 8.
        {cat({{0x4D, 0x0F}, le16(9), task(n), le16(10), {1, 2, 3}}), {0x4D, 2}},
        {cat({{0x4C, 0xF6}, le16(5), task(n), le16(9)}), {0x4C, 1, 9, 0, 0, 1, 2, 3, 0}},
        {cat({{0x4C, 0xF6}, le16(8), task(n), le16(60)}), {0x4C, 0, 0x08, 0x1C}},
        {cat({{0x4C, 0xF6}, le16(61), task(n), le16(0)}), {0x4C, 0, 0xE5, 0x4C}},
        // The data area: u32 offsets.
        {cat({{0x54, 0x07}, task(n), le32(0), {0x11}}), {0x54, 2}},
        {cat({{0x50, 0x16}, task(n), le32(0)}), {0x50, 3, 0x11}},
        {cat({{0x55, 0x08}, task(n), le32(2), le16(0x2233)}), {0x55, 2}},
        {cat({{0x51, 0x26}, task(n), le32(2)}), {0x51, 4, 0x33, 0x22}},
        {cat({{0x56, 0x0A}, task(n), le32(4), le32(0x44556677)}), {0x56, 2}},
        {cat({{0x52, 0x46}, task(n), le32(4)}), {0x52, 6, 0x77, 0x66, 0x55, 0x44}},
        {cat({{0x52, 0x46}, task(n), le32(29)}), {0x52, 0, 0x04, 0x02}},
        // Data blocks: L at 2, task 4, u32 offset 6, data from 10; a read
        // past the area's end is cut to it.
        {cat({{0x57, 0x0F}, le16(12), task(n), le32(28), {9, 8, 7, 6}}), {0x57, 2}},
        {cat({{0x53, 0xF8}, le16(8), task(n), le32(26)}), {0x53, 1, 10, 0, 0, 0, 9, 8, 7, 6}},
        {cat({{0x53, 0xF8}, le16(2), task(n), le32(3)}), {0x53, 1, 6, 0, 0x22, 0x77}},
    });
    EXPECT_EQ(ni.par.par[10], 1);
    EXPECT_EQ(ni.data[31], 6);
}
