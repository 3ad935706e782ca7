// The built test drivers in the interrupt chain beside the built kernel:
// two driver files loaded together keep separate framework state, and the
// loaders' road through the real kernel reaches the driver's entries.
#include <gtest/gtest.h>
#include <pkfuncs.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "peku/kernel.h"
#include "peku/mdd.h"
#include "peku/os_call.h"
#include "peku/task.h"
#include "sim/board_memory.h"
#include "sim/device.h"
#include "sim/device_folder.h"
#include "sim/wince.h"
#include "testsupport/board.h"

namespace {

const bool booted = testsupport::boot_once(testsupport::BootOptions().quiet());

u32 get32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (u32{p[3]} << 24); }

HANDLE kernel() {
    static HANDLE k = [] {
        HANDLE h = LoadIntChainHandler(u"\\Windows\\pekuiisr.dll", u"ISRHandler", 0);
        kernel_init_record init{0xA0100000, 0xA0200000, 0, 0xA00F0000, 0x8000, 0x01400000};
        DWORD n = 0;
        EXPECT_TRUE(KernelLibIoControl(h, IOCTL_K_INIT, &init, sizeof init, nullptr, 0, &n));
        return h;
    }();
    return k;
}

u32 ask(HANDLE driver, DWORD code, const void* in, DWORD in_size) {
    u32 out = 0;
    DWORD n = 0;
    EXPECT_TRUE(KernelLibIoControl(driver, code, const_cast<void*>(in), in_size, &out, 4, &n));
    return out;
}

}  // namespace

TEST(DriverFiles, TwoFilesKeepSeparateFrameworkState) {
    ASSERT_NE(kernel(), nullptr);
    HANDLE a = LoadIntChainHandler(u"\\Windows\\mddtmd_peku.dll", u"ISRHandler", 0);
    HANDLE b = LoadIntChainHandler(u"\\Windows\\mddtmd2014_peku.dll", u"ISRHandler", 0);
    ASSERT_NE(a, nullptr) << GetLastError();
    ASSERT_NE(b, nullptr) << GetLastError();
    ASSERT_NE(a, b);
    DWORD n = 0;
    EXPECT_TRUE(KernelLibIoControl(a, IOCTL_MDD_INIT, nullptr, 0, nullptr, 0, &n));
    EXPECT_TRUE(KernelLibIoControl(b, IOCTL_MDD_INIT, nullptr, 0, nullptr, 0, &n));
    const u16 task = 0x0222;
    const u32 da = ask(a, IOCTL_MDD_GET_DESCRIPTOR, &task, 2);
    const u32 db = ask(b, IOCTL_MDD_GET_DESCRIPTOR, &task, 2);
    ASSERT_NE(da, 0u);
    ASSERT_NE(db, 0u);
    EXPECT_NE(da, db);
    // Each descriptor points at its own driver's object for the slot.
    EXPECT_NE(get32(ptr_at<u8>(da) + 32), get32(ptr_at<u8>(db) + 32));
    EXPECT_NE(ask(a, IOCTL_MDD_GET_INIT, nullptr, 0), ask(b, IOCTL_MDD_GET_INIT, nullptr, 0));
    // Only the three exports are visible.
    EXPECT_EQ(GetProcAddressW(static_cast<HMODULE>(a), u"mdd_chan_command"), nullptr);
}
