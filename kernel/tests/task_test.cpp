// The task table: registration, the status record, calls into tasks, the
// parameter and data services, semaphores and lookups.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "irq.h"
#include "memory.h"
#include "task_fixture.h"
#include "tick.h"

using namespace ktest;

namespace {

using Tasks = KernelFixture;

// Reads the word straight from the header on each call, so a test function running inside a kernel
// call sees the number the kernel has put there for that call.
u16 running_word(const TestTask& t) { return t.head.h.running_task; }

// What the test functions saw.
struct call_log {
    // The kernel hands task functions nothing but four u32 arguments, so what they see comes back
    // to the test through this global log. It outlives a test, so a test that counts on it clears
    // it first.
    u32 calls = 0;
    u32 args[4] = {};
    u16 running = 0;
    // The word of g_other as inner saw it. A later call of inner overwrites it, so after nesting
    // it holds the value of the second call.
    u16 inner_running = 0;
    u16 outer_after_inner = 0;
};
call_log g_log;
TestTask* g_current = nullptr;  // the task whose header the functions look at
TestTask* g_other = nullptr;

// Returns 0x1234 but leaves the header's last_result alone, so a test can tell a returned value
// from one left in the header. It reads through g_current, which must be set before anything can
// call it, including an install with TASK_REG_CALL_INIT.
u32 log_args(u32 a, u32 b, u32 c, u32 d) {
    ++g_log.calls;
    g_log.args[0] = a, g_log.args[1] = b, g_log.args[2] = c, g_log.args[3] = d;
    g_log.running = running_word(*g_current);
    return 0x1234;
}
// Gives two different answers at once, 0x5678 in the header and 0x1234 as the return value. What
// the caller gets back shows which of the two the kernel used.
u32 leave_result(u32, u32, u32, u32) {
    g_current->head.h.last_result = 0x5678;
    return 0x1234;
}
// Runs as function 3 of both tasks in the nesting test. It looks at g_other, so the caller has to
// point g_other at the task whose word is to be recorded.
u32 inner(u32, u32, u32, u32) {
    g_log.inner_running = running_word(*g_other);
    g_log.outer_after_inner = running_word(*g_current);
    return 0;
}
// Calls function 3 of the other task (given as a), then function 3 of its
// own task (b), which is inner again.
u32 nesting(u32 other, u32 self, u32, u32) {
    g_log.running = running_word(*g_current);
    // inner runs in the other task here and sees that task's number, 31 in the test below. The
    // outer word is sampled right after the call, before the second call could change it.
    os(OS_CALL_TASK_FUNC, other, 3);
    const u16 after_other = running_word(*g_current);
    EXPECT_EQ(running_word(*g_other), 0x0BAD);  // restored after the inner call
    // inner reads g_other, so for the call into the outer task itself the two pointers change
    // places. Without the swap inner would record the idle task's 0x0BAD instead of 30. The second
    // swap puts them back for the checks in the test.
    std::swap(g_current, g_other);
    os(OS_CALL_TASK_FUNC, self, 3);
    std::swap(g_current, g_other);
    // A call into another task must leave the caller's own running word as it was.
    EXPECT_EQ(after_other, g_log.running);
    return 0;
}

}  // namespace

