// The default device folder's launch list starts peku_start, which brings
// the host driver and the kernel up during the boot.
#include <pkfuncs.h>
#include <windows.h>

#include <filesystem>

#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "sim/wince.h"
#include "testsupport/folders.h"

#include <gtest/gtest.h>

namespace {

TEST(DefaultDevice, BootStartsTheKernelThroughPekuStart) {
    const testsupport::DeviceFolder folder("pkd-default");
    std::filesystem::copy_file(std::string(PEKU_SOURCE_DIR) + "/device/registry.reg",
                               folder.path() + "/registry.reg");
    std::string output;
    sim::wince::set_output(sim::wince::default_process_id(),
                           [&](std::string_view t) { output.append(t); });
    std::string err;
    // peku_start, then the macro server, which waits for peku_start to end.
    EXPECT_EQ(sim::wince::boot(&err), 2);
    EXPECT_EQ(err, "");

    HANDLE pkd = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 5000 && pkd == INVALID_HANDLE_VALUE; ++i) {
        pkd = CreateFileW(PKD_DEVICE_NAME, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
        if (pkd == INVALID_HANDLE_VALUE) Sleep(1);
    }
    ASSERT_NE(pkd, INVALID_HANDLE_VALUE);
    u32 kernel = 0;
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(pkd, &kernel, 4, &got, nullptr));
    CloseHandle(pkd);
    kernel_identity_record id{};
    ASSERT_TRUE(KernelLibIoControl(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kernel)),
                                   IOCTL_K_IDENTIFY, nullptr, 0, &id, sizeof id, &got));
    EXPECT_EQ(id.init_count, 1u);
}

}  // namespace
