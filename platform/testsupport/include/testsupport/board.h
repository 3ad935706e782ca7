// Simulated boards for the tests: a board built from a configuration text,
// and a device folder booted once per test program.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sim/board.h"
#include "sim/clock.h"
#include "testsupport/folders.h"

namespace testsupport {

// The board a configuration text describes (as a file board.toml would),
// built with the given folder for its stored state; null, and a failed
// expectation, when the text or the build is refused.
std::unique_ptr<sim::Board> board_from_text(const std::string& text,
                                            const std::string& folder = "");

// Why building the board a configuration text describes is refused: the
// build's error text, or "" when the board builds (the text itself must
// parse).
std::string board_refusal(const std::string& text, const std::string& folder = "");

// The default board's configuration text (device/board.toml of the source
// tree).
std::string default_board_text();

// What a booted board is made of: BootOptions().quiet().capture() ...
struct BootOptions {
    std::string rom = rom_dir();   // the \Windows of the board
    std::string config{};          // a board configuration text, built before the boot
    bool quiet_unclaimed = false;  // no log line for accesses no model claims
    bool capture_output = false;   // the default process's output goes to take_output()
    bool test_clock = false;       // booted with the board clock in test mode

    BootOptions& with_rom(std::string folder) {
        rom = std::move(folder);
        return *this;
    }
    BootOptions& with_config(std::string text) {
        config = std::move(text);
        return *this;
    }
    BootOptions& quiet() {
        quiet_unclaimed = true;
        return *this;
    }
    BootOptions& capture() {
        capture_output = true;
        return *this;
    }
    // The board clock in test mode from before the boot to the program's
    // end, and the thread that sets the board up (the test program's main
    // thread) one of the board's: board time stands while the test runs
    // and moves only while the test and every board thread wait.
    BootOptions& in_test_time() {
        test_clock = true;
        return *this;
    }
};

// A throwaway device folder booted once for the whole test program, removed
// at its end. Register one with boot_once or AddGlobalTestEnvironment.
class BootedBoard : public ::testing::Environment {
  public:
    explicit BootedBoard(BootOptions options = BootOptions());
    void SetUp() override;
    void TearDown() override;
    // The board built from the configuration; null without one.
    sim::Board* board() const { return board_.get(); }

  private:
    BootOptions options_;
    std::unique_ptr<DeviceFolder> folder_;
    std::unique_ptr<sim::Board> board_;
    std::unique_ptr<sim::known_thread_scope> known_;
};

// Registers a BootedBoard for the test program; returns it (never null).
BootedBoard* boot_once(BootOptions options = BootOptions());

// The device folder of the booted board.
const std::string& device_folder();

// What the default process printed since the last call (capture_output).
std::string take_output();

}  // namespace testsupport