// Two sorts of failure share this table. Most cases are refused before anything is stored, while a
// bad II source is found late and gives 0x1707 with the task already in the table. A nonzero
// status therefore does not by itself mean that the number is still free.
TEST_F(Tasks, RegistrationRefusalTable) {
    struct refusal {
        const char* what;
        // A plain function pointer, so the lambdas in the table cannot capture. They get the
        // header and the record, the two places a registration takes its values from.
        void (*change)(TestTask&, task_registration_record&);
        u32 status;
        // True where the task is in the table afterwards in spite of the error status.
        bool installed;
    };
    const refusal cases[] = {
        {"program differs", [](TestTask&, task_registration_record& r) { r.program ^= 1; }, 0x1C03,
         false},
        {"task 1024", [](TestTask&, task_registration_record& r) { r.task = 1024; }, 0x00DE, false},
        {"task in use", [](TestTask&, task_registration_record& r) { r.task = 5; }, 0x1607, false},
        {"kind bits 2", [](TestTask& t, task_registration_record&) { t.head.h.kind = 0x0A; },
         0x09E0, false},
        {"kind 4, record kind chosen",
         [](TestTask& t, task_registration_record& r) {
             // 0x0C is the valid bit 0x08 plus kind 4. The record asks for its own good kind, NI,
             // but that does not rescue a header with a bad one.
             t.head.h.kind = 0x0C;
             r.flags = TASK_REG_KIND_FROM_RECORD;
             r.kind = KOB_NI_TASK;
         },
         0x09E0, false},
        {"kind 5 not valid", [](TestTask& t, task_registration_record&) { t.head.h.kind = 0x05; },
         0x09E0, false},
        {"kind 6", [](TestTask& t, task_registration_record&) { t.head.h.kind = 0x0E; }, 0x09E0,
         false},
        {"kind 7", [](TestTask& t, task_registration_record&) { t.head.h.kind = 0x0F; }, 0x09E0,
         false},
        {"flag bit 0 missing",
         [](TestTask& t, task_registration_record&) { t.head.h.flags = 0x84; }, 0x09E0, false},
        {"flag bit 2 missing",
         [](TestTask& t, task_registration_record&) { t.head.h.flags = 0x03; }, 0x09E0, false},
        {"II source 12",
         [](TestTask& t, task_registration_record& r) {
             // 0x09 is the valid bit 0x08 plus kind 1, an II task, so the interrupt source matters
             // and is checked.
             t.head.h.kind = 0x09;
             r.irq_source = 12;
         },
         0x1707, true},
        {"II header source 6",
         [](TestTask& t, task_registration_record&) {
             t.head.h.kind = 0x09;
             // The source comes from the header this time. Chains are numbered from source 7
             // (chain = source - 7), so 6 lies just below the first.
             t.head.h.irq_source = 6;
         },
         0x1707, true},
        {"II source 70",
         [](TestTask& t, task_registration_record& r) {
             t.head.h.kind = 0x09;
             r.irq_source = 70;
         },
         0x1707, true},
        {"II source 113",
         [](TestTask& t, task_registration_record& r) {
             t.head.h.kind = 0x09;
             // OS_GET_TASK_BY_IRQ accepts 113 as a number to look up, but a task cannot register
             // for it.
             r.irq_source = 113;
         },
         0x1707, true},
    };
    // Holds number 5 through the whole table: the "task in use" case runs into it, and after every
    // case its entry must still point to this header.
    TestTask occupant;
    ASSERT_EQ(install(occupant, 5), 5);
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh task for each case, so one case's header changes cannot leak into the next. The
        // record is built first and then changed; header changes still count, because the kernel
        // reads the header through its address.
        TestTask t;
        task_registration_record r = t.record(9);
        c.change(t, r);
        task_registration_reply reply{};
        EXPECT_EQ(install(t, r, &reply), c.status);
        // A refused registration answers task 0, even where the record asked for a definite
        // number. An installed one answers its number along with the error.
        EXPECT_EQ(reply.task, c.installed ? r.task : 0);
        EXPECT_EQ(k_task_installed(9), c.installed);
        EXPECT_EQ(g_tasks[5].header, addr_of(&occupant.head));
        if (c.installed) {
            // The task stays installed, without a chain.
            EXPECT_EQ(g_ii_links[9].chain, -1);
            // Filled with 0xFF so that the 0 read below must have been written by the service:
            // installed, but with no run entry.
            u8 state[2] = {0xFF, 0xFF};
            EXPECT_EQ(os(OS_GET_TASK_STATE, 9, w(state)), 0u);
            EXPECT_EQ(k_get16(state), 0);
            g_tasks[9] = {};  // free the number for the next case
        } else {
            EXPECT_EQ(g_status_table[9], 0u);
            EXPECT_EQ(t.status()->tag, 0);  // no status record built
        }
    }
    // The IOCTL reports every refusal in the reply, never in its result.
    TestTask bad;
    task_registration_record r = bad.record(0);
    r.program ^= 1;
    u8 reply[8];
    // The fill shows which reply bytes the IOCTL writes: the status in bytes 0-3 and the task in
    // bytes 4-5, while byte 6 keeps its 0xCC.
    std::memset(reply, 0xCC, sizeof reply);
    // Starts at a nonzero value so that the 0 expected afterwards proves the count was written.
    u32 n = 5;
    EXPECT_EQ(IOControl(0, IOCTL_K_INSTALL_TASK, &r, sizeof r, reply, sizeof reply, &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(k_get32(reply), 0x1C03u);
    EXPECT_EQ(k_get16(reply + 4), 0);
    EXPECT_EQ(reply[6], 0xCC);

    // A header address of 0 or a missing record is refused, not followed.
    r = bad.record(0);
    r.header = 0;
    task_registration_reply rep{};
    EXPECT_EQ(install(bad, r, &rep), 0x00DEu);
    // With no record there is still a reply to fill, so the status arrives both as the result and
    // in the reply.
    EXPECT_EQ(os(OS_INSTALL_TASK, 0, w(&rep)), 0x00DEu);
    EXPECT_EQ(rep.status, 0x00DEu);
    EXPECT_EQ(os(OS_INSTALL_TASK, w(&r), 0), 0x00DEu);
}

TEST_F(Tasks, NiListFullGivesCeeButTheTaskStaysInstalled) {
    // Fills the NI run list to its last place, so that the start step of the next registration
    // finds no room.
    for (u32 i = 0; i < K_TASK_COUNT; ++i) ASSERT_TRUE(k_ni_append(1000, 0x100));
    TestTask t;
    task_registration_record r = t.record(0, TASK_REG_START);
    task_registration_reply reply{};
    // The number is given out and the task installed before the start is tried. The 0x0CE0 reports
    // the failed start alone, and the caller still gets number 1.
    EXPECT_EQ(install(t, r, &reply), 0x0CE0u);
    EXPECT_EQ(reply.task, 1);
    EXPECT_TRUE(k_task_installed(1));
}

TEST_F(Tasks, TaskZeroTakesTheLowestFreeNumberInRecordAndReply) {
    TestTask a, b, c;
    // Leaves a gap at 2 between 1 and 3, so the lowest free number differs from the one after the
    // highest in use.
    ASSERT_EQ(install(a, 1), 1);
    ASSERT_EQ(install(b, 3), 3);
    task_registration_record r = c.record(0);
    c.set_function(0, idle_main);
    u8 reply[8];
    std::memset(reply, 0xCC, sizeof reply);
    EXPECT_EQ(IOControl(0, IOCTL_K_INSTALL_TASK, &r, sizeof r, reply, sizeof reply, nullptr), 1);
    EXPECT_EQ(k_get32(reply), 0u);
    EXPECT_EQ(k_get16(reply + 4), 2);
    EXPECT_EQ(reply[6], 0xCC);  // the last two bytes are not written
    // The kernel writes the number back into the caller's input record. The record must be
    // writable, and passing it again would ask for number 2 instead of any free one.
    EXPECT_EQ(r.task, 2);
    EXPECT_TRUE(k_task_installed(2));
}

TEST_F(Tasks, ConcurrentRegistrationsNeverShareANumber) {
    // Half the threads register through the IOCTL, half through the OS call.
    constexpr u32 THREADS = 8, EACH = 100;
    // Headers point into themselves: built in place, never copied.
    std::vector<std::unique_ptr<TestTask[]>> headers;
    for (u32 t = 0; t < THREADS; ++t) headers.emplace_back(new TestTask[EACH]);
    // One list per thread, so the threads can append without a lock.
    std::vector<std::vector<u16>> numbers(THREADS);
    std::vector<std::thread> threads;
    for (u32 t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (u32 i = 0; i < EACH; ++i) {
                TestTask& h = headers[t][i];
                h.set_function(0, idle_main);
                task_registration_record r = h.record(0);
                task_registration_reply reply{};
                if (t % 2) {
                    u32 n = 0;
                    IOControl(0, IOCTL_K_INSTALL_TASK, &r, sizeof r, &reply, sizeof reply, &n);
                } else {
                    os(OS_INSTALL_TASK, w(&r), w(&reply));
                }
                // A failure is not checked in the thread. It leaves its number out of the list,
                // and the total after the joins comes out short.
                if (reply.status == 0) numbers[t].push_back(reply.task);
            }
        });
    for (std::thread& t : threads) t.join();
    std::vector<u16> all;
    for (const auto& v : numbers) all.insert(all.end(), v.begin(), v.end());
    ASSERT_EQ(all.size(), THREADS * EACH);
    std::sort(all.begin(), all.end());
    // After sorting, a number given out twice would stand next to itself.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), 1u);
    // 800 different numbers running from 1 to 800 leave no gaps, so racing registrations do not
    // skip numbers either.
    EXPECT_EQ(all.back(), THREADS * EACH);
}

