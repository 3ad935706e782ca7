// Driver loads and task installs through the real host driver and kernel:
// an application on the default board (a test module at slot 1) loads the
// test driver mddtmd_peku.dll for the slot, installs the example task
// library pekuTask1.dll and runs an installation script; and the refusals
// for files that are missing, no library or a library that does not load.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/module_types.h"
#include "testsupport/folders.h"

namespace {

lib_test::KernelBoard* g_board = new lib_test::KernelBoard(testsupport::default_board_text());
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

constexpr u16 TEST_SLOT = 1;
constexpr u16 PEKUTASK1_PROGRAM = 101;

class Loading : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(KOB(app_, kob_init_lib)(), 0u);
        ASSERT_EQ(KOB(app_, kob_connect_cpu)(0, LIB_OWN_SLOT, 0, nullptr, &h_), 0u);
        ASSERT_EQ(h_->link_kind, LINK_KERNEL);
    }
    void TearDown() override {
        sim::wince::enter_process(app_.pid);
        KOB(app_, kob_clear_error)();
        EXPECT_EQ(KOB(app_, kob_exit_cpu)(&h_), 0u);
        EXPECT_EQ(KOB(app_, kob_exit_lib)(), 0u);
    }
    u32 install(const char* file, u16 program, u16 task, u16* assigned) {
        task_install_record rec{};
        rec.file_name = addr_of(file);
        rec.program = program;
        rec.task_number = task;
        return KOB(app_, kob_transfer_and_install)(h_, &rec, assigned);
    }
    bool installed(u16 task) {
        u8 bitmap[128] = {};
        EXPECT_EQ(KOB(app_, kob_get_installed_tasks)(h_, bitmap), 0u);
        return bitmap[task / 8] & (0x80 >> (task % 8));
    }
    lib_test::App app_{u"app"};
    connection_record* h_ = nullptr;
};

TEST_F(Loading, TheTestDriverLoadsOncePerSlotAsTaskOfItsSlot) {
    const u16 address = lib_encode_bus_address(TEST_SLOT, 0);
    mdd_record* m = nullptr;
    ASSERT_EQ(KOB(app_, kob_load_mdd)(h_, TEST_SLOT, 0, 0, MDD_KEY_TEST, 0, &m), 0u);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->magic, LIB_MAGIC);
    EXPECT_EQ(m->slot_address, address);
    EXPECT_EQ(m->key, MDD_KEY_TEST);
    EXPECT_EQ(m->task, TASK_KEY_SLOT + address);
    EXPECT_NE(m->instance_handle, 0u);
    EXPECT_EQ(h_->first_mdd, addr_of(m));
    u16 index = 0, task = 0;
    EXPECT_EQ(KOB(app_, kob_get_task_number_prog)(h_, MDD_KEY_TEST, &index, &task), 0u);
    EXPECT_EQ(task, TASK_KEY_SLOT + address);
    u8 state = 0;
    EXPECT_EQ(KOB(app_, kob_read_par_uchar)(h_, task, 0, &state), 0u);
    EXPECT_EQ(state, 16);

    // Again: the same record, nothing loaded; another key for the slot does
    // not fit.
    mdd_record* again = nullptr;
    EXPECT_EQ(KOB(app_, kob_load_mdd)(h_, TEST_SLOT, 0, 0, MDD_KEY_TEST, 0, &again), 0u);
    EXPECT_EQ(again, m);
    EXPECT_EQ(KOB(app_, kob_load_mdd)(h_, TEST_SLOT, 0, 0, 0x8028, 0, &again), ERR_MDD_TYPE);
    EXPECT_EQ(again, nullptr);
    KOB(app_, kob_clear_error)();

    // A key without a row, and a module whose type is not the row's.
    EXPECT_EQ(KOB(app_, kob_load_mdd)(h_, 2, 0, 0, 0x8777, 0, &again), ERR_PROGRAM_MISSING);
    KOB(app_, kob_clear_error)();
    EXPECT_EQ(KOB(app_, kob_load_mdd)(h_, TEST_SLOT, 0, 1, 0x8028, 0, &again), ERR_MDD_TYPE);
    KOB(app_, kob_clear_error)();
    // No link kind: nothing tried.
    const u16 kind = h_->link_kind;
    h_->link_kind = 0;
    EXPECT_EQ(KOB(app_, kob_load_mdd)(h_, TEST_SLOT, 0, 0, MDD_KEY_TEST, 0, &again),
              ERR_NO_OS_KIND);
    h_->link_kind = kind;
}

TEST_F(Loading, AKernelThatRunsIsIdentifiedOnly) {
    EXPECT_EQ(KOB(app_, kob_load_vyk)(h_, "ROM"), 0u);
    EXPECT_EQ(KOB(app_, kob_load_vyk)(h_, "RAM"), ERR_KERNEL_FILE);
    EXPECT_EQ(KOB(app_, kob_load_vyk)(h_, std::string(257, 'R').c_str()), ERR_PATH_TOO_LONG);
    EXPECT_EQ(KOB(app_, kob_load_vyk)(nullptr, "ROM"), ERR_HANDLE_INVALID);
    KOB(app_, kob_clear_error)();
    // A connection made while no kernel answered takes the kernel road once
    // the kernel is found.
    h_->link_kind = LINK_LOCAL;
    h_->send_block_limit = 0;
    EXPECT_EQ(KOB(app_, kob_load_vyk)(h_, "ROM"), 0u);
    EXPECT_EQ(h_->link_kind, LINK_KERNEL);
    EXPECT_EQ(h_->send_block_limit, 10160u);
    EXPECT_EQ(h_->os_version, 0x01470003u);
}

