// The framework's test fixture: a board with test modules, the real kernel
// attached and initialised, and the test driver's framework (linked into
// the test program in the build under test) registered with the kernel for
// its slots as the loaders register it. What the builds do differently is
// one row per build of the expectation table below.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board/access.h"
#include "board/dma.h"
#include "board/intc.h"
#include "board/ost.h"
#include "internal.h"
#include "peku/kernel.h"
#include "peku/os_call.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "sim/periph.h"
#include "sim/test_module.h"
#include "task_fixture.h"
#include "testsupport/board.h"
#include "testsupport/rack.h"
#include "tmd_object.h"

namespace mtest {

// ---- what each build does -------------------------------------------------------------

struct build_expectations {
    const char* name;
    bool start_returns_flag;       // SVC_START answers the started flag (else 0)
    bool reset_clears_started;     // SVC_RESET clears the flag before method_start
    bool device_status_by_method;  // SVC_DEVICE_STATUS runs method_query_value
    bool old_dispatcher;           // the 2013 channel dispatcher
    bool reads_kernel_version;     // the init reads the kernel's version
    bool dma_always_kernel;        // DMA channels always from slot 144
    bool old_scale;                // mdd_scale_make_old
    u32 class_size;
};

#if MDD_BUILD == 2013
constexpr build_expectations BUILD = {"2013", false, false, true, true, false, true, true, 132};
#elif MDD_BUILD == 2014 && MDD_HYBRID
constexpr build_expectations BUILD = {"2014H", false, true, false, false, false, true, false, 132};
#elif MDD_BUILD == 2014
constexpr build_expectations BUILD = {"2014", false, true, false, false, true, false, false, 128};
#else
constexpr build_expectations BUILD = {"2015", true, true, false, false, true, false, false, 128};
#endif
static_assert(sizeof(class_descriptor) == BUILD.class_size);

// ---- the board ----------------------------------------------------------------------------

// Test modules at slots 2 and 3 (slot addresses 0x22 and 0x33) with fixed
// windows and EEPROMs, and one at slot 4 (0x44) whose relocatable window
// the tests disable to have its start refused.
inline const std::string kBoard = testsupport::rack_text({
    {.slot = 2, .type = 0x0F01, .window_base = 0x0900, .window_size = 32, .eeprom_size = 8192},
    {.slot = 3, .type = 0x0F02, .window_base = 0x0A00, .window_size = 32, .eeprom_size = 8192},
    {.slot = 4, .type = 0x0F03, .eeprom_size = 8192},
});

constexpr u16 SLOT_A = 0x22, SLOT_B = 0x33, SLOT_REFUSED = 0x44;
constexpr u16 task_of(u16 slot) { return static_cast<u16>(0x200 + slot); }
constexpr u32 TMD_KEY = 0xA012;

inline u32 os(u32 slot, u32 a = 0, u32 b = 0, u32 c = 0, u32 d = 0, u32 e = 0, u32 f = 0) {
    return os_call_table()[slot](a, b, c, d, e, f) & 0xFFFF;
}

// The reply of one service entry called through the kernel.
struct entry_result {
    u32 status;
    u16 out_length;
    std::vector<u8> out;
};

// The fixture of every driver test that links a framework build and the
// driver's module code: the board (the test modules above unless a derived
// fixture names its own), the kernel, and the loaders' road for a slot.
struct Framework : ::testing::Test {
    std::unique_ptr<sim::Board> board;
    std::string board_text = kBoard;  // set before SetUp
    u16 driver_key = TMD_KEY;

    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        sim::reset_peripherals();
        board = testsupport::board_from_text(board_text);
        ASSERT_TRUE(board);
        ktest::load_kernel();
        kernel_init_record r{ktest::RAM_START, ktest::RAM_END, 0, 0xA00F0000, 0x8000, 0x01400000};
        ASSERT_EQ(IOControl(0, IOCTL_K_INIT, &r, sizeof r, nullptr, 0, nullptr), 1);
        // A fresh load of the driver: its framework state starts from zero.
        g_mdd = mdd_state{};
#if MDD_OLD_HELPERS
        *mdd_hw() = {};
        mdd_init_hw_bases();
#endif
    }
    void TearDown() override { board.reset(); }

    sim::TestModule* module(u16 slot) {
        return static_cast<sim::TestModule*>(board->module(slot, 0));
    }

    // The loaders' road for one slot: init, descriptor, registration, the
    // parameter words 28 and 30 and the start (procedure 1).
    static u32 ioctl(u32 code, void* in, u32 in_size, void* out, u32 out_size, u32* n = nullptr) {
        u32 local = 0;
        return mdd_io_control(code, in, in_size, out, out_size, n ? n : &local);
    }
    static u32 descriptor(u16 task) {
        u32 d = 0;
        EXPECT_TRUE(ioctl(IOCTL_MDD_GET_DESCRIPTOR, &task, 2, &d, 4));
        return d;
    }
    void install(u16 slot, bool start = true) {
        u32 init = 0;
        ASSERT_TRUE(ioctl(IOCTL_MDD_GET_INIT, nullptr, 0, &init, 4));
        ASSERT_TRUE(ioctl(IOCTL_MDD_INIT, nullptr, 0, nullptr, 0));
        const u32 d = descriptor(task_of(slot));
        ASSERT_NE(d, 0u);
        ASSERT_NE(d, MDD_NO_DESCRIPTOR);
        task_registration_record r{init, d, driver_key, 0, task_of(slot), 0, 0, 0, 0x0600, 0, 0};
        task_registration_reply reply{};
        ASSERT_EQ(os(OS_INSTALL_TASK, addr_of(&r), addr_of(&reply)), 0u);
        ASSERT_EQ(os(OS_WRITE_PAR_USHORT, task_of(slot), 28, slot), 0u);
        ASSERT_EQ(os(OS_WRITE_PAR_USHORT, task_of(slot), 30, 1), 0u);
        if (start) {
            ASSERT_EQ(os(OS_CALL_TASK_PROC, task_of(slot), SVC_START), 0u);
        }
    }
    static tmd_object* object(u16 slot) { return static_cast<tmd_object*>(mdd_get_instance(slot)); }

