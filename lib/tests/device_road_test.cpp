// The device road of kob_load_mdd: a connection without kernel (link kind
// 5) registers the driver as a stream device named after the module code
// (TMD1:, B15:) from the file the driver search finds, checks its revision
// rows and hands it the slot; the record takes the device's task number.
#include <gtest/gtest.h>
#include <windows.h>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/module_types.h"
#include "stream_driver.h"
#include "testsupport/board.h"
#include "testsupport/folders.h"

namespace {

testsupport::BootedBoard* g_board = new testsupport::BootedBoard(
    testsupport::BootOptions()
        .with_config("numbering = \"linear\"\n"
                     "[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\nrevision = 1\n"
                     "[[module]]\nslot = 2\nlayer = 0\nmodel = \"test\"\ntype = 0x0015\n"
                     "variant = 2\nrevision = 1\n"
                     "windows = [{ kind = \"fixed\", size = 256, base = 0x200, enabled = true }]\n"
                     "[[module]]\nslot = 3\nlayer = 0\nmodel = \"test\"\ntype = 0x0015\n"
                     "variant = 1\nrevision = 2\n"
                     "windows = [{ kind = \"fixed\", size = 256, base = 0x300, enabled = true }]\n")
        .quiet());
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

stream_last last_of(const char16_t* device) {
    stream_last last{};
    HANDLE h =
        CreateFileW(device, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    EXPECT_TRUE(DeviceIoControl(h, STREAM_LAST, nullptr, 0, &last, sizeof last, &got, nullptr));
    CloseHandle(h);
    return last;
}

class DeviceRoad : public lib_test::Library {
  protected:
    void SetUp() override {
        Library::SetUp();
        c_ = connect();
        ASSERT_NE(c_, nullptr);
        ASSERT_EQ(c_->link_kind, LINK_LOCAL);
    }
    connection_record* c_ = nullptr;
};

TEST_F(DeviceRoad, RegistersTheDeviceOnceAndKeepsItsTaskNumber) {
    // No file anywhere yet: 0x0707, stored, nothing registered.
    mdd_record* m = nullptr;
    EXPECT_EQ(kob_load_mdd(c_, 1, 0, 0, MDD_KEY_TEST, 0, &m), ERR_PROGRAM_MISSING);
    EXPECT_EQ(lib_get_pending_error(), ERR_PROGRAM_MISSING);
    kob_clear_error();

    testsupport::install_test_driver("mds_stream_driver.dll", "\\Windows", "mddtmd.dll");
    ASSERT_EQ(kob_load_mdd(c_, 1, 0, 0, MDD_KEY_TEST, 0, &m), 0u);
    ASSERT_NE(m, nullptr);
    const u16 address = lib_encode_bus_address(1, 0);
    EXPECT_EQ(m->slot_address, address);
    EXPECT_EQ(m->task, 0x301);
    EXPECT_NE(m->instance_handle, 0u);
    const stream_last last = last_of(u"TMD1:");
    EXPECT_EQ(last.context, address);
    EXPECT_EQ(last.init.process_id, static_cast<u16>(c_->board->process_id));
    EXPECT_EQ(last.init.slot, 1);
    EXPECT_EQ(last.init.layer, 0);
    EXPECT_EQ(last.init.key, MDD_KEY_TEST);
    // The device road does not compare the key of a slot it loaded.
    mdd_record* again = nullptr;
    EXPECT_EQ(kob_load_mdd(c_, 1, 0, 0, 0x8028, 0, &again), 0u);
    EXPECT_EQ(again, m);
}

TEST_F(DeviceRoad, TheRevisionRowsMustHoldTheModulesVariantAndLetter) {
    testsupport::install_test_driver("mds_stream_driver.dll", "\\Windows", "mddb15.dll");
    mdd_record* m = nullptr;
    // Variant 2: the B15 row, whose rows hold variant 2 with letter A.
    ASSERT_EQ(kob_load_mdd(c_, 2, 0, 0, MDD_KEY_A15, 0, &m), 0u);
    EXPECT_EQ(m->task, 0x302);
    // Variant 1 with letter B: not among the rows.
    EXPECT_EQ(kob_load_mdd(c_, 3, 0, 0, MDD_KEY_A15, 0, &m), ERR_MDD_VARIANT);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(lib_get_pending_error(), ERR_MDD_VARIANT);
    kob_clear_error();
}

}  // namespace
