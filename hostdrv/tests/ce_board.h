// A fresh simulated board for the host driver's tests: a throwaway device
// folder, booted once per test program, whose program output the test reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "sim/device_folder.h"
#include "sim/wince.h"

namespace ce_board {

inline std::string& folder() {
    static std::string f;
    return f;
}

inline std::mutex& output_lock() {
    static std::mutex m;
    return m;
}
inline std::string& output() {
    static std::string o;
    return o;
}
// What the programs printed since the last call.
inline std::string take_output() {
    std::lock_guard<std::mutex> g(output_lock());
    std::string o;
    o.swap(output());
    return o;
}

// Boots a board from an empty device folder with the given ROM folder.
class Board : public ::testing::Environment {
  public:
    explicit Board(std::string rom) : rom_(std::move(rom)) {}
    void SetUp() override {
        char tmpl[] = "/tmp/pkd-device-XXXXXX";
        folder() = mkdtemp(tmpl);
        sim::set_device_folder(folder());
        sim::set_rom_folder(rom_);
        std::string err;
        sim::wince::boot(&err);
        ASSERT_EQ(err, "");
        sim::wince::set_output(sim::wince::default_process_id(), [](std::string_view text) {
            std::lock_guard<std::mutex> g(output_lock());
            output().append(text);
        });
    }
    void TearDown() override { std::filesystem::remove_all(folder()); }

  private:
    std::string rom_;
};

}  // namespace ce_board
