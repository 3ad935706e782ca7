// A throwaway device folder for the tests of the simulated Windows CE: made
// once per test program, booted, and removed at the end.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/device_folder.h"
#include "sim/wince.h"

namespace wince_test {

inline std::string& folder() {
    static std::string f;
    return f;
}

class DeviceFolder : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/ce-device-XXXXXX";
        folder() = mkdtemp(tmpl);
        sim::set_device_folder(folder());
        sim::set_rom_folder(PEKU_ROM_DIR);
        std::string err;
        sim::wince::boot(&err);
        ASSERT_EQ(err, "");
    }
    void TearDown() override { std::filesystem::remove_all(folder()); }
};

inline const bool registered = (::testing::AddGlobalTestEnvironment(new DeviceFolder), true);

}  // namespace wince_test