TEST_F(Tasks, HeaderWithoutMainFunctionIsRefused) {
    TestTask t;
    task_registration_record r = t.record(0);
    task_registration_reply reply{};
    // Calls the service directly with function 0 left unset. The refusal must come before a number
    // is used up or a status record is entered.
    EXPECT_EQ(os(OS_INSTALL_TASK, w(&r), w(&reply)), 0x09E0u);
    EXPECT_EQ(reply.status, 0x09E0u);
    EXPECT_EQ(reply.task, 0u);
    EXPECT_EQ(g_status_table[1], 0u);
    // The number stays free for the next registration.
    TestTask next;
    EXPECT_EQ(install(next), 1u);
}

TEST_F(Tasks, StatusRecordEntryAndCopy) {
    TestTask t(0x0321, KOB_NI_TASK);
    // 0x87 without bits 1 and 7 leaves 0x05, the flags byte expected in the status record.
    t.head.h.flags = 0x87 | 0x02;  // bits 1 and 7 are not copied
    // The status record has room for the low byte alone, so 0x34 is expected there. An NI task has
    // no source, so the table's copy of the registration must hold 0.
    t.head.h.irq_source = 0x1234;
    t.set_function(1, idle_main);
    const u16 task = install(t, 17);
    ASSERT_EQ(task, 17);

    // The addresses are known only at run time, so the expected bytes are built from them, low
    // byte first.
    const u32 data = addr_of(t.data);
    const u32 header = addr_of(&t.head);
    const u8 expect[36] = {
        1,
        36,
        17,
        0,  // tag, length, task
        0x08,
        0x05,
        0x34,
        0,  // kind byte, flags, source low byte
        64,
        0,
        3,
        0,  // parameter size, highest index
        u8(header),
        u8(header >> 8),
        u8(header >> 16),
        u8(header >> 24),
        0x44,
        0x33,
        0x22,
        0x11,  // header bytes 38-41
        u8(data),
        u8(data >> 8),
        u8(data >> 16),
        u8(data >> 24),
        u8(data + 32),
        u8((data + 32) >> 8),
        u8((data + 32) >> 16),
        u8((data + 32) >> 24),
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
    };
    // Compares all 36 bytes, so a field that moves or a stray value in the trailing zeros fails
    // too.
    EXPECT_EQ(std::memcmp(t.par.status, expect, 36), 0);
    EXPECT_EQ(g_status_table[17], addr_of(t.par.status));

    const task_table_entry& e = g_tasks[17];
    EXPECT_EQ(e.kind, KOB_NI_TASK);
    EXPECT_EQ(e.main, t.head.functions[0]);
    EXPECT_EQ(e.init, t.head.functions[1]);
    EXPECT_EQ(e.header, header);
    EXPECT_EQ(e.par, addr_of(t.par.par));
    EXPECT_EQ(e.data, data);
    // The stored registration is a mix: value, program and level come from the caller's record,
    // while the parameter and data sizes are taken from the header.
    EXPECT_EQ(e.registration.value, 0xCAFE0001u);
    EXPECT_EQ(e.registration.program, 0x0321);
    EXPECT_EQ(e.registration.stored_10, 0x1010);
    EXPECT_EQ(e.registration.level, 7);
    EXPECT_EQ(e.registration.stored_22, 64);   // the header's parameter size
    EXPECT_EQ(e.registration.data_size, 32u);  // the header's data size
    EXPECT_EQ(e.registration.irq_source, 0);   // NI

    // The record's address through slots 3 and 54.
    u8 out[4];
    EXPECT_EQ(os(OS_GET_TASK_STATUS_RECORD, 17, w(out)), 0u);
    EXPECT_EQ(k_get32(out), addr_of(t.par.status));
    // Offset 0x200 of the header service does not read the header. It answers the address of the
    // status record, the same one as slot 3.
    EXPECT_EQ(os(OS_READ_TASK_HEADER, 17, 0x200, w(out)), 0u);
    EXPECT_EQ(k_get32(out), addr_of(t.par.status));
}

