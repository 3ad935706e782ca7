// A kernel attached and initialised on the simulated board's RAM, and task
// headers built in test memory whose function tables point at test functions.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "kernel_test.h"
#include "task.h"

namespace ktest {

// Kernel RAM handed over by the tests: 1 MB of board RAM clear of the hook
// page and the shared area.
constexpr u32 RAM_START = 0xA0100000;
constexpr u32 RAM_END = 0xA0200000;

inline u32 os(u32 slot, u32 a = 0, u32 b = 0, u32 c = 0, u32 d = 0, u32 e = 0, u32 f = 0) {
    return os_call_table()[slot](a, b, c, d, e, f);
}
template <typename T>
u32 w(T* p) {
    return addr_of(p);
}

// A task's header with its function table, and its parameter area with the
// 36 bytes in front of it that receive the status record.
struct TestTask {
    struct PEKU_RECORD head_block {
        task_header h;
        u32 functions[8];
    } head{};
    struct PEKU_RECORD par_block {
        u8 status[36];
        u8 par[64];
    } par{};
    u8 data[32]{};

    explicit TestTask(u16 program = 0x4711, u8 kind = KOB_NI_TASK) {
        task_header& h = head.h;
        h.tag = 1;
        h.length = 48;
        h.highest_function = 3;
        h.program = program;
        h.version_major = '2';
        h.version_letter = 'B';
        h.kind = static_cast<u8>(kind | TASK_KIND_VALID);
        h.flags = 0x05;
        h.data_area = addr_of(data);
        h.data_size = sizeof data;
        h.par_area = addr_of(par.par);
        h.par_size = sizeof par.par;
        h.status_value = 0x11223344;
    }
    void set_function(u32 index, task_function f) {
        head.functions[index] = addr_of(reinterpret_cast<void*>(f));
    }
    task_status_record* status() { return reinterpret_cast<task_status_record*>(par.status); }

    task_registration_record record(u16 task = 0, u16 flags = 0) const {
        task_registration_record r{};
        r.value = 0xCAFE0001;
        r.header = addr_of(&head);
        r.program = head.h.program;
        r.stored_10 = 0x1010;
        r.task = task;
        r.kind = head.h.kind & TASK_KIND_MASK;
        r.level = 7;
        r.flags = flags;
        r.stored_22 = 0x2222;
        r.data_size = 0x99;
        return r;
    }
};

// The main function every test task gets unless a test gives another.
inline u32 idle_main(u32, u32, u32, u32) { return 0; }

struct KernelFixture : ::testing::Test {
    void SetUp() override {
        load_kernel();
        kernel_init_record r{RAM_START, RAM_END, 0, 0xA00F0000, 0x8000, 0x01400000};
        ASSERT_EQ(IOControl(0, IOCTL_K_INIT, &r, sizeof r, nullptr, 0, nullptr), 1);
    }

    // Registers through os_install_task; the reply's status.
    static u32 install(TestTask& t, task_registration_record& r,
                       task_registration_reply* reply_out = nullptr) {
        if (!t.head.functions[0]) t.set_function(0, idle_main);
        task_registration_reply reply{};
        u32 status = os(OS_INSTALL_TASK, w(&r), w(&reply));
        EXPECT_EQ(status, reply.status);
        if (reply_out) *reply_out = reply;
        return status;
    }
    static u16 install(TestTask& t, u16 task = 0, u16 flags = 0) {
        task_registration_record r = t.record(task, flags);
        task_registration_reply reply{};
        EXPECT_EQ(install(t, r, &reply), 0u);
        return reply.task;
    }
};

}  // namespace ktest
