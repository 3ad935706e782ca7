// The library's core in the test's own process: the attach, the pending
// error and the handle check, connections without a kernel (no PKD1: is
// registered here), the board list, and the macro transport against a
// scripted kernel.
#include <gtest/gtest.h>
#include <pkfuncs.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "board/addrmap.h"
#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/process.h"

namespace {

// Tests attach the library in this process and call its exports directly, reading the board and
// connection records behind them. Board 0 comes from the attach, and connecting hangs shared,
// counted records on it. One pending error is kept between calls, so a stored failure changes
// later answers until it is cleared, and the tests clear it between steps. The Transport tests put
// a scripted kernel's handle into board 0 and call op_send_macro directly, with requests that
// carry their own reply.
const bool booted = testsupport::boot_once(testsupport::BootOptions().quiet());

using Library = lib_test::Library;

TEST_F(Library, AttachBuildsBoardZeroWithItsWindowsAndOperations) {
    board_record* b = lib_find_board(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(lib_state().driver_open, 1);
    EXPECT_EQ(b->magic, LIB_MAGIC);
    EXPECT_EQ(b->process_id, GetCurrentProcessId());
    EXPECT_EQ(b->timeout, 10);
    for (u32 w : b->window) EXPECT_NE(w, 0u);
    // The timer counter is read through the board's mapped windows: its address is the fourth
    // window plus 16 bytes, so it is usable once that window is mapped.
    EXPECT_EQ(lib_state().os_timer_counter, b->window[3] + 16);
    EXPECT_EQ(b->ops.send_macro, op_send_macro);
    EXPECT_EQ(b->ops.send_srq, nullptr);
    EXPECT_EQ(b->ops.spare_c, nullptr);
    // The attach leaves the kernel handle at 0. Connecting is what settles it, to LIB_NO_KERNEL
    // when no kernel is found.
    EXPECT_EQ(b->kernel_handle, 0u);
    EXPECT_EQ(lib_get_pending_error(), 0);
    EXPECT_EQ(kob_init_lib(), 0u);
    EXPECT_EQ(lib_state().initialised, 1);
}

TEST_F(Library, AFailedWindowLeavesTheDriverClosedAndEveryBoardCallAnswers0708) {
    // The fixture has already attached with all windows mapped, so the test detaches first, arms
    // the mapping failure and attaches again. Armed later, the failure would not meet the mapping.
    lib_process_detach();
    // Window 5, the clock configuration register.
    sim::wince::fail_mapping(board::physical_to_kernel(0x41300000, 4));
    // The attach itself still succeeds. A window that can't be mapped shows in driver_open and in
    // the answers of the calls below, not as a failed load.
    ASSERT_TRUE(lib_process_attach());
    EXPECT_EQ(lib_state().driver_open, 0);
    connection_record* h = nullptr;
    EXPECT_EQ(kob_init_lib(), ERR_DRIVER_NOT_OPEN);
    EXPECT_EQ(kob_connect_cpu(0, LIB_OWN_SLOT, 0, nullptr, &h), ERR_DRIVER_NOT_OPEN);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(kob_exit_lib(), ERR_DRIVER_NOT_OPEN);
    EXPECT_EQ(kob_board_reacting(0), ERR_DRIVER_NOT_OPEN);
    // ERR_DRIVER_NOT_OPEN is returned but not stored, so none of the calls above left the thread
    // blocked.
    EXPECT_EQ(lib_get_pending_error(), 0);
}

TEST_F(Library, WithoutPkd1AConnectionIsLocalAndSharedByItsSlot) {
    u8 version[16];
    // The 0xAA fill tells bytes the library wrote as zero from bytes it left alone.
    std::memset(version, 0xAA, sizeof version);
    connection_record* a = nullptr;
    ASSERT_EQ(kob_connect_cpu(0, LIB_OWN_SLOT, 0, version, &a), 0u);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->link_kind, LINK_LOCAL);
    EXPECT_EQ(a->cpu_module_type, CPU_MODULE_TYPE);
    EXPECT_EQ(a->send_block_limit, 256u);
    EXPECT_EQ(lib_find_board(0)->kernel_handle, LIB_NO_KERNEL);
    EXPECT_EQ(version[0], 5);
    EXPECT_EQ(version[1], 0);
    for (int i = 4; i < 16; ++i) EXPECT_EQ(version[i], 0) << i;

    // Board 6 is board 0; the same slot gives the same record.
    connection_record* b = nullptr;
    ASSERT_EQ(kob_connect_cpu(6, LIB_OWN_SLOT, 0, nullptr, &b), 0u);
    EXPECT_EQ(b, a);
    // A second connect to the slot creates nothing. It raises the count on the existing record, so
    // two exits are needed to release it.
    EXPECT_EQ(a->reference_count, 2);

    // The exit clears the caller's pointer, so a copy is kept to try the stale handle after the
    // release.
    connection_record* keep = a;
    // The first exit takes the count from 2 to 1 and leaves the record in the board's list. The
    // second takes it to 0 and unlinks it.
    EXPECT_EQ(kob_exit_cpu(&a), 0u);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(kob_get_slot(b, nullptr, nullptr), 0u);  // still valid
    EXPECT_EQ(kob_exit_cpu(&b), 0u);
    EXPECT_EQ(lib_find_board(0)->first_connection, nullptr);
    // The released record no longer passes the check.
    EXPECT_EQ(kob_reacting(keep), ERR_HANDLE_INVALID);
    EXPECT_EQ(lib_get_pending_error(), ERR_HANDLE_INVALID);
}

TEST_F(Library, APendingErrorBlocksTheThreadUntilCleared) {
    connection_record* h = connect();
    connection_record* other = nullptr;
    // Board 1 does not exist, and this failure is stored. It is the error that the calls below run
    // into, although their own arguments are valid.
    EXPECT_EQ(kob_connect_cpu(1, LIB_OWN_SLOT, 0, nullptr, &other), ERR_NO_BOARD);
    EXPECT_EQ(lib_get_pending_error(), ERR_NO_BOARD);
    // Most exports answer the constant; some give the pending code itself.
    EXPECT_EQ(kob_reacting(h), ERR_HANDLE_INVALID);
    EXPECT_EQ(kob_get_slot(h, nullptr, nullptr), ERR_HANDLE_INVALID);
    EXPECT_EQ(kob_select_power_switch(h, 0, 0), ERR_NO_BOARD);
    EXPECT_EQ(kob_connect_cpu(0, LIB_OWN_SLOT, 0, nullptr, &other), ERR_NO_BOARD);
    // The refused calls did not replace the stored code: the first error stays until
    // kob_clear_error.
    EXPECT_EQ(lib_get_pending_error(), ERR_NO_BOARD);
    EXPECT_EQ(kob_clear_error(), 0u);
    EXPECT_EQ(kob_get_slot(h, nullptr, nullptr), 0u);

    // A stub that stores its answer blocks the thread in the same way; the
    // plain stubs do not.
    EXPECT_EQ(kob_board_reacting(0), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_get_slot(h, nullptr, nullptr), ERR_HANDLE_INVALID);
    kob_clear_error();
    EXPECT_EQ(kob_get_timeout(0, nullptr), ERR_NOT_IMPLEMENTED);
    // The board number is checked before the stub gives its answer, so board 3 yields ERR_NO_BOARD
    // where board 0 gave ERR_NOT_IMPLEMENTED.
    EXPECT_EQ(kob_board_reacting(3), ERR_NO_BOARD);
    kob_clear_error();
    EXPECT_EQ(kob_info_power_switch(h, 0, nullptr), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(lib_get_pending_error(), ERR_NOT_IMPLEMENTED);
}

TEST_F(Library, TheHandleCheckRefusesEveryBadHandleWithoutFaulting) {
    // The page is reserved but not committed, so reading a magic from it raises an access
    // violation that the check has to absorb.
    void* unmapped = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(unmapped, nullptr);
    u16 wrong_magic[8] = {0x5AA4};
    // The magic in the first word is enough to pass. The remaining words are zero and are not held
    // against the handle.
    u16 good[8] = {LIB_MAGIC};
    struct {
        const void* handle;
        error_code expected;
    } cases[] = {
        {nullptr, ERR_HANDLE_INVALID},
        {reinterpret_cast<void*>(LIB_UNINITIALISED_HANDLE), ERR_HANDLE_INVALID},
        {wrong_magic, ERR_HANDLE_INVALID},
        {unmapped, ERR_HANDLE_INVALID},
        {good, ERR_OK},
    };
    for (auto& c : cases) {
        // Without this, the error stored by the case before would answer for the next handle, and
        // the good handle at the end would fail.
        kob_clear_error();
        EXPECT_EQ(lib_check_handle(c.handle), c.expected);
        EXPECT_EQ(lib_get_pending_error(), c.expected);
    }
    // While an error is pending the handle is not looked at.
    lib_set_pending_error(ERR_NO_MEMORY);
    EXPECT_EQ(lib_check_handle(good), ERR_NO_MEMORY);
    VirtualFree(unmapped, 0, MEM_RELEASE);
}

TEST_F(Library, SlotFormatsAndTheBoardList) {
    u16 f = 9;
    // A refused format changes nothing: the getter overwrites the 9 in f with 0, the format still
    // in force.
    EXPECT_EQ(kob_set_yslot_format(2), ERR_BAD_SLOT_FORMAT);
    EXPECT_EQ(kob_get_yslot_format(&f), 0u);
    EXPECT_EQ(f, 0);
    // In format 0 the layer does not show in the address: slot 7, layer 1 gives 0x78. Format 1
    // adds it in the low bit, giving 0x79.
    EXPECT_EQ(lib_encode_bus_address(7, 1), 0x78);
    EXPECT_EQ(kob_set_yslot_format(1), 0u);
    EXPECT_EQ(lib_encode_bus_address(7, 1), 0x79);
    // Decoding does not mirror encoding for the slot. 0x79 was built from slot 7 but reads back as
    // slot 0x1F, while its layer reads back as 1.
    EXPECT_EQ(lib_bus_address_slot(0x79), 0x1F);
    EXPECT_EQ(lib_bus_address_layer(0x79), 1);
    // The encoder takes the format from library state, not from an argument, so it is put back
    // before the connection below.
    EXPECT_EQ(kob_set_yslot_format(0), 0u);

    u16 count = 0;
    u8 list[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    // The count goes in as the room in the list. With 0 the board does not fit, and the call is
    // refused.
    EXPECT_EQ(kob_scan_boards(&count, list), ERR_OUT_PARAM_COUNT);
    count = 1;
    EXPECT_EQ(kob_scan_boards(&count, list), 0u);
    EXPECT_EQ(count, 1);
    // One board takes four bytes. The fifth still holds the 0xAA fill, so nothing was written
    // beyond the room given.
    EXPECT_EQ(std::vector<u8>(list, list + 5), (std::vector<u8>{0, 0, 0xFF, 0xFF, 0xAA}));
    EXPECT_EQ(kob_exit_driver(0), 0u);
    connection_record* h = connect();
    // An open connection holds the driver. The same call succeeded above, when board 0 had none.
    EXPECT_EQ(kob_exit_driver(0), ERR_DEVICE_IN_USE);
    kob_exit_cpu(&h);
}

TEST_F(Library, ExitLibOnlyAfterInitAndThenReleasesEveryConnection) {
    connection_record* h = connect();
    EXPECT_EQ(kob_exit_lib(), 0u);  // not initialised: nothing happens
    EXPECT_EQ(kob_get_slot(h, nullptr, nullptr), 0u);
    ASSERT_EQ(kob_init_lib(), 0u);
    connection_record* again = connect();
    EXPECT_EQ(again->reference_count, 2);
    // After an init, the exit frees connections whatever their count: this record stood at 2 and
    // is gone, so both h and again are stale from here on.
    EXPECT_EQ(kob_exit_lib(), 0u);
    EXPECT_EQ(lib_state().initialised, 0);
    EXPECT_EQ(lib_find_board(0)->first_connection, nullptr);
    EXPECT_EQ(kob_get_slot(h, nullptr, nullptr), ERR_HANDLE_INVALID);
}

TEST_F(Library, VersionsAndTexts) {
    u32 v = 0, d = 0;
    kob_get_lib_version(&v, &d);
    // The version packs three parts that the text below spells out: 0x01 gives 1, 0x47 is the
    // letter G, and 0x0003 becomes 003.
    EXPECT_EQ(v, 0x01470003u);
    // The year fills the upper half, then one byte each for month and day: 0x07DF is 2015, 0x06
    // the month, 0x12 day 18.
    EXPECT_EQ(d, 0x07DF0612u);
    char t1[16] = "x", t2[16] = "x";
    kob_get_version_string(v, d, t1, t2);
    EXPECT_STREQ(t1, "1.G.003");
    EXPECT_STREQ(t2, "18.06.2015");
    // Zero stands for no version. Both buffers still hold the texts from above, so the empty
    // strings show that they are overwritten.
    kob_get_version_string(0, 0, t1, t2);
    EXPECT_STREQ(t1, "");
    EXPECT_STREQ(t2, "");
    u32 a = 7, b = 7;
    // With no kernel driver the call still succeeds and reports zeros, replacing the 7s.
    EXPECT_EQ(kob_get_drv_version(&a, &b), 0u);
    EXPECT_EQ(a, 0u);
    EXPECT_EQ(b, 0u);
}

// ---- The transport against the scripted kernel ----

class Transport : public Library {
  protected:
    // The handle goes in after connect() because connecting sets the board's kernel handle to
    // LIB_NO_KERNEL. From then on op_send_macro talks to the scripted library.
    void SetUp() override {
        Library::SetUp();
        kernel_ = testsupport::load_chain_library(u"scripted_kernel.dll");
        ASSERT_NE(kernel_, nullptr);
        c_ = connect();
        c_->board->kernel_handle = addr_of(kernel_);
    }
    // A request whose frame tells the scripted kernel what to answer.
    macro_request request(u8 length_code, u32 claimed, std::vector<u8> reply_bytes, u16 accepted,
                          bool fail = false) {
        // The frame is a script of seven bytes: 0x42, the length code, the byte count the kernel
        // will claim in bytes 2 to 5, and a failure flag. The reply itself travels as the
        // request's data.
        macro_request m = {};
        m.frame[0] = 0x42;
        m.frame[1] = length_code;
        std::memcpy(m.frame + 2, &claimed, 4);
        m.frame[6] = fail ? 1 : 0;
        m.send_bytes = 7;
        // The request points into this member and into buffer_, so both outlive the call, but a
        // new request() invalidates the one before it.
        reply_bytes_ = std::move(reply_bytes);
        m.data = reply_bytes_.data();
        m.data_length_in = static_cast<u16>(reply_bytes_.size());
        m.reply_size = accepted;
        std::memset(buffer_, 0xAA, sizeof buffer_);
        m.reply = buffer_;
        return m;
    }
    HANDLE kernel_ = nullptr;
    connection_record* c_ = nullptr;
    std::vector<u8> reply_bytes_;
    u8 buffer_[64];
};

TEST_F(Transport, RepliesByTheirCode) {
    // The length code selects the header form. A short reply has its total in byte 1 and data from
    // offset 2: 6 gives 4 data bytes. A long one has 1 there and a 16-bit total in bytes 2 and 3,
    // with data from 4. An extra word moves the data to 6, so 10 leaves 4. A 0 in byte 1 marks an
    // error, with its code in bytes 2 and 3. A long total of 3 minus 4 wraps to 0xFFFF.
    struct {
        const char* what;
        u8 length_code;
        u32 claimed;
        std::vector<u8> reply;
        u16 accepted;
        error_code result;
        // These are checked for failed replies too: a length that was refused is still reported,
        // such as 8 for a total of 10 when only 4 bytes came back.
        u16 data_length, data_offset;
        std::vector<u8> data;
    } cases[] = {
        {"short, no data", 0x00, 2, {0x42, 2}, 2, 0, 0, 2, {}},
        {"short with data", 0x40, 6, {0x42, 6, 1, 2, 3, 4}, 6, 0, 4, 2, {1, 2, 3, 4}},
        {"long", 0xD0, 8, {0x42, 1, 8, 0, 5, 6, 7, 8}, 64, 0, 4, 4, {5, 6, 7, 8}},
        {"long under 4 wraps", 0xD0, 4, {0x42, 1, 3, 0}, 64, ERR_COMMAND_FAILED, 0xFFFF, 4, {}},
        {"error reply", 0x00, 4, {0x42, 0, 0xE0, 0x09}, 4, ERR_NOT_IMPLEMENTED, 0, 2, {}},
        {"extra word",
         0xDE,
         10,
         {0x42, 1, 10, 0, 0x34, 0x12, 9, 8, 7, 6},
         64,
         0,
         4,
         6,
         {9, 8, 7, 6}},
        {"data beyond the bytes returned",
         0x40,
         4,
         {0x42, 10, 1, 2},
         64,
         ERR_COMMAND_FAILED,
         8,
         2,
         {}},
        // More than the caller accepted would overrun its buffer.
        {"data beyond the accepted reply",
         0x20,
         4,
         {0x42, 4, 1, 2},
         2,
         ERR_COMMAND_FAILED,
         2,
         2,
         {}},
        // A count beyond the reply area is not believed.
        {"count beyond the area",
         0x40,
         100,
         {0x42, 6, 1, 2, 3, 4},
         64,
         ERR_COMMAND_FAILED,
         0,
         0,
         {}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        macro_request m = request(k.length_code, k.claimed, k.reply, k.accepted);
        EXPECT_EQ(op_send_macro(c_, &m), k.result);
        EXPECT_EQ(m.data_length, k.data_length);
        EXPECT_EQ(m.data_offset, k.data_offset);
        EXPECT_EQ(m.header[0], 0x42);
        EXPECT_EQ(m.header[1], k.reply[1]);
        // On failure k.data is empty, so this also proves that a refused reply leaves the caller's
        // buffer untouched.
        for (std::size_t i = 0; i < sizeof buffer_; ++i)
            EXPECT_EQ(buffer_[i], i < k.data.size() ? k.data[i] : 0xAA) << i;
        // The transport returns its errors without storing them, so a failed macro does not block
        // the thread.
        EXPECT_EQ(lib_get_pending_error(), 0);
    }
    macro_request m = request(0xDE, 10, {0x42, 1, 10, 0, 0x34, 0x12, 9, 8, 7, 6}, 64);
    op_send_macro(c_, &m);
    EXPECT_EQ(m.extra_word, 0x1234);
    EXPECT_EQ(m.header[4], 0x34);
    EXPECT_EQ(m.header[5], 0x12);
    // reply_size is both input and output: it went in as the 64 bytes accepted and comes back as
    // the reply's 10.
    EXPECT_EQ(m.reply_size, 10);
}

TEST_F(Transport, ReplySizeFailuresAndRefusals) {
    // The scripted kernel reports the reply area it got in an error reply.
    for (u16 accepted : {u16(0), u16(3), u16(100)}) {
        macro_request m = request(0, 0, {}, accepted);
        m.frame[0] = 0xFE;
        // The area offered is never under 4 bytes here, which is what an error reply needs: 0 and
        // 3 are raised to 4, while 100 passes unchanged.
        EXPECT_EQ(op_send_macro(c_, &m), accepted < 4 ? 4 : accepted);
    }
    // The reply is well formed and the failure flag is set, so ERR_TRANSPORT comes from the failed
    // kernel call and not from reading the reply.
    macro_request m = request(0x40, 6, {0x42, 6, 1, 2, 3, 4}, 6, true);
    EXPECT_EQ(op_send_macro(c_, &m), ERR_TRANSPORT);
    EXPECT_EQ(m.data_length, 0);
    EXPECT_EQ(lib_get_pending_error(), 0);

    m = request(0x00, 2, {0x42, 2}, 2);
    // This reply succeeds in the table above with 7 bytes to send and 2 accepted. Here one size at
    // a time is changed, first to 33 to send, then to 10241 accepted.
    m.send_bytes = 33;
    EXPECT_EQ(op_send_macro(c_, &m), ERR_COMMAND_FAILED);
    m = request(0x00, 2, {0x42, 2}, 10241);
    EXPECT_EQ(op_send_macro(c_, &m), ERR_COMMAND_FAILED);

    // A handle of 0 means no driver is open, unlike LIB_NO_KERNEL. It comes last because the
    // requests above need the scripted handle.
    c_->board->kernel_handle = 0;
    m = request(0x00, 2, {0x42, 2}, 2);
    EXPECT_EQ(op_send_macro(c_, &m), ERR_DRIVER_NOT_OPEN);
}

}  // namespace