TEST_F(Tasks, EffectiveKindAndSourcesInTheCopy) {
    TestTask ti(1, KOB_TI_TASK), ii(2, KOB_II_TASK), chosen(3, KOB_NI_TASK),
        invalid(4, KOB_NI_TASK);
    ii.head.h.irq_source = 50;
    // Set to 50 so that the record's 44 has something to win over. If the header's source were
    // used, the chain would be 43 instead of 37.
    chosen.head.h.irq_source = 50;
    EXPECT_FALSE(k_tick_running());
    install(ti, 1);
    EXPECT_TRUE(k_tick_running());  // the first TI task starts the tick
    EXPECT_EQ(spb_get8(SPB_TICK_STATE_311), 3);
    install(ii, 2);
    task_registration_record r = chosen.record(3, TASK_REG_KIND_FROM_RECORD);
    r.kind = KOB_II_TASK;
    r.irq_source = 44;  // the record's source wins over the header's
    EXPECT_EQ(install(chosen, r), 0u);
    invalid.head.h.kind = KOB_TI_TASK;  // kind 3 without the valid bit: the record's kind counts
    r = invalid.record(4);
    r.kind = KOB_NI_TASK;
    EXPECT_EQ(install(invalid, r), 0u);

    EXPECT_EQ(g_tasks[1].kind, KOB_TI_TASK);
    // The test sets no source for the TI task; the kernel enters 29 itself.
    EXPECT_EQ(g_tasks[1].registration.irq_source, 29);
    EXPECT_EQ(g_tasks[2].kind, KOB_II_TASK);
    EXPECT_EQ(g_tasks[2].registration.irq_source, 50);
    // The chain index is the source less 7, here 43. It is already set at registration, while the
    // link into the chain waits for the start.
    EXPECT_EQ(g_ii_links[2].chain, 50 - 7);
    EXPECT_EQ(g_tasks[3].kind, KOB_II_TASK);
    EXPECT_EQ(g_ii_links[3].chain, 44 - 7);
    EXPECT_EQ(g_tasks[4].kind, KOB_NI_TASK);
    // Not started: nothing chained, queued or listed.
    EXPECT_EQ(g_ii_links[2].next, 0xFFFF);
    EXPECT_EQ(g_timer_queue[1].next, K_NOT_QUEUED);
    EXPECT_EQ(spb_get16(SPB_NI_LIST_LENGTH), 0);
}

TEST_F(Tasks, InitCallAndStartOfNiTasks) {
    TestTask t;
    // Must be set before the install, because the init function runs inside it and reads the
    // header through g_current.
    g_current = &t;
    g_log = {};
    t.set_function(1, log_args);
    // A value that is no task number of this test. It shows that the kernel restores the former
    // word after the call rather than clearing it.
    t.head.h.running_task = 0x0BAD;
    // The wake-up depends on this flag: it is raised when the NI thread is idle and left alone
    // when it is busy. Both are set to 0 so that the 1 expected later comes from this install.
    g_ni_busy.exchange(0);
    g_wake_host.exchange(0);
    install(t, 8, TASK_REG_CALL_INIT | TASK_REG_START);
    EXPECT_EQ(g_log.calls, 1u);
    EXPECT_EQ(g_log.running, 8);         // the task's number during the call
    EXPECT_EQ(running_word(t), 0x0BAD);  // and the previous value afterwards
    ASSERT_EQ(spb_get16(SPB_NI_LIST_LENGTH), 1);
    EXPECT_EQ(g_ni_run_list[0].task, 8);
    EXPECT_EQ(g_ni_run_list[0].function, t.head.functions[0]);
    EXPECT_EQ(g_wake_host.load(), 1u);
    u8 state[2];
    EXPECT_EQ(os(OS_GET_TASK_STATE, 8, w(state)), 0u);
    EXPECT_EQ(k_get16(state), 1);

    // Without flag 0x0800 no init call; with the NI thread busy no wake-up.
    TestTask quiet;
    g_current = &quiet;
    quiet.set_function(1, log_args);
    g_wake_host.exchange(0);
    // A busy NI thread gets no wake-up, so g_wake_host must stay 0 although the task is started.
    g_ni_busy.exchange(1);
    install(quiet, 9, TASK_REG_START);
    EXPECT_EQ(g_log.calls, 1u);
    EXPECT_EQ(g_wake_host.load(), 0u);
    // The flag is a global, so it is put back to idle.
    g_ni_busy.exchange(0);
}

TEST_F(Tasks, IiRegistrationWithStartChainsAtTheFront) {
    TestTask first(1, KOB_II_TASK), second(2, KOB_II_TASK);
    for (TestTask* t : {&first, &second}) t->head.h.irq_source = 44;
    install(first, 20, TASK_REG_START);
    install(second, 21, TASK_REG_START);
    // The task started last becomes the head: 21, then 20, then the end. A next of 0 marks the
    // last member, unlike the 0xFFFF of a task in no chain.
    EXPECT_EQ(g_ii_heads[44 - 7], 21);
    EXPECT_EQ(g_ii_links[21].next, 20);
    EXPECT_EQ(g_ii_links[20].next, 0);  // end of chain
    EXPECT_TRUE(second.status()->kind & TASK_STATUS_ACTIVE);
    // Source 44 is a GPIO source. These count from 32 here, so its bit in the first mask is 44 -
    // 32 = 12.
    EXPECT_TRUE(g_gpio_masks[0] & (1u << (44 - 32)));
    u8 state[2];
    EXPECT_EQ(os(OS_GET_TASK_STATE, 20, w(state)), 0u);
    EXPECT_EQ(k_get16(state), 1);

    // A CPU source sets its bit in the CPU-source mask.
    TestTask uart(3, KOB_II_TASK);
    uart.head.h.irq_source = 22;
    install(uart, 22, TASK_REG_START);
    EXPECT_TRUE(g_cpu_source_mask & (1u << 22));
    EXPECT_TRUE(g_cpu_source_mask & (1u << 10));
}

TEST_F(Tasks, RunningTaskWordDuringNestedCalls) {
    TestTask outer, other;
    outer.set_function(2, nesting);
    outer.set_function(3, inner);
    other.set_function(3, inner);
    outer.head.h.running_task = 0x0BAD;
    other.head.h.running_task = 0x0BAD;
    install(outer, 30);
    install(other, 31);
    g_current = &outer;
    g_other = &other;
    g_log = {};
    // Calls function 2 of task 30 with 31 and 30 as its arguments, so nesting calls into task 31
    // and then back into task 30.
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, 30, 2, 31, 30), 0u);
    EXPECT_EQ(g_log.running, 30);
    // The last inner call ran in the outer task itself, nested in its own call.
    EXPECT_EQ(g_log.inner_running, 30);
    // Each call puts back the word it found. The inner call in task 30 restores 30, and the outer
    // one then restores 0x0BAD, so the order of nesting is undone step by step.
    EXPECT_EQ(running_word(outer), 0x0BAD);
    EXPECT_EQ(running_word(other), 0x0BAD);
}

