// The library attached to the test's own process for each test, on the
// board the test program boots (testsupport::BootedBoard); and, for the
// tests that run the real kernel, a booted board with PKD1: running and an
// application process that loads kobwce.dll.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "kobwce.h"
#include "library.h"
#include "peku/hostdrv.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/process.h"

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

// Writes a file of the device's file system through the device's C run
// time.
inline void write_device_file(const char* path, const std::string& text) {
    std::FILE* f = std::fopen(path, "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// A board booted from a configuration text whose host driver has started
// the kernel (PKD1: registered).
class KernelBoard : public testsupport::BootedBoard {
  public:
    explicit KernelBoard(std::string config)
        : BootedBoard(testsupport::BootOptions().with_config(std::move(config)).quiet()) {}
    void SetUp() override {
        BootedBoard::SetUp();
        ASSERT_NE(RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0), nullptr);
    }
};

// An application process with its own instance of kobwce.dll. The
// constructor leaves the calling thread in the process.
struct App {
    u32 pid = 0;
    HMODULE dll = nullptr;

    explicit App(const char16_t* name) {
        pid = sim::wince::create_process(name);
        sim::wince::enter_process(pid);
        dll = LoadLibraryW(u"kobwce.dll");
        EXPECT_NE(dll, nullptr) << GetLastError();
    }
    ~App() {
        {
            testsupport::InProcess in(pid);
            FreeLibrary(dll);
        }
        sim::wince::end_process(pid, 0);
    }
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    template <class F>
    F get(const char16_t* name) {
        auto f = reinterpret_cast<F>(GetProcAddressW(dll, name));
        EXPECT_NE(f, nullptr);
        return f;
    }
};

}  // namespace lib_test

// An export of the application's instance: KOB(app, kob_led_on)(h).
#define KOB(app, name) ((app).get<decltype(&name)>(u"" #name))
