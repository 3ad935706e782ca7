// A real task library: a small interrupt-chain library loaded with
// LoadIntChainHandler, registered with the kernel image through
// KernelLibIoControl as the loaders do, and called back through the
// os_call_table.
#include <gtest/gtest.h>

#include <pkfuncs.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "board/addrmap.h"
#include "kernel_test.h"
#include "peku/kernel.h"
#include "peku/os_call.h"
#include "peku/task.h"
#include "sim/board_memory.h"
#include "sim/device.h"
#include "testsupport/folders.h"
#include "testsupport/process.h"

namespace {

u32 os(u32 slot, u32 a = 0, u32 b = 0, u32 c = 0, u32 d = 0, u32 e = 0, u32 f = 0) {
    return os_call_table()[slot](a, b, c, d, e, f);
}
u16 get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
u32 get32(const u8* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
}

struct TaskLibrary : ::testing::Test {
    std::unique_ptr<testsupport::DeviceFolder> folder;
    void SetUp() override {
        folder = std::make_unique<testsupport::DeviceFolder>("kernel-device");
        sim::reset_board_memory();
        sim::set_unclaimed_logging(false);
    }
    void TearDown() override { folder.reset(); }
};

// Asks a loaded library one of the loader's codes: a 4-byte input holding 0
// and a 4-byte answer.
bool ask(HANDLE lib, DWORD code, u32* answer) {
    u32 in = 0;
    DWORD n = 0;
    return KernelLibIoControl(lib, code, &in, 4, answer, 4, &n);
}

}  // namespace

TEST_F(TaskLibrary, RegisteredThroughTheKernelImageAndCalledBack) {
    HANDLE kernel = testsupport::load_chain_library(u"\\Windows\\pekuiisr.dll");
    ASSERT_NE(kernel, nullptr) << GetLastError();
    kernel_init_record init{0xA0100000, 0xA0200000, 0, 0xA00F0000, 0x8000, 0x01400000};
    DWORD n = 0;
    ASSERT_TRUE(KernelLibIoControl(kernel, IOCTL_K_INIT, &init, sizeof init, nullptr, 0, &n));
    ASSERT_NE(os_call_table(), nullptr);

    HANDLE lib = testsupport::load_chain_library(u"\\Windows\\ktasklib.dll");
    ASSERT_NE(lib, nullptr) << GetLastError();
    u32 word0 = 0, header = 0;
    ASSERT_TRUE(ask(lib, 259, &word0));
    ASSERT_TRUE(ask(lib, 260, &word0));
    ASSERT_TRUE(ask(lib, 261, &header));
    ASSERT_NE(header, 0u);

    task_registration_record r{};
    r.value = word0;
    r.header = header;
    r.program = 0x0777;
    r.task = 0;
    r.kind = KOB_NI_TASK;
    r.flags = TASK_REG_CALL_INIT | TASK_REG_START;
    u8 reply[8] = {};
    ASSERT_TRUE(
        KernelLibIoControl(kernel, IOCTL_K_INSTALL_TASK, &r, sizeof r, reply, sizeof reply, &n));
    ASSERT_EQ(get32(reply), 0u);
    const u16 task = get16(reply + 4);
    EXPECT_EQ(task, 1);
    EXPECT_EQ(r.task, 1);

    // The init function ran once (it counts in data byte 0).
    u8 out[4] = {};
    EXPECT_EQ(os(OS_READ_DATA_BYTE, task, 0, addr_of(out)), 0u);
    EXPECT_EQ(out[0], 1);
    // Function 2 answers the running-task word plus its argument; the
    // header keeps the result (flag bit 7).
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, task, 2, 5), task + 5u);
    EXPECT_EQ(os(OS_READ_TASK_HEADER, task, 42, addr_of(out)), 0u);
    EXPECT_EQ(get16(out), task + 5);  // last result
    EXPECT_EQ(get16(out + 2), 0);     // running-task word restored
    // Function 3 reads its own parameter area back through the table.
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, task, 3, 4), 0x3534u);
    EXPECT_EQ(os(OS_CALL_TASK_FUNC, task, 4), 0x18E0u);

    EXPECT_EQ(os(OS_READ_TASK_HEADER, task, 4, addr_of(out)), 0u);
    EXPECT_EQ(get32(out), 0x0777u | ('1' << 16) | (u32{'A'} << 24));
    u8 par[4], status[4];
    ASSERT_EQ(os(OS_GET_PAR_POINTER, task, 0, addr_of(par)), 0u);
    ASSERT_EQ(os(OS_GET_TASK_STATUS_RECORD, task, addr_of(status)), 0u);
    EXPECT_EQ(get32(status), get32(par) - 36);
    EXPECT_EQ(ptr_at<task_status_record>(get32(status))->header, header);

    u8 state[2], found[2], count[2], bits[128];
    EXPECT_EQ(os(OS_GET_TASK_STATE, task, addr_of(state)), 0u);
    EXPECT_EQ(get16(state), 1);  // one entry in the NI run list
    EXPECT_EQ(os(OS_FIND_TASK_BY_PROG, 0x0777, 1, addr_of(found), addr_of(count)), 0u);
    EXPECT_EQ(get16(found), task);
    EXPECT_EQ(get16(count), 1);
    EXPECT_EQ(os(OS_GET_INSTALLED_TASKS, addr_of(bits)), 0u);
    EXPECT_EQ(bits[0], 0xC0);

    // A second registration of the same library under its number is refused.
    u8 again[8] = {};
    ASSERT_TRUE(
        KernelLibIoControl(kernel, IOCTL_K_INSTALL_TASK, &r, sizeof r, again, sizeof again, &n));
    EXPECT_EQ(get32(again), 0x1607u);
}