TEST_F(Tasks, CallTaskFuncWithAndWithoutKeepResultFlag) {
    TestTask t;
    g_current = &t;
    t.set_function(2, log_args);
    t.set_function(3, leave_result);
    install(t, 40);
    g_log = {};

    // Without flag bit 7: header bytes 42-43 as the function left them (cleared first).
    t.head.h.last_result = 0xEEEE;
    // log_args returns 0x1234 and leaves last_result alone. The answer 0 shows that the return
    // value is ignored without the flag and that the old 0xEEEE was cleared before the call.
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, 40, 2, 1, 2, 3, 4), 0u);
    EXPECT_EQ(g_log.args[0], 1u);
    EXPECT_EQ(g_log.args[3], 4u);
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, 40, 3), 0x5678u);

    // With it: the function's result is kept and returned.
    t.head.h.flags |= TASK_FLAG_KEEP_RESULT;
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, 40, 2), 0x1234u);
    EXPECT_EQ(t.head.h.last_result, 0x1234);
    // leave_result stores 0x5678 in the header, but the kernel stores the return value after it,
    // so 0x1234 wins.
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, 40, 3), 0x1234u);

    // Index above the highest and an empty entry; procedures the same.
    const u32 calls = g_log.calls;
    t.head.functions[1] = 0;
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, 40, 4), 0x18E0u);
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, 40, 1), 0x18E0u);
    EXPECT_EQ(os(OS_CALL_TASK_PROC, 40, 4), 0x18E0u);
    // 0x10002 cut to 16 bits is index 2, so log_args runs. A procedure answers 0 on success, not
    // the function's result.
    EXPECT_EQ(os(OS_CALL_TASK_PROC, 40, 0x10002), 0u);  // only the low 16 bits of the index count
    // Of the calls since the count was taken, just the one with index 0x10002 reached log_args;
    // the refused ones called nothing.
    EXPECT_EQ(g_log.calls, calls + 1);
    // Task 0 is the kernel: its table holds markers, never called.
    EXPECT_EQ(os(OS_CALL_TASK_PROC, 0, 0), 0x18E0u);
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, 0, 0), 0x18E0u);
}

TEST_F(Tasks, ServicesRefuseBadAndFreeTaskNumbers) {
    const u32 slots[] = {OS_READ_TASK_HEADER, OS_GET_TASK_STATE,         OS_CALL_TASK_PROC,
                         OS_CALL_TASK_FUNC,   OS_GET_PAR_POINTER,        OS_READ_PAR_UCHAR,
                         OS_WRITE_PAR_ULONG,  OS_READ_PAR_BLOCK,         OS_WRITE_PAR_BLOCK,
                         OS_READ_DATA_BYTE,   OS_WRITE_DATA_DWORD,       OS_READ_DATA_BLOCK,
                         OS_WRITE_DATA_BLOCK, OS_GET_TASK_STATUS_RECORD, OS_GET_PAR_SEMA,
                         OS_RELEASE_PAR_SEMA, OS_GET_DATA_SEMA,          OS_RELEASE_DATA_SEMA};
    // One argument list serves all these slots, with real memory in the third and fourth places
    // for those that take pointers there.
    u8 scratch[16] = {};
    for (u32 slot : slots) {
        SCOPED_TRACE(slot);
        // The two refusals differ: 1024 is outside the table and gives 0x00DE, while 77 is a valid
        // number with no task and gives 0x08E0.
        EXPECT_EQ(os(slot, 1024, 0, w(scratch), w(scratch)), 0x00DEu);
        EXPECT_EQ(os(slot, 77, 0, w(scratch), w(scratch)), 0x08E0u);
    }
    // Only the low 16 bits of the task number count: 0x10000 is task 0.
    EXPECT_EQ(os(OS_READ_TASK_HEADER, 0x10000, 4, w(scratch)), 0u);
}

TEST_F(Tasks, ReadTaskHeaderAreasAndBounds) {
    u8 out[4] = {};
    EXPECT_EQ(os(OS_READ_TASK_HEADER, 0, 4, w(out)), 0u);
    EXPECT_EQ(out[2], '1');
    EXPECT_EQ(out[3], 'G');

    TestTask t;
    // With a highest index of 1 the table has two entries, so the header ends at 56. A read takes
    // 4 bytes: 52 covers 52-55, and 53 would reach byte 56.
    t.head.h.highest_function = 1;  // header = 48 + 2 x 4 bytes
    install(t, 50);
    struct read_case {
        u32 offset;
        u32 status;
    };
    // The high byte of the offset picks the area: 0 the header, 1 the status record, 2 the
    // record's address whatever the low byte. Area 3 answers 0x19E0, and from 0x400 on the offset
    // itself is bad.
    const read_case cases[] = {
        {52, 0},         {53, 0x00DE},          // header: last whole word, then past the table
        {0x100 + 32, 0}, {0x100 + 33, 0x00DE},  // status record: 36 bytes
        {0x1FF, 0x00DE}, {0x200, 0},           {0x2FF, 0},  // the record's address
        {0x300, 0x19E0}, {0x3FF, 0x19E0},      {0x400, 0x00DE}, {0xFFFF, 0x00DE},
    };
    for (const read_case& c : cases) {
        SCOPED_TRACE(c.offset);
        std::memset(out, 0xCC, 4);
        EXPECT_EQ(os(OS_READ_TASK_HEADER, 50, c.offset, w(out)), c.status);
        if (c.status) {
            EXPECT_EQ(k_get32(out), 0xCCCCCCCCu);  // nothing written on refusal
        }
    }
    EXPECT_EQ(os(OS_READ_TASK_HEADER, 50, 4, w(out)), 0u);
    EXPECT_EQ(k_get32(out), 0x4711u | ('2' << 16) | (u32{'B'} << 24));
    EXPECT_EQ(os(OS_READ_TASK_HEADER, 50, 0x100 + 12, w(out)), 0u);
    // Bytes 12-15 of the status record hold the address of the task's header.
    EXPECT_EQ(k_get32(out), addr_of(&t.head));
}