TEST_F(Loading, ATaskLibraryIsInstalledOnceUnderItsNumber) {
    u16 task = 0;
    ASSERT_EQ(install("\\Windows\\pekuTask1.dll", PEKUTASK1_PROGRAM, 18, &task), 0u);
    EXPECT_EQ(task, 18);
    EXPECT_TRUE(installed(18));
    u16 index = 0, found = 0;
    EXPECT_EQ(KOB(app_, kob_get_task_number_prog)(h_, PEKUTASK1_PROGRAM, &index, &found), 0u);
    EXPECT_EQ(found, 18);
    // The number is taken now; the kernel's refusal is the answer.
    EXPECT_EQ(install("\\Windows\\pekuTask1.dll", PEKUTASK1_PROGRAM, 18, &task), ERR_TASK_IN_USE);
}

TEST_F(Loading, TwoFilesInstalledWithoutTaskNumbersAreTwoLibraries) {
    // The same library under a second file name: installed with task number
    // 0 (the kernel chooses) after the first, it is loaded on its own and
    // its task keeps its own parameters.
    ASSERT_TRUE(CopyFileW(u"\\Windows\\pekuTask1.dll", u"\\pekuTaskB.dll", FALSE));
    u16 first = 0, second = 0;
    ASSERT_EQ(install("\\Windows\\pekuTask1.dll", PEKUTASK1_PROGRAM, 0, &first), 0u);
    ASSERT_EQ(install("\\pekuTaskB.dll", PEKUTASK1_PROGRAM, 0, &second), 0u);
    EXPECT_NE(first, second);
    EXPECT_EQ(KOB(app_, kob_write_par_ulong)(h_, first, 0, 0x5A5A1234), 0u);
    EXPECT_EQ(KOB(app_, kob_write_par_ulong)(h_, second, 0, 0x0BADF00D), 0u);
    u32 value = 0;
    EXPECT_EQ(KOB(app_, kob_read_par_ulong)(h_, first, 0, &value), 0u);
    EXPECT_EQ(value, 0x5A5A1234u);
}

TEST_F(Loading, FilesThatDoNotLoadInstallNothing) {
    lib_test::write_device_file("\\notalibrary.dll", "plain text, no library");
    struct Case {
        const char* what;
        const char* file;
        u32 result;
    } cases[] = {
        {"a missing file", "\\Windows\\nothere.dll", ERR_FILE_NOT_FOUND},
        {"a file that is no library", "\\notalibrary.dll", ERR_NOT_INSTALLED},
        {"a 256-character name", nullptr, ERR_PATH_TOO_LONG},
        {"a library that refuses 259", "\\Windows\\tst_klib.dll", ERR_TASK_NOT_INSTALLED},
        {"a library without IOControl", "\\Windows\\tst_user.dll", ERR_TASK_NOT_INSTALLED},
    };
    const std::string long_name(256, 'a');
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        u16 task = 0x55;
        EXPECT_EQ(install(k.file ? k.file : long_name.c_str(), 0x300, 300, &task), k.result);
        EXPECT_EQ(task, 0x55);
        EXPECT_FALSE(installed(300));
    }
}

TEST_F(Loading, TheExampleScriptAndOneWithoutTaskNumbersInstall) {
    std::ifstream in(std::string(PEKU_SOURCE_DIR) + "/device/fs/example.ins");
    std::stringstream example;
    example << in.rdbuf();
    lib_test::write_device_file("\\example.ins", example.str());
    u16 before = 0, task = 0;
    KOB(app_, kob_get_task_number_prog)(h_, PEKUTASK1_PROGRAM, &before, &task);
    KOB(app_, kob_clear_error)();

    EXPECT_EQ(KOB(app_, kob_execute_ins_file)(h_, "\\example.ins"), 0u);
    EXPECT_TRUE(installed(0x20));
    EXPECT_NE(lib_find_mdd_record(h_, lib_encode_bus_address(TEST_SLOT, 0), 0), nullptr);
    u32 runs = 0xFFFFFFFF;
    EXPECT_EQ(KOB(app_, kob_read_par_ulong)(h_, 0x20, 0, &runs), 0u);
    EXPECT_EQ(runs, 0u);

    // Without task= the kernel takes the first free number.
    lib_test::write_device_file("\\free.ins",
                                "KOBINST file=\"\\Windows\\pekuTask1.dll\" prog=65\r\n");
    EXPECT_EQ(KOB(app_, kob_execute_ins_file)(h_, "\\free.ins"), 0u);
    u16 index = 0;
    EXPECT_EQ(KOB(app_, kob_get_task_number_prog)(h_, PEKUTASK1_PROGRAM, &index, &task), 0u);
    EXPECT_EQ(index, before + 2);
}

}  // namespace
