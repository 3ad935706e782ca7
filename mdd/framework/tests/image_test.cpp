// The built test drivers in the interrupt chain beside the built kernel, on
// a board with two test modules: two driver files loaded together keep
// separate framework state, and the loaders' road through the real kernel
// registers the driver for two slots; its channels are opened by the
// task-function macro and used by the channel macros and the driver's own
// channel codes, the module interrupt reaches method_isr through the
// kernel's dispatch, and the driver's start line reaches the console ring.
#include <gtest/gtest.h>
#include <pkfuncs.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "peku/error_code.h"
#include "peku/kernel.h"
#include "peku/mdd.h"
#include "peku/os_call.h"
#include "peku/task.h"
#include "sim/board_memory.h"
#include "sim/device.h"
#include "sim/device_folder.h"
#include "sim/interrupts.h"
#include "sim/test_module.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"
#include "testsupport/rack.h"
#include "testsupport/process.h"

namespace {

const std::string kBoard = testsupport::rack_text({
    {.slot = 2, .type = 0x0F01, .window_base = 0x0900, .window_size = 32},
    {.slot = 3, .type = 0x0F02, .window_base = 0x0A00, .window_size = 32},
});

testsupport::BootedBoard* const g_board =
    testsupport::boot_once(testsupport::BootOptions().quiet().with_config(kBoard));

using namespace testsupport;

// One macro frame through the chain's kernel; the reply bytes.
std::vector<u8> macro(const std::vector<u8>& frame) {
    return testsupport::macro(chain_kernel(), frame);
}

}  // namespace

