// kob_load_mdd's kernel road for drivers of modules on the bus, through the
// real host driver and kernel: key 0x8015 takes the B15 row for a module of
// variant 2 and the A15 row for variant 3, whose file lies only on the
// flash and is copied to \Windows first; a variant the driver does not list
// is refused with 0x1A03. The drivers are the module-key build of the test
// driver under the table's file names, and driver libraries that fail one
// of the loader's checks each under the A0E, A10 and A14 rows' names.
#include <gtest/gtest.h>
#include <pkfuncs.h>
#include <windows.h>

#include <string>

#include "kobwce.h"
#include "lib_board.h"
#include "faulty_driver.h"
#include "library.h"
#include "peku/module_types.h"
#include "testsupport/chain_kernel.h"
#include "testsupport/folders.h"
#include "testsupport/ni_task.h"
#include "testsupport/process.h"

namespace {

std::string module(u16 slot, u16 variant, u16 base, u16 type = 0x15) {
    return "[[module]]\nslot = " + std::to_string(slot) +
           "\nlayer = 0\nmodel = \"test\"\ntype = " + std::to_string(type) +
           "\nvariant = " + std::to_string(variant) +
           "\nrevision = 1\nwindows = [{ kind = \"fixed\", size = 256, base = " +
           std::to_string(base) + ", enabled = true }]\n";
}

lib_test::KernelBoard* g_board = new lib_test::KernelBoard(
    "numbering = \"linear\"\n[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\nrevision = 1\n" +
    module(2, 2, 0x200) + module(3, 3, 0x300) + module(4, 5, 0x400) +
    module(5, 0, 0x500, FAULTY_DRIVERS[0].module_id) +
    module(6, 0, 0x600, FAULTY_DRIVERS[1].module_id) +
    module(7, 0, 0x700, FAULTY_DRIVERS[2].module_id) + module(8, 2, 0x800) + module(9, 2, 0x900));
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

class ModuleLoad : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testsupport::install_test_driver("mddtmd_module_peku.dll", "\\Windows", "mddb15_peku.dll");
        testsupport::install_test_driver("mddtmd_module_peku.dll", "\\OnboardFlash\\TARNEK\\MDD",
                                         "mdda15_peku.dll");
        for (const faulty_driver& f : FAULTY_DRIVERS)
            testsupport::install_test_driver(f.build, "\\Windows", f.file);
    }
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

// Slots 5 to 7 hold the modules of the faulty drivers' rows.
TEST_F(ModuleLoad, DriversThatFailTheLoadersChecksAreRefused) {
    u16 slot = 5;
    for (const faulty_driver& f : FAULTY_DRIVERS) {
        mdd_record* m = nullptr;
        EXPECT_EQ(KOB(app_, kob_load_mdd)(h_, slot++, 0, 0, f.key, 0, &m), f.answer) << f.what;
        EXPECT_EQ(m, nullptr);
        KOB(app_, kob_clear_error)();
        u16 index = 0, task = 0;
        EXPECT_EQ(KOB(app_, kob_get_task_number_prog)(h_, f.key, &index, &task),
                  ERR_TASK_NOT_INSTALLED)
            << f.what << ": nothing registered";
        KOB(app_, kob_clear_error)();
    }
    // The endless list is read up to its 1024th row and no further.
    HANDLE endless = testsupport::load_chain_library(u"\\Windows\\mdda0e_peku.dll");
    ASSERT_NE(endless, nullptr);
    EXPECT_EQ(testsupport::ask(endless, FAULTY_REVISIONS_ASKED, nullptr, 0), 1024u);
    FreeIntChainHandler(endless);
}

TEST_F(ModuleLoad, ATakenTaskNumberGoesOnOnlyWhenItRunsTheSlotsDriver) {
    HANDLE kernel = lib_as_handle(h_->board->kernel_handle);
    // Slot 8's driver registered and started by another loader: the load
    // finds the number taken by the same program, goes on and records it.
    HANDLE b15 = testsupport::load_chain_library(u"\\Windows\\mddb15_peku.dll");
    ASSERT_NE(b15, nullptr);
    testsupport::driver_task t;
    testsupport::describe_task(b15, 0x88, &t);
    testsupport::register_and_start(kernel, t, MDD_KEY_A15, 0x88);
    mdd_record* m = nullptr;
    ASSERT_EQ(KOB(app_, kob_load_mdd)(h_, 8, 0, 0, MDD_KEY_A15, 0, &m), 0u);
    EXPECT_EQ(m->task, 0x288);
    u8 instance = 0xEE;
    EXPECT_EQ(KOB(app_, kob_read_par_uchar)(h_, 0x288, 30, &instance), 0u);
    EXPECT_EQ(instance, 0) << "the load's own parameters";

    // Slot 9's number held by another program: the refusal is the answer,
    // and that task is neither written nor started.
    static testsupport::StartCountingTask foreign(0x4343);
    ASSERT_EQ(foreign.install(kernel, 0x299), 0u);
    mdd_record* none = nullptr;
    EXPECT_EQ(KOB(app_, kob_load_mdd)(h_, 9, 0, 0, MDD_KEY_A15, 0, &none), ERR_TASK_IN_USE);
    EXPECT_EQ(none, nullptr);
    KOB(app_, kob_clear_error)();
    EXPECT_EQ(foreign.starts, 0);
    EXPECT_EQ(foreign.par[0], 0);
}

}  // namespace