TEST_F(Tasks, HeaderWithoutParameterAreaKeepsItsRecordInTheKernel) {
    TestTask t;
    t.head.h.par_area = 0;
    t.head.h.par_size = 100;
    const u16 task = install(t, 60);
    ASSERT_EQ(task, 60);
    u8 out[4];
    ASSERT_EQ(os(OS_GET_TASK_STATUS_RECORD, 60, w(out)), 0u);
    const u32 record = k_get32(out);
    // The status record normally lies 36 bytes in front of the parameter area. With an area at 0
    // that would be 0 - 36 = 0xFFFFFFDC, so the kernel has to keep the record elsewhere.
    EXPECT_NE(record, 0xFFFFFFDCu);
    EXPECT_EQ(ptr_at<task_status_record>(record)->task, 60);
    // The size is copied from the header even though there is no area. The services must therefore
    // test the address and cannot rely on the size.
    EXPECT_EQ(ptr_at<task_status_record>(record)->par_size, 100);
    EXPECT_EQ(os(OS_GET_PAR_SEMA, 60), 0x1203u);
    // No area: the parameter services refuse instead of touching address 0.
    EXPECT_EQ(os(OS_GET_PAR_POINTER, 60, 0, w(out)), 0x1C08u);
    EXPECT_EQ(os(OS_WRITE_PAR_UCHAR, 60, 0, 1), 0x1C08u);
    u8 len[2] = {4, 0};
    EXPECT_EQ(os(OS_WRITE_PAR_BLOCK, 60, 0, w(len), w(out)), 0x1C08u);
    // A refused block write also sets the length to 0, so a caller that looks only at the length
    // sees that nothing was copied.
    EXPECT_EQ(k_get16(len), 0);
}

TEST_F(Tasks, ParameterBoundaryTable) {
    TestTask t;  // parameter area of 64 bytes
    install(t, 70);
    // Each byte holds its own offset, so a value read back tells where it came from.
    for (u32 i = 0; i < 64; ++i) t.par.par[i] = static_cast<u8>(i);
    struct bound {
        u32 slot;
        u32 offset;
        u32 status;
    };
    // A read fits when offset + width is at most 64: a ULONG at 60 ends at 64, at 61 it would end
    // at 65. A pointer has no width, so the end itself is allowed.
    const bound cases[] = {
        {OS_GET_PAR_POINTER, 64, 0},
        {OS_GET_PAR_POINTER, 65, 0x0204},  // offset = size accepted
        {OS_READ_PAR_UCHAR, 63, 0},
        {OS_READ_PAR_UCHAR, 64, 0x0204},
        {OS_READ_PAR_USHORT, 62, 0},
        {OS_READ_PAR_USHORT, 63, 0x0204},
        {OS_READ_PAR_ULONG, 60, 0},
        {OS_READ_PAR_ULONG, 61, 0x0204},
        {OS_READ_PAR_ULONG, 0xFFFF, 0x0204},
    };
    for (const bound& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slot << " at " << c.offset);
        u8 out[4] = {0xCC, 0xCC, 0xCC, 0xCC};
        EXPECT_EQ(os(c.slot, 70, c.offset, w(out)), c.status);
        if (c.status) {
            EXPECT_EQ(k_get32(out), 0xCCCCCCCCu);
        }
    }
    u8 out[4];
    ASSERT_EQ(os(OS_GET_PAR_POINTER, 70, 10, w(out)), 0u);
    EXPECT_EQ(k_get32(out), addr_of(t.par.par) + 10);
    ASSERT_EQ(os(OS_READ_PAR_ULONG, 70, 1, w(out)), 0u);
    // Offset 1 is not aligned to 4. Bytes 1, 2, 3 and 4 are put together with the lowest first,
    // which gives 0x04030201.
    EXPECT_EQ(k_get32(out), 0x04030201u);
    ASSERT_EQ(os(OS_READ_PAR_USHORT, 70, 62, w(out)), 0u);
    EXPECT_EQ(k_get16(out), 0x3F3E);

    const bound writes[] = {
        {OS_WRITE_PAR_UCHAR, 63, 0},  {OS_WRITE_PAR_UCHAR, 64, 0x0204},
        {OS_WRITE_PAR_USHORT, 62, 0}, {OS_WRITE_PAR_USHORT, 63, 0x0204},
        {OS_WRITE_PAR_ULONG, 60, 0},  {OS_WRITE_PAR_ULONG, 61, 0x0204},
    };
    for (const bound& c : writes) {
        SCOPED_TRACE(testing::Message() << c.slot << " at " << c.offset);
        // A snapshot of the whole area, so a refused write that stored part of its value would
        // show.
        std::vector<u8> before(t.par.par, t.par.par + 64);
        EXPECT_EQ(os(c.slot, 70, c.offset, 0xA1A2A3A4), c.status);
        if (c.status) {
            EXPECT_TRUE(std::equal(before.begin(), before.end(), t.par.par));
        }
    }
    // The ULONG at 60 is the last write accepted: its low byte 0xA4 lands at 60 and its high byte
    // 0xA1 at 63, over what the narrower writes left.
    EXPECT_EQ(t.par.par[60], 0xA4);
    EXPECT_EQ(t.par.par[63], 0xA1);

    // Blocks: reads that do not fit are refused, writes cut.
    u8 buf[16];
    u8 len[2];
    k_put16(len, 10);
    // 54 + 10 = 64 just fits. At 55 the same read is refused as a whole and not shortened.
    EXPECT_EQ(os(OS_READ_PAR_BLOCK, 70, 54, w(len), w(buf)), 0u);
    EXPECT_EQ(os(OS_READ_PAR_BLOCK, 70, 55, w(len), w(buf)), 0x1C08u);
    const u8 data[10] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    // 59 + 10 is 5 too many, so the write is cut to bytes 59-63 and still succeeds. The caller
    // learns of the cut from the length alone.
    EXPECT_EQ(os(OS_WRITE_PAR_BLOCK, 70, 59, w(len), w(data)), 0u);
    EXPECT_EQ(k_get16(len), 5);
    EXPECT_EQ(t.par.par[59], 9);
    EXPECT_EQ(t.par.status[0], 1);  // what lies in front of the area is not touched
    // The length is input and output. The last write left 5 in it, so it has to be set again
    // before the next call.
    k_put16(len, 3);
    EXPECT_EQ(os(OS_WRITE_PAR_BLOCK, 70, 65, w(len), w(data)), 0u);
    EXPECT_EQ(k_get16(len), 0);

    // Task 0's block, the parameter block: 10 bytes at 495.
    k_put16(len, 10);
    // The parameter block ends at 500, so 495 + 10 does not fit. The same rule holds as for other
    // tasks: the read is refused, and the write below is cut to bytes 495-499.
    EXPECT_EQ(os(OS_READ_PAR_BLOCK, 0, 495, w(len), w(buf)), 0x1C08u);
    const u8 ident_before = spb_get8(SPB_IDENT);
    EXPECT_EQ(os(OS_WRITE_PAR_BLOCK, 0, 495, w(len), w(data)), 0u);
    EXPECT_EQ(k_get16(len), 5);
    EXPECT_EQ(spb_get8(499), 9);
    EXPECT_EQ(spb_get8(SPB_IDENT), ident_before);
    u8 c[4];
    EXPECT_EQ(os(OS_READ_PAR_UCHAR, 0, 17, w(c)), 0u);
    EXPECT_EQ(c[0], 'G');
}