TEST(DriverFiles, TwoFilesKeepSeparateFrameworkState) {
    ASSERT_NE(chain_kernel(), nullptr);
    HANDLE a = testsupport::load_chain_library(u"\\Windows\\mddtmd_peku.dll");
    HANDLE b = testsupport::load_chain_library(u"\\Windows\\mddtmd2014_peku.dll");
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

namespace {

u32 open_channel(u16 task, const std::vector<u8>& record) {
    u16 status = 0xFFFF;
    const u32 h = testsupport::open_channel(chain_kernel(), task, record, &status);
    EXPECT_EQ(status, 0);
    return h;
}

std::vector<u8> record(u16 kind, u16 first, u32 size) {
    std::vector<u8> r;
    put16(r, kind);
    put16(r, first);
    put16(r, 0);
    r.resize(size, 0);
    return r;
}

u16 driver_access(HANDLE driver, DWORD code, u32 handle, u16 type, void* data, u16* length) {
    channel_access_request q{handle, type, static_cast<u16>(length ? *length : 0), addr_of(data)};
    u16 status = 0xFFFF;
    DWORD n = 0;
    EXPECT_TRUE(KernelLibIoControl(driver, code, &q, sizeof q, &status, 2, &n));
    if (length) *length = q.length;
    return status;
}

std::atomic<u32> g_events{0}, g_event_user{0};
void on_event(u32 user, u32, u32 length, void* data) {
    g_event_user = user;
    if (length == 2) g_events += get16(static_cast<u8*>(data));
}

}  // namespace

TEST(EndToEnd, TheLoadersRoadAndTheChannelsThroughTheKernel) {
    ASSERT_NE(chain_kernel(), nullptr);
    HANDLE driver = testsupport::load_chain_library(u"\\Windows\\mddtmd_peku.dll");
    ASSERT_NE(driver, nullptr);
    DWORD n = 0;
    // The supported revisions, then steps 7 to 10 for two slots.
    u8 rev[8] = {};
    u32 index = 0;
    ASSERT_TRUE(KernelLibIoControl(driver, IOCTL_MDD_GET_REVISION, &index, 4, rev, 8, &n));
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(get16(rev + 2), 0xA012);
    EXPECT_EQ(get16(rev + 6), 'A');
    const u16 slots[2] = {0x22, 0x33};
    u32 objects[2] = {};
    for (int i = 0; i < 2; ++i) {
        driver_task t;
        ASSERT_NO_FATAL_FAILURE(describe_task(driver, slots[i], &t));
        EXPECT_TRUE(ptr_at<u8>(t.descriptor)[13] & 0x80);
        objects[i] = get32(ptr_at<u8>(t.descriptor) + 32) - 40;
        ASSERT_NO_FATAL_FAILURE(register_and_start(chain_kernel(), t, 0xA012, slots[i]));
    }
    EXPECT_NE(objects[0], objects[1]);  // one load, two tasks, two objects

    // A DT_USHORT channel on each slot's DATA register.
    const u32 c22 = open_channel(0x222, record(1, 0, 6));
    const u32 c33 = open_channel(0x233, record(1, 0, 6));
    ASSERT_NE(c22, 0u);
    ASSERT_NE(c33, 0u);
    EXPECT_EQ(get32(ptr_at<u8>(c22) + 60), objects[0]);
    EXPECT_EQ(get32(ptr_at<u8>(c33) + 60), objects[1]);
    std::vector<u8> w = {0x7A, 0x06};
    put32(w, c22);
    put16(w, 0x4242);
    EXPECT_EQ(error_of(macro(w)), 0);
    std::vector<u8> rd = {0x79, 0x24};
    put32(rd, c22);
    std::vector<u8> r = macro(rd);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(get16(&r[2]), 0x4242);
    auto* m22 = static_cast<sim::TestModule*>(g_board->board()->module(2, 0));
    auto* m33 = static_cast<sim::TestModule*>(g_board->board()->module(3, 0));
    EXPECT_EQ(m22->io_read(0, 2), 0x4242u);
    EXPECT_EQ(m33->io_read(0, 2), 0u);
    // The same channel through the driver's own codes on its handle.
    u16 v = 0x1717;
    EXPECT_EQ(driver_access(driver, IOCTL_MDD_WRITE, c33, DT_USHORT, &v, nullptr), 0);
    EXPECT_EQ(m33->io_read(0, 2), 0x1717u);
    u16 back = 0;
    EXPECT_EQ(driver_access(driver, IOCTL_MDD_READ, c33, DT_USHORT, &back, nullptr), 0);
    EXPECT_EQ(back, 0x1717);
    // Channel control by macro: the type query, then a setting read back.
    std::vector<u8> q = {0x78, 0x46};
    put32(q, c22);
    put16(q, CHC_GET_TYPE);
    r = macro(q);
    ASSERT_EQ(r.size(), 6u);
    EXPECT_EQ(get32(&r[2]), DT_USHORT);
    std::vector<u8> set = {0x78, 0x0A};
    put32(set, c22);
    put16(set, 0x60);
    put32(set, 0xCAFE);
    EXPECT_EQ(error_of(macro(set)), 0);
    channel_command_request cq{c22, 0x41, 4, 0};
    u32 setting = 0;
    cq.data = addr_of(&setting);
    u16 status = 0xFFFF;
    ASSERT_TRUE(
        KernelLibIoControl(driver, IOCTL_MDD_CHANNEL_COMMAND, &cq, sizeof cq, &status, 2, &n));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(setting, 0xCAFEu);

    // A DT_BLOCK channel on the word memory: block write and read by macro.
    const u32 b22 = open_channel(0x222, record(2, 8, 6));
    ASSERT_NE(b22, 0u);
    std::vector<u8> wb = {0x7C, 0x2E};
    put16(wb, 6 + 4);
    put32(wb, b22);
    put32(wb, 0x44332211);
    r = macro(wb);
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(get16(&r[2]), 0);  // the handler took all four: none left over
    std::vector<u8> rb = {0x7B, 0xE6};
    put16(rb, 4);
    put32(rb, b22);
    r = macro(rb);
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(get32(&r[4]), 0x44332211u);
    // A handle of no open channel: refused by the kernel and by the driver.
    std::vector<u8> bad = {0x79, 0x24};
    put32(bad, c22 + 4);
    EXPECT_EQ(error_of(macro(bad)), ERR_HANDLE_INVALID);
    EXPECT_EQ(driver_access(driver, IOCTL_MDD_READ, c22 + 4, DT_USHORT, &back, nullptr),
              ERR_HANDLE_INVALID);

    // The event channel: the module interrupt reaches method_isr through
    // the kernel's dispatch, which notifies the channel's callback.
    std::vector<u8> ev = record(3, 0, 26);
    ev[6] = 0x77;  // user value
    const u32 cb = addr_of(reinterpret_cast<void*>(on_event));
    for (int k = 0; k < 4; ++k) ev[18 + k] = static_cast<u8>(cb >> (8 * k));
    const u32 e22 = open_channel(0x222, ev);
    ASSERT_NE(e22, 0u);
    m22->raise();
    for (int i = 0; i < 200 && !g_events; ++i) {
        sim::deliver_interrupts();
        Sleep(1);
    }
    EXPECT_EQ(g_events.load(), 1u);
    EXPECT_EQ(g_event_user.load(), 0x77u);

    // The start lines of both slots reached the console ring.
    std::string text(8192, 0);
    u32 count = 0;
    ASSERT_TRUE(
        KernelLibIoControl(chain_kernel(), IOCTL_K_READ_DEBUG, text.data(), 8191, &count, 4, &n));
    text.resize(count);
    EXPECT_NE(text.find("TMD 1.A.003 slot 22 port 0900"), std::string::npos) << text;
    EXPECT_NE(text.find("TMD 1.A.003 slot 33 port 0a00"), std::string::npos) << text;

    // Closing by macro: the node is released, the handle refused after.
    std::vector<u8> close = {0x78, 0x06};
    put32(close, c22);
    put16(close, CHC_CLOSE);
    EXPECT_EQ(error_of(macro(close)), 0);
    EXPECT_EQ(error_of(macro(rd)), ERR_HANDLE_INVALID);
}
