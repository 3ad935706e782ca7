// The board image pekuiisr.dll itself, loaded as the interrupt chain loads
// it: its exports, its attach on a simulated board, and its control codes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "board/access.h"
#include "board/addrmap.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "peku/os_call.h"
#include "sim/board_memory.h"
#include "sim/device.h"

namespace {

using dll_main_fn = int (*)(void*, u32, void*);
using io_control_fn = int (*)(u32, u32, void*, u32, void*, u32, u32*);
using isr_fn = u32 (*)();

// One loaded instance of the image. A copy under another name is a second,
// independent instance, as a fresh board would have.
struct Image {
    void* handle = nullptr;
    dll_main_fn dll_main = nullptr;
    io_control_fn io_control = nullptr;
    isr_fn isr = nullptr;

    explicit Image(const std::string& copy_name = "") {
        std::string path = std::string(PEKU_ROM_DIR) + "/pekuiisr.dll";
        if (!copy_name.empty()) {
            std::string copy = std::string(PEKU_BINARY_DIR) + "/" + copy_name;
            std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
            path = copy;
        }
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        dll_main = reinterpret_cast<dll_main_fn>(dlsym(handle, "DllMain"));
        io_control = reinterpret_cast<io_control_fn>(dlsym(handle, "IOControl"));
        isr = reinterpret_cast<isr_fn>(dlsym(handle, "ISRHandler"));
    }
    bool attach() { return dll_main && dll_main(handle, 1, nullptr) == 1; }
    int ioctl(u32 code, void* in, u32 in_size, void* out, u32 out_size, u32* n) {
        return io_control(0, code, in, in_size, out, out_size, n);
    }
    bool init(u32 version) {
        kernel_init_record r{0xA1000000, 0xA1100000, 0, 0xA0F00000, 0x10000, version};
        u32 n = 0;
        return ioctl(IOCTL_K_INIT, &r, sizeof r, nullptr, 0, &n) == 1;
    }
    u32 identify_init_count() {
        u8 id[20] = {};
        u32 n = 0;
        EXPECT_EQ(ioctl(IOCTL_K_IDENTIFY, nullptr, 0, id, 20, &n), 1);
        EXPECT_EQ(n, 20u);
        u32 version;
        std::memcpy(&version, id + 8, 4);
        EXPECT_EQ(version, 0x01470003u);
        u32 count;
        std::memcpy(&count, id, 4);
        return count;
    }
};

}  // namespace

TEST(KernelImage, LoadsAttachesAndAnswers) {
    sim::reset_board_memory();
    sim::set_unclaimed_logging(false);
    Image k;
    ASSERT_NE(k.handle, nullptr) << dlerror();
    ASSERT_NE(k.io_control, nullptr);
    ASSERT_NE(k.isr, nullptr);
    ASSERT_TRUE(k.attach());
    EXPECT_EQ(k.isr(), 3u);

    // The table is published at attach, before init: 150 slots, the unused
    // ones answering 0x0FE0, the reserved ones their codes.
    os_call_fn* t = os_call_table();
    ASSERT_NE(t, nullptr);
    for (u32 s : {7u, 8u, 20u, 57u, 100u, 133u}) EXPECT_EQ(t[s](0, 0, 0, 0, 0, 0), 0x0FE0u) << s;
    for (u32 s : {120u, 121u, 124u, 125u}) EXPECT_EQ(t[s](0, 0, 0, 0, 0, 0), 0x15E0u) << s;
    EXPECT_EQ(t[36](0, 0, 0, 0, 0, 0), 0x18E0u);

    // Macros on both roads.
    u8 frame[2] = {0x25, 0x00};
    u8 reply[8] = {};
    u32 n = 0;
    ASSERT_EQ(k.ioctl(IOCTL_K_MACRO, frame, 2, reply, sizeof reply, &n), 1);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(0, std::memcmp(reply, "\x25\x00\xE0\x09", 4));
    u32 len = 0;
    EXPECT_EQ(t[OS_EXECUTE_MACRO](0x25, addr_of(frame), 2, addr_of(reply), 8, addr_of(&len)), 0x09E0u);
    u8 type_check[2] = {MAC_TYPE_CHECK, 0x20};
    ASSERT_EQ(k.ioctl(IOCTL_K_MACRO, type_check, 2, reply, 3, &n), 1);
    EXPECT_EQ(n, 0u);

    EXPECT_EQ(k.identify_init_count(), 0u);
    ASSERT_TRUE(k.init(0x014B0000));
    EXPECT_EQ(k.identify_init_count(), 1u);
    EXPECT_NE(board::reg_read32(board::HOOK_IRQ), 0u);
    EXPECT_EQ(board::reg_read32(board::HOOK_FIQ), 0u);
    // A second init changes nothing.
    ASSERT_TRUE(k.init(0x02000000));
    EXPECT_EQ(board::reg_read32(board::HOOK_FIQ), 0u);
    EXPECT_EQ(k.identify_init_count(), 1u);

    // Nothing pending: count 0 and the word untouched.
    u32 cause = 0xCCCCCCCC;
    ASSERT_EQ(k.ioctl(IOCTL_K_POLL_STATUS, nullptr, 0, &cause, 4, &n), 1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(cause, 0xCCCCCCCCu);
}

TEST(KernelImage, NewerImageGetsTheFiqHook) {
    sim::reset_board_memory();
    Image k("pekuiisr_fiq_test.dll");
    ASSERT_NE(k.handle, nullptr) << dlerror();
    ASSERT_TRUE(k.attach());
    ASSERT_TRUE(k.init(0x014B0001));
    EXPECT_NE(board::reg_read32(board::HOOK_FIQ), 0u);
    EXPECT_EQ((board::reg_read32(board::HOOK_FIQ_GPIO) >> 21) & 1, 1u);
}
