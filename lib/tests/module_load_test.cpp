// kob_load_mdd's kernel road for drivers of modules on the bus, through the
// real host driver and kernel: key 0x8015 takes the B15 row for a module of
// variant 2 and the A15 row for variant 3, whose file lies only on the
// flash and is copied to \Windows first; a variant the driver does not list
// is refused with 0x1A03. The drivers are the module-key build of the test
// driver under the table's file names.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/module_types.h"
#include "testsupport/folders.h"

namespace {

std::string module(u16 slot, u16 variant, u16 base) {
    return "[[module]]\nslot = " + std::to_string(slot) +
           "\nlayer = 0\nmodel = \"test\"\ntype = 0x0015\nvariant = " + std::to_string(variant) +
           "\nrevision = 1\nwindows = [{ kind = \"fixed\", size = 256, base = " +
           std::to_string(base) + ", enabled = true }]\n";
}

lib_test::KernelBoard* g_board = new lib_test::KernelBoard(
    "numbering = \"linear\"\n[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\nrevision = 1\n" +
    module(2, 2, 0x200) + module(3, 3, 0x300) + module(4, 5, 0x400));
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

class ModuleLoad : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(KOB(app_, kob_init_lib)(), 0u);
        ASSERT_EQ(KOB(app_, kob_connect_cpu)(0, LIB_OWN_SLOT, 0, nullptr, &h_), 0u);
    }
    void TearDown() override {
        sim::wince::enter_process(app_.pid);
        KOB(app_, kob_clear_error)();
        EXPECT_EQ(KOB(app_, kob_exit_cpu)(&h_), 0u);
        EXPECT_EQ(KOB(app_, kob_exit_lib)(), 0u);
    }
    lib_test::App app_{u"app"};
    connection_record* h_ = nullptr;
};

TEST_F(ModuleLoad, TheVariantChoosesTheRowAndTheDriverMustListIt) {
    testsupport::install_test_driver("mddtmd_module_peku.dll", "\\Windows", "mddb15_peku.dll");
    testsupport::install_test_driver("mddtmd_module_peku.dll", "\\OnboardFlash\\TARNEK\\MDD",
                                     "mdda15_peku.dll");
    ASSERT_EQ(GetFileAttributesW(u"\\Windows\\mdda15_peku.dll"), INVALID_FILE_ATTRIBUTES);

    mdd_record* b15 = nullptr;
    ASSERT_EQ(KOB(app_, kob_load_mdd)(h_, 2, 0, 0, MDD_KEY_A15, 0, &b15), 0u);
    EXPECT_EQ(b15->task, TASK_KEY_SLOT + lib_encode_bus_address(2, 0));
    EXPECT_EQ(GetFileAttributesW(u"\\Windows\\mdda15_peku.dll"), INVALID_FILE_ATTRIBUTES);

    mdd_record* a15 = nullptr;
    ASSERT_EQ(KOB(app_, kob_load_mdd)(h_, 3, 0, 0, MDD_KEY_A15, 0, &a15), 0u);
    EXPECT_NE(GetFileAttributesW(u"\\Windows\\mdda15_peku.dll"), INVALID_FILE_ATTRIBUTES);
    EXPECT_NE(a15->instance_handle, b15->instance_handle);
    u16 index = 0, task = 0;
    EXPECT_EQ(KOB(app_, kob_get_task_number_prog)(h_, MDD_KEY_A15, &index, &task), 0u);
    EXPECT_EQ(index, 2);

    // Variant 5 takes the A15 row; the driver lists only 0 to 3 and 7.
    mdd_record* none = nullptr;
    EXPECT_EQ(KOB(app_, kob_load_mdd)(h_, 4, 0, 0, MDD_KEY_A15, 0, &none), ERR_MDD_VARIANT);
    EXPECT_EQ(none, nullptr);
    KOB(app_, kob_clear_error)();
    // A module whose type is not the row's: refused before any file.
    EXPECT_EQ(KOB(app_, kob_load_mdd)(h_, 2, 0, 1, 0x8028, 0, &none), ERR_MDD_TYPE);
}

}  // namespace
