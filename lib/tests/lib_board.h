// The library attached to the test's own process for each test, on the
// board the test program boots (testsupport::BootedBoard).
#pragma once

#include <gtest/gtest.h>

#include "kobwce.h"
#include "library.h"

namespace lib_test {

class Library : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(lib_process_attach()); }
    void TearDown() override {
        // The detach leaves connections to kob_exit_lib, as a process does.
        kob_init_lib();
        kob_exit_lib();
        lib_process_detach();
    }
    static connection_record* connect(u16 board = 0) {
        connection_record* h = nullptr;
        EXPECT_EQ(kob_connect_cpu(board, LIB_OWN_SLOT, 0, nullptr, &h), 0u);
        return h;
    }
};

}  // namespace lib_test