TEST_F(Tasks, DataBoundaryTable) {
    TestTask t;  // data area of 32 bytes
    install(t, 71);
    struct bound {
        u32 slot;
        u32 offset;
        u32 status;
    };
    const bound cases[] = {
        {OS_READ_DATA_BYTE, 31, 0},
        {OS_READ_DATA_BYTE, 32, 0x0204},
        {OS_READ_DATA_WORD, 30, 0},
        {OS_READ_DATA_WORD, 31, 0x0204},
        {OS_READ_DATA_DWORD, 28, 0},
        {OS_READ_DATA_DWORD, 29, 0x0204},
        {OS_READ_DATA_DWORD, 0xFFFFFFFE, 0x0204},  // offset + width wraps in 32 bits
    };
    // For the last case 0xFFFFFFFE + 4 is 2 in 32 bits, which would look as if it lay inside the
    // 32 bytes. The bound check must not be fooled by that.
    for (const bound& c : cases) {
        SCOPED_TRACE(testing::Message() << c.slot << " at " << c.offset);
        u8 out[4] = {0xCC, 0xCC, 0xCC, 0xCC};
        EXPECT_EQ(os(c.slot, 71, c.offset, w(out)), c.status);
    }
    EXPECT_EQ(os(OS_WRITE_DATA_DWORD, 71, 28, 0x01020304), 0u);
    EXPECT_EQ(os(OS_WRITE_DATA_DWORD, 71, 29, 0), 0x0204u);
    // Here 0xFFFFFFFF + 2 would wrap to 1, so writes need the same care as reads.
    EXPECT_EQ(os(OS_WRITE_DATA_WORD, 71, 0xFFFFFFFF, 0), 0x0204u);
    EXPECT_EQ(os(OS_WRITE_DATA_BYTE, 71, 32, 0), 0x0204u);
    EXPECT_EQ(t.data[28], 4);
    EXPECT_EQ(t.data[31], 1);

    u8 pointer[4];
    // As with the parameter pointer, offset = size is accepted and one more is refused.
    EXPECT_EQ(k_get_data_pointer(71, 32, pointer), 0u);
    EXPECT_EQ(k_get32(pointer), addr_of(t.data) + 32);
    EXPECT_EQ(k_get_data_pointer(71, 33, pointer), 0x0204u);

    // Both block services cut the length and write it back.
    u8 buf[64];
    u8 len[4];
    k_put32(len, 40);
    // Unlike parameter blocks, a data block read that is too long is cut to what is there, 40 to
    // 32. A caller must look at the length before using the buffer.
    EXPECT_EQ(os(OS_READ_DATA_BLOCK, 71, 0, w(len), w(buf)), 0u);
    EXPECT_EQ(k_get32(len), 32u);
    k_put32(len, 8);
    EXPECT_EQ(os(OS_READ_DATA_BLOCK, 71, 28, w(len), w(buf)), 0u);
    EXPECT_EQ(k_get32(len), 4u);
    // The block starts at offset 28, where the DWORD write above put its low byte, 4.
    EXPECT_EQ(buf[0], 4);
    const u8 data[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    k_put32(len, 8);
    EXPECT_EQ(os(OS_WRITE_DATA_BLOCK, 71, 30, w(len), w(data)), 0u);
    EXPECT_EQ(k_get32(len), 2u);
    EXPECT_EQ(t.data[31], 7);
    k_put32(len, 8);
    // An offset far past the end gives success with a length of 0. Adding the length would wrap to
    // 0xFFFFFFF0 + 8 = 0xFFFFFFF8 at most, still beyond the area.
    EXPECT_EQ(os(OS_WRITE_DATA_BLOCK, 71, 0xFFFFFFF0, w(len), w(data)), 0u);
    EXPECT_EQ(k_get32(len), 0u);
}

TEST_F(Tasks, ParameterPointerInTheUncachedView) {
    // A parameter area in the cached view of the shared RAM is handed out
    // uncached when the view is uncached; other addresses are left alone.
    TestTask t;
    install(t, 72);
    // Puts a made-up address into the task's entry. The test asks for pointers into it but never
    // reads through them.
    g_tasks[72].par = 0x80100000;
    u8 out[4];
    ASSERT_EQ(os(OS_GET_PAR_POINTER, 72, 4, w(out)), 0u);
    EXPECT_EQ(k_get32(out), 0x80100004u);
    u8 mode[2] = {1, 0};
    ASSERT_EQ(os(OS_CACHE_CONTROL, w(mode)), 0u);
    ASSERT_EQ(os(OS_GET_PAR_POINTER, 72, 4, w(out)), 0u);
    // The same place in the uncached view, 0x20000000 higher. The table entry still holds
    // 0x80100000; the address is changed when it is handed out.
    EXPECT_EQ(k_get32(out), 0xA0100004u);
    // The test's own array lies outside the cached view, so its address must come back unchanged
    // while the uncached mode is still on.
    g_tasks[72].par = addr_of(t.par.par);
    ASSERT_EQ(os(OS_GET_PAR_POINTER, 72, 4, w(out)), 0u);
    EXPECT_EQ(k_get32(out), addr_of(t.par.par) + 4);
}

TEST_F(Tasks, Semaphores) {
    TestTask t;
    install(t, 80);
    EXPECT_EQ(os(OS_GET_PAR_SEMA, 80), 0x1203u);  // held from registration on
    EXPECT_EQ(os(OS_RELEASE_PAR_SEMA, 80), 0u);
    EXPECT_FALSE(t.status()->flags & TASK_STATUS_PAR_SEMA);
    // Getting the semaphore tests and takes it in one call: the first get after the release
    // succeeds, and the second finds it held.
    EXPECT_EQ(os(OS_GET_PAR_SEMA, 80), 0u);
    EXPECT_EQ(os(OS_GET_PAR_SEMA, 80), 0x1203u);

    EXPECT_EQ(os(OS_GET_DATA_SEMA, 80), 0u);  // free at registration
    EXPECT_TRUE(t.status()->flags & TASK_STATUS_DATA_SEMA);
    // The data semaphore has its own busy status, 0x1303, where the parameter semaphore gives
    // 0x1203.
    EXPECT_EQ(os(OS_GET_DATA_SEMA, 80), 0x1303u);
    EXPECT_EQ(os(OS_RELEASE_DATA_SEMA, 80), 0u);
    EXPECT_EQ(os(OS_RELEASE_DATA_SEMA, 80), 0u);  // released without a test
    EXPECT_EQ(os(OS_GET_DATA_SEMA, 80), 0u);
    EXPECT_EQ(t.status()->flags & 0x01, 0x01);  // the other flag bits stay
}

TEST_F(Tasks, LookupsByInterruptSourceAndProgram) {
    TestTask a(0x500, KOB_II_TASK), b(0x500, KOB_II_TASK), c(0x501, KOB_NI_TASK),
        d(0x500, KOB_NI_TASK);
    a.head.h.irq_source = 44;
    b.head.h.irq_source = 44;
    // The higher number is installed first, so an answer of 11 shows that the search goes by task
    // number and not by order of registration.
    install(b, 12);
    install(a, 11);  // not chained: still found
    install(c, 13);
    install(d, 14);

    u8 task[2], found[2];
    EXPECT_EQ(os(OS_GET_TASK_BY_IRQ, 44, w(task), w(found)), 0u);
    EXPECT_EQ(k_get16(task), 11);
    EXPECT_EQ(k_get16(found), 1);
    EXPECT_EQ(os(OS_GET_TASK_BY_IRQ, 45, w(task), w(found)), 0u);
    // No match is still a success. The caller has to look at the found word, or at the 0xFFFF in
    // place of a task number.
    EXPECT_EQ(k_get16(task), 0xFFFF);
    EXPECT_EQ(k_get16(found), 0);
    // The sources accepted for a lookup run from 7 to 113; one step outside at either end gives
    // 0x00DE.
    EXPECT_EQ(os(OS_GET_TASK_BY_IRQ, 113, w(task), w(found)), 0u);
    EXPECT_EQ(os(OS_GET_TASK_BY_IRQ, 6, w(task), w(found)), 0x00DEu);
    EXPECT_EQ(os(OS_GET_TASK_BY_IRQ, 114, w(task), w(found)), 0x00DEu);

    struct prog_case {
        // The last two are the expected answers: the task found, and the number of matches counted
        // up to where the search stopped.
        u16 program, occurrence, task, count;
    };
    // Program 0x500 is in tasks 11, 12 and 14. Occurrence 2 stops at 12 with a count of 2; 0, or
    // one beyond the matches such as 5, gives the last, 14, with the total of 3. With no match
    // both answers are 0. Since task 0 can be a real answer, a count of 0 is what tells that
    // nothing was found.
    const prog_case cases[] = {
        {0x500, 0, 14, 3},
        {0x500, 0xFFFF, 14, 3},
        {0x500, 1, 11, 1},
        {0x500, 2, 12, 2},
        {0x500, 3, 14, 3},
        {0x500, 5, 14, 3},
        {0x501, 1, 13, 1},
        {0x777, 1, 0, 0},
        {0x777, 0, 0, 0},
        {0x777, 4, 0, 0},
        // Free entries carry program 0, and so does task 0.
        {0, 1, 0, 1},
        {0, 2, 1, 2},
    };
    for (const prog_case& p : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << p.program << " #" << p.occurrence);
        u8 t[2], n[2];
        EXPECT_EQ(os(OS_FIND_TASK_BY_PROG, p.program, p.occurrence, w(t), w(n)), 0u);
        EXPECT_EQ(k_get16(t), p.task);
        EXPECT_EQ(k_get16(n), p.count);
    }
}

TEST_F(Tasks, InstalledTasksBitmap) {
    u8 bits[128];
    // The fill makes sure that all 128 bytes are written, the zero ones included.
    std::memset(bits, 0xCC, sizeof bits);
    EXPECT_EQ(os(OS_GET_INSTALLED_TASKS, w(bits)), 0u);
    EXPECT_EQ(bits[0], 0x80);  // task 0 always
    for (u32 i = 1; i < 128; ++i) ASSERT_EQ(bits[i], 0) << i;

    TestTask a, b, c;
    // The bits run from the highest down: task n is bit 7 - n % 8 of byte n / 8. Task 1 adds 0x40
    // to task 0's 0x80, task 9 is 0x40 in byte 1, and task 1023 is the lowest bit of byte 127.
    install(a, 1);
    install(b, 9);
    install(c, 1023);
    EXPECT_EQ(os(OS_GET_INSTALLED_TASKS, w(bits)), 0u);
    EXPECT_EQ(bits[0], 0xC0);
    EXPECT_EQ(bits[1], 0x40);
    EXPECT_EQ(bits[127], 0x01);
}
