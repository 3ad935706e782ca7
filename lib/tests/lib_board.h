// The board of the library's tests: a throwaway device folder booted once
// per test program, optionally with a board configuration built first.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "sim/board.h"
#include "sim/device.h"
#include "sim/device_folder.h"
#include "kobwce.h"
#include "library.h"
#include "sim/wince.h"

namespace lib_test {

class Board : public ::testing::Environment {
  public:
    explicit Board(std::string config = "") : config_(std::move(config)) {}
    void SetUp() override {
        char tmpl[] = "/tmp/kobwce-device-XXXXXX";
        folder_ = mkdtemp(tmpl);
        sim::set_device_folder(folder_);
        sim::set_rom_folder(PEKU_ROM_DIR);
        std::string err;
        if (!config_.empty()) {
            auto cfg = sim::parse_board_config(config_, "board.toml", &err);
            ASSERT_TRUE(cfg) << err;
            board_ = sim::build_board(*cfg, "", &err);
            ASSERT_TRUE(board_) << err;
        }
        sim::set_unclaimed_logging(false);
        sim::wince::boot(&err);
        ASSERT_EQ(err, "");
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }
    // The simulated board built from the configuration; null without one.
    sim::Board* board() const { return board_.get(); }

  private:
    std::string config_;
    std::string folder_;
    std::unique_ptr<sim::Board> board_;
};

// The library attached to the test's own process for each test.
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