    // A service entry through os_call_task_func, as the kernel's macro
    // handler calls it.
    static entry_result entry(u16 slot, u32 index, const void* in, u16 in_length,
                              u16 out_capacity) {
        entry_result r{};
        r.out.assign(out_capacity + 16u, 0xCC);
        u16 in_len = in_length, out_len = out_capacity;
        std::vector<u8> in_copy(static_cast<const u8*>(in), static_cast<const u8*>(in) + in_length);
        in_copy.resize(in_length + 4u);
        r.status = os(OS_CALL_TASK_FUNC, task_of(slot), index, addr_of(&in_len),
                      addr_of(in_copy.data()), addr_of(&out_len), addr_of(r.out.data()));
        r.out_length = out_len;
        return r;
    }
    // Opens a channel of the test driver; its handle, or 0 with *status.
    static u32 open(u16 slot, std::vector<u8> record, u32* status = nullptr) {
        const entry_result r =
            entry(slot, SVC_OPEN_CHANNEL, record.data(), static_cast<u16>(record.size()), 4);
        if (status) *status = r.status;
        return r.status == 0 ? mdd_get32(r.out.data()) : 0;
    }
    // An open that must succeed (its handle) and one that must fail (its
    // status).
    static u32 open_ok(u16 slot, const std::vector<u8>& record) {
        u32 st = 0;
        const u32 h = open(slot, record, &st);
        EXPECT_EQ(st, 0u);
        return h;
    }
    static u16 open_status(u16 slot, const std::vector<u8>& record) {
        u32 st = 0;
        EXPECT_EQ(open(slot, record, &st), 0u);
        return static_cast<u16>(st);
    }
    static std::vector<u8> rec(u16 kind, u16 first, u16 last, u32 size = 6) {
        std::vector<u8> r(size, 0);
        mdd_put16(&r[0], kind);
        mdd_put16(&r[2], first);
        mdd_put16(&r[4], last);
        return r;
    }
    // IOCTL_MDD_CHANNEL_COMMAND: the status; *length written back as the
    // dispatcher leaves it.
    static u16 command(u32 handle, u16 code, u16* length, void* data) {
        channel_command_request q{handle, code, *length, addr_of(data)};
        u16 status = 0xFFFF;
        EXPECT_TRUE(ioctl(IOCTL_MDD_CHANNEL_COMMAND, &q, sizeof q, &status, 2));
        *length = q.length;
        return status;
    }
    static u16 value_command(u32 handle, u16 code, u32 value) {
        channel_command_request q{handle, code, 0, value};
        u16 status = 0xFFFF;
        EXPECT_TRUE(ioctl(IOCTL_MDD_CHANNEL_COMMAND, &q, sizeof q, &status, 2));
        return status;
    }
    static u16 close(u32 handle) { return value_command(handle, CHC_CLOSE, 0); }
    static u16 access(u32 code, u32 handle, u16 type, void* data, u16* length = nullptr) {
        channel_access_request q{handle, type, static_cast<u16>(length ? *length : 0),
                                 addr_of(data)};
        u16 status = 0xFFFF;
        EXPECT_TRUE(ioctl(code, &q, sizeof q, &status, 2));
        if (length) *length = q.length;
        return status;
    }
    // A channel's byte and word reads and writes, and 4-byte control
    // values in and out.
    static u16 read_u8(u32 h, u8* v) { return access(IOCTL_MDD_READ, h, DT_UCHAR, v); }
    static u16 read_u16(u32 h, u16* v) {
        u8 b[2] = {};
        const u16 st = access(IOCTL_MDD_READ, h, DT_USHORT, b);
        *v = mdd_get16(b);
        return st;
    }
    static u16 write_u8(u32 h, u8 v) { return access(IOCTL_MDD_WRITE, h, DT_UCHAR, &v); }
    static u16 write_u16(u32 h, u16 v) {
        u8 b[2];
        mdd_put16(b, v);
        return access(IOCTL_MDD_WRITE, h, DT_USHORT, b);
    }
    static u16 query32(u32 h, u16 code, u32* out) {
        u8 b[4] = {};
        u16 l = 4;
        const u16 st = command(h, code, &l, b);
        *out = mdd_get32(b);
        return st;
    }
    static u16 set32(u32 h, u16 code, u32 v) {
        u8 b[4];
        mdd_put32(b, v);
        u16 l = 4;
        return command(h, code, &l, b);
    }
};

}  // namespace mtest
