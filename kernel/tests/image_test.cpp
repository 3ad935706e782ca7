// The board image pekuiisr.dll itself, loaded into the interrupt chain by
// the simulated Windows CE (LoadIntChainHandler) on a simulated board and
// called through KernelLibIoControl, as the host driver calls it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pkfuncs.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/cpu.h"
#include "control_codes.h"
#include "golden_block.h"
#include "kernel_test.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "peku/os_call.h"
#include "sim/board_memory.h"
#include "sim/device.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/process.h"

namespace {

const bool booted = testsupport::boot_once(testsupport::BootOptions().quiet());

// The kernel as the interrupt chain holds it. The chain loads a file once
// for the whole board; a copy under another name is a second instance, as a
// fresh board would have.
struct Image {
    HANDLE handle = nullptr;
    explicit Image(const char16_t* file) { handle = testsupport::load_chain_library(file); }
    BOOL ioctl(DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* n) {
        return KernelLibIoControl(handle, code, in, in_size, out, out_size, n);
    }
    bool init(u32 version) {
        kernel_init_record r{0xA1000000, 0xA1100000, 0, 0xA0F00000, 0x10000, version};
        DWORD n = 7;
        bool ok = ioctl(IOCTL_K_INIT, &r, sizeof r, nullptr, 0, &n) == TRUE;
        EXPECT_EQ(n, 0u);
        return ok;
    }
    u32 identify_init_count() {
        u8 id[20] = {};
        DWORD n = 0;
        EXPECT_EQ(ioctl(IOCTL_K_IDENTIFY, nullptr, 0, id, 20, &n), TRUE);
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

// Reads task 0's parameter area, its header and status record through the
// OS calls that drivers use.
std::vector<u8> read_parameter_block(os_call_fn* t) {
    std::vector<u8> b(SPB_SIZE, 0xCC);
    u16 length = SPB_SIZE;
    EXPECT_EQ(t[OS_READ_PAR_BLOCK](0, 0, addr_of(&length), addr_of(b.data()), 0, 0), 0u);
    EXPECT_EQ(length, SPB_SIZE);
    return b;
}

parameter_block_addresses addresses_in(const std::vector<u8>& b, u8 carrier) {
    auto word = [&](u32 off) {
        u32 v;
        std::memcpy(&v, &b[off], 4);
        return v;
    };
    return {word(SPB_STATUS_TABLE), word(SPB_NI_RUN_LIST), word(SPB_BUFFER_TABLE),
            word(SPB_MACRO_TABLE),  word(SPB_SRQ_TABLE),   carrier};
}

void check_parameter_block_and_task0(os_call_fn* t, bool initialised) {
    std::vector<u8> b = read_parameter_block(t);
    parameter_block_addresses a = addresses_in(b, 0x55);
    std::vector<u8> want = golden_block(a);
    if (initialised) {
        for (u32 off : {64u, 72u}) std::memcpy(&want[off], "\x00\x00\x00\x81", 4);
        for (u32 off : {68u, 76u}) std::memcpy(&want[off], "\x00\x00\x10\x81", 4);
    }
    expect_same(b, want);
    for (u32 addr : {a.status_table, a.ni_run_list, a.buffer_table, a.macro_table, a.srq_table})
        EXPECT_NE(addr, 0u);

    // Header bytes 6-7 and the status record's address as drivers read them.
    u8 out[4] = {};
    ASSERT_EQ(t[OS_READ_TASK_HEADER](0, 4, addr_of(out), 0, 0, 0), 0u);
    EXPECT_EQ(out[2], '1');
    EXPECT_EQ(out[3], 'G');
    ASSERT_EQ(t[OS_READ_TASK_HEADER](0, 512, addr_of(out), 0, 0, 0), 0u);
    u32 status;
    std::memcpy(&status, out, 4);
    EXPECT_EQ(status, *ptr_at<u32>(a.status_table));
    std::string version;
    for (u32 off : {15u, 17u, 19u, 20u, 21u}) {
        u8 c = 0;
        ASSERT_EQ(t[OS_READ_PAR_UCHAR](0, off, addr_of(&c), 0, 0, 0), 0u);
        version += static_cast<char>(c);
    }
    EXPECT_EQ(version, "1G003");

    // The published macro table answers a code without a handler.
    auto* table = ptr_at<u32 (*)(const u8*, u32, u8*, u32, u32*)>(a.macro_table);
    u8 frame[2] = {0x25, 0x00};
    u8 reply[4] = {};
    u32 len = 0;
    table[0x25](frame, 2, reply, 4, &len);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(0, std::memcmp(reply, "\x25\x00\xE0\x09", 4));
}

TEST(KernelImage, LoadsAttachesAndAnswers) {
    auto board = testsupport::board_from_text(ktest::cpu_only(5));
    ASSERT_TRUE(board);
    sim::reset_board_memory();
    sim::set_unclaimed_logging(false);
    Image k(u"\\Windows\\pekuiisr.dll");
    ASSERT_NE(k.handle, nullptr) << GetLastError();
    EXPECT_EQ(Image(u"\\Windows\\pekuiisr.dll").handle, k.handle) << "one instance for the board";
    // The interrupt entry the chain calls, as exported by the image.
    std::string host = sim::wince::host_path(u"\\Windows\\pekuiisr.dll");
    void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(dl, nullptr);
    auto isr = reinterpret_cast<DWORD (*)()>(dlsym(dl, "ISRHandler"));
    ASSERT_NE(isr, nullptr);
    EXPECT_EQ(isr(), 3u);
    dlclose(dl);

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
    DWORD n = 0;
    ASSERT_EQ(k.ioctl(IOCTL_K_MACRO, frame, 2, reply, sizeof reply, &n), TRUE);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(0, std::memcmp(reply, "\x25\x00\xE0\x09", 4));
    u32 len = 0;
    EXPECT_EQ(t[OS_EXECUTE_MACRO](0x25, addr_of(frame), 2, addr_of(reply), 8, addr_of(&len)),
              0x09E0u);
    u8 type_check[2] = {MAC_TYPE_CHECK, 0x20};
    ASSERT_EQ(k.ioctl(IOCTL_K_MACRO, type_check, 2, reply, 3, &n), TRUE);
    EXPECT_EQ(n, 0u);

    check_parameter_block_and_task0(t, false);
    EXPECT_EQ(k.identify_init_count(), 0u);
    ASSERT_TRUE(k.init(0x014B0000));
    EXPECT_EQ(k.identify_init_count(), 1u);
    check_parameter_block_and_task0(t, true);
    EXPECT_NE(board::reg_read32(board::HOOK_IRQ), 0u);
    EXPECT_EQ(board::reg_read32(board::HOOK_FIQ), 0u);
    // A second init changes nothing.
    ASSERT_TRUE(k.init(0x02000000));
    EXPECT_EQ(board::reg_read32(board::HOOK_FIQ), 0u);
    EXPECT_EQ(k.identify_init_count(), 1u);

    check_every_control_code(ioctl_of(KernelLibIoControl, k.handle));

    // Nothing pending: count 0 and the word untouched.
    u32 cause = 0xCCCCCCCC;
    ASSERT_EQ(k.ioctl(IOCTL_K_POLL_STATUS, nullptr, 0, &cause, 4, &n), TRUE);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(cause, 0xCCCCCCCCu);
}

TEST(KernelImage, NewerImageGetsTheFiqHook) {
    auto board = testsupport::board_from_text(ktest::cpu_only(5));
    ASSERT_TRUE(board);
    sim::reset_board_memory();
    ASSERT_TRUE(CopyFileW(u"\\Windows\\pekuiisr.dll", u"\\Windows\\pekuiisr_fiq.dll", FALSE));
    Image k(u"\\Windows\\pekuiisr_fiq.dll");
    ASSERT_NE(k.handle, nullptr) << GetLastError();
    ASSERT_TRUE(k.init(0x014B0001));
    EXPECT_NE(board::reg_read32(board::HOOK_FIQ), 0u);
    EXPECT_EQ((board::reg_read32(board::HOOK_FIQ_GPIO) >> 21) & 1, 1u);
    // The booted image calls the hooks on every tick: they go before the
    // library that holds them is unloaded.
    const u32 s = board::cpu_interrupts_off();
    board::reg_write32(board::HOOK_IRQ, 0);
    board::reg_write32(board::HOOK_FIQ, 0);
    board::cpu_interrupts_restore(s);
    EXPECT_TRUE(FreeIntChainHandler(k.handle));
    DeleteFileW(u"\\Windows\\pekuiisr_fiq.dll");
}
