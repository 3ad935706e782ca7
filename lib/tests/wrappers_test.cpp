// The macro command wrappers, the task rows they build on, module flash and
// the CPU clock in the test's own process. A scripted kernel stands in for
// the connection's op_send_macro: it records every request (the bytes sent,
// the reply area, the destination) and answers canned replies. The board has
// a carrier and a test module whose I/O window answers at port 0x200, for
// the paths of a connection without kernel (link kind 5).
#include <board/access.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "kobwce.h"
#include "lib_board.h"
#include "macro_double.h"
#include "library.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "sim/interrupts.h"
#include "testsupport/board.h"

namespace {

// Must equal the base of the module's fixed window in the configuration below. That window is 256
// bytes long, so it answers ports 0x200 to 0x2FF. Port 0x300 in the row table lies outside it,
// which does no harm there because those requests end in the scripted kernel.
constexpr u16 TEST_PORT = 0x200;

// Created with new and not deleted here: googletest takes ownership of an environment once it is
// registered. It must stay above the registration line, since globals of one source file are
// initialised in the order of their definition.
testsupport::BootedBoard* g_board = new testsupport::BootedBoard(
    testsupport::BootOptions()
        .with_config(
            "numbering = \"linear\"\n"
            "[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\nrevision = 1\n"
            "[[module]]\nslot = 1\nlayer = 0\nmodel = \"test\"\ntype = 0x0F01\nrevision = 1\n"
            "windows = [{ kind = \"fixed\", size = 256, base = 0x200, enabled = true }]\n")
        .quiet());
// The comma expression turns the registration into an initialiser, so it runs during static
// initialisation, before RUN_ALL_TESTS, which is when googletest needs to know its environments.
// The value true has no further use.
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

sim::Carrier& carrier() { return g_board->board()->carrier(); }

using namespace lib_test;

// Fixture that opens a real connection through the library and then redirects its macro sending to
// the scripted kernel. The tests share the globals g_sent (requests recorded), g_answers (replies
// queued by answer) and g_default (the reply once the queue is empty), so these are reset for each
// test.
class Wrappers : public lib_test::Library {
  protected:
    // The order matters. The connection is made first, with the board's own send function, and the
    // scripted one is put in afterwards. The recordings are cleared last, so a test that counts
    // g_sent starts from zero. If connect fails, the fatal assertion leaves SetUp and googletest
    // skips the test body.
    void SetUp() override {
        Library::SetUp();
        c_ = connect();
        ASSERT_NE(c_, nullptr);
        c_->board->ops.send_macro = scripted_kernel;
        c_->link_kind = LINK_KERNEL;
        // Both limits are set by hand so that the chunk sizes in the tests are fixed. 10160 is
        // what the library itself derives from a kernel frame size of 10176, as the block limit
        // test shows.
        c_->send_block_limit = 10160;
        c_->reply_block_limit = 10160;
        g_sent.clear();
        g_answers.clear();
        g_default = {};
    }
    // Answers a test queued but did not use are dropped before the base class tears down, so that
    // no later request picks one up.
    void TearDown() override {
        g_answers.clear();
        Library::TearDown();
    }
    // A handle for a buffer made without a request.
    buffer_handle* buffer(u32 index) {
        buffer_handle* b = nullptr;
        EXPECT_EQ(kob_get_buffer_handle(c_, index, &b), 0u);
        return b;
    }
    connection_record* c_ = nullptr;
};

// Runs one successful call per wrapper and compares the whole request byte for byte. The expected
// words show their own layout: the low byte is the request code, the top digit counts reply bytes
// and the next digit parameter bytes. 0x8A60 has 10 parameter bytes and 8 reply bytes. A digit of
// F or E means that the count follows in a word of its own.
TEST_F(Wrappers, EveryRowSendsItsWordParametersAndReplyAreaAndFillsItsDestination) {
    // Four different bytes, so an index sent in the wrong byte order or cut short cannot match the
    // expected frame.
    constexpr u32 IX = 0x01020304;
    buffer_handle* bh = buffer(IX);
    // The outputs, cleared before each row.
    struct Out {
        u8 b;
        u16 w;
        u32 l, l2;
        u8 data[16];
        alarm_record alarm;
        master_entry entry;
        u16 w2;
        buffer_handle* handle;
    } o;
    // The first two members are wider than their fields in the request: 0x0102 and 0x0304 go out
    // as the single bytes 2 and 4, while the long is sent whole. The flash mode row shows the same
    // cut, with 0x105 sent as 5.
    const memory_request_record req{0x0102, 0x0304, 0x05060708};
    // Kind 0 turns an allocation into a question about free memory. The row that uses it expects a
    // different reply long to be stored.
    const memory_request_record query{0, 0, 0};
    // The members leave in reverse: 5, 6, 7 is sent as 0, 7, 6, 5, with a leading zero byte.
    const alarm_record alarm{5, 6, 7};
    const u8 three[] = {1, 2, 3};
    // Canned replies in the byte order of the wire, low byte first: 0x1234 and 0x12345678.
    const Bytes w1234 = {0x34, 0x12}, l1234 = {0x78, 0x56, 0x34, 0x12};
    // Columns: name, call, expected request, expected reply area, answer (error, data, extra
    // count), check of the outputs, and the expected result where it is not 0. A short reply needs
    // its data plus 2 bytes, so a long takes 6. A reply with a count word needs 4 more than its
    // data, so 3 bytes take 7, and the function call form needs 6 more, so 10 bytes take 16.
    RowCase rows[] = {
        {"create buffer",
         [&] {
             // The size goes in and out: 100 bytes are asked for, and the caller must read back
             // the 96 that the kernel granted.
             o.l = 100;
             return kob_create_buffer(c_, &req, &o.l, &o.handle);
         },
         Frame(0x8A60).c(2).c(4).l(0x05060708).l(100),
         10,
         {0, Frame().l(7).l(96), 0},
         [&] {
             // The reply holds the index first and the granted size second. RAM allocation has its
             // size first, so the two decoders cannot be exchanged.
             EXPECT_EQ(o.l, 96u);
             ASSERT_NE(o.handle, nullptr);
             u32 index = 0;
             EXPECT_EQ(kob_get_buffer_id(o.handle, &index), 0u);
             EXPECT_EQ(index, 7u);
         }},
        {"clear buffer", [&] { return kob_clear_buffer(bh); }, Frame(0x0462).l(IX), 2, {}, {}},
        {"buffer status",
         [&] { return kob_get_buffer_status(bh, &o.l, &o.l2); },
         Frame(0x8463).l(IX),
         10,
         {0, Frame().l(5).l(9), 0},
         [&] {
             EXPECT_EQ(o.l, 5u);
             EXPECT_EQ(o.l2, 9u);
         }},
        {"read buffer byte",
         [&] { return kob_read_buffer_byte(bh, &o.b); },
         Frame(0x1464).l(IX),
         3,
         {0, {0xAB}, 0},
         [&] { EXPECT_EQ(o.b, 0xAB); }},
        {"read buffer word",
         [&] { return kob_read_buffer_word(bh, &o.w); },
         Frame(0x2465).l(IX),
         4,
         {0, w1234, 0},
         [&] { EXPECT_EQ(o.w, 0x1234); }},
        {"read buffer dword",
         [&] { return kob_read_buffer_dword(bh, &o.l); },
         Frame(0x4466).l(IX),
         6,
         {0, l1234, 0},
         [&] { EXPECT_EQ(o.l, 0x12345678u); }},
        {"write buffer byte",
         [&] { return kob_write_buffer_byte(bh, 0xAB); },
         Frame(0x0568).l(IX).c(0xAB),
         2,
         {},
         {}},
        {"write buffer word",
         [&] { return kob_write_buffer_word(bh, 0x1234); },
         Frame(0x0669).l(IX).w(0x1234),
         2,
         {},
         {}},
        {"write buffer dword",
         [&] { return kob_write_buffer_dword(bh, 0x12345678); },
         Frame(0x086A).l(IX).l(0x12345678),
         2,
         {},
         {}},
        {"get buffer, all",
         [&] {
             // Counts that go both ways are set inside the call, because the outputs are zeroed
             // just before it. A count set outside would reach the wrapper as 0.
             o.l = 3;
             return kob_get_buffer(bh, 0, &o.l, o.data);
         },
         Frame(0xF867).w(3).w(0).l(IX),
         7,
         {0, {9, 8, 7}, 0},
         [&] {
             EXPECT_EQ(o.l, 3u);
             EXPECT_EQ(o.data[2], 7);
         }},
        {"get buffer, part and peek",
         [&] {
             // Mode 3 splits in two. Bit 0 selects the part form, seen as E instead of F in the
             // request word, and is not passed on. The rest, 2, is sent as the mode word. Mode 0
             // in the row above gives the F form with a mode word of 0.
             o.l = 3;
             return kob_get_buffer(bh, 3, &o.l, o.data);
         },
         Frame(0xE867).w(3).w(2).l(IX),
         7,
         {0, {9, 8, 7}, 0},
         [&] { EXPECT_EQ(o.l, 3u); }},
        {"set buffer, all",
         [&] {
             // The length word counts itself: 2 for the length, 2 for the mode, 4 for the index
             // and 3 data bytes make 11.
             o.l = 3;
             return kob_set_buffer(bh, 0, &o.l, three);
         },
         Frame(0x0F6B).w(11).w(0).l(IX).raw({1, 2, 3}),
         4,
         {},
         [&] { EXPECT_EQ(o.l, 3u); }},
        {"set buffer, part",
         [&] {
             // The part form also asks for a 2-byte reply, the 2 at the top of 0x2E6B, in which
             // the kernel reports how many bytes it did not take. It reports 0 here, so the count
             // stays 3.
             o.l = 3;
             return kob_set_buffer(bh, 1, &o.l, three);
         },
         Frame(0x2E6B).w(11).w(0).l(IX).raw({1, 2, 3}),
         4,
         {0, {}, 0},
         [&] { EXPECT_EQ(o.l, 3u); }},
        {"read memory",
         [&] {
             o.l = 4;
             return kob_read_memory(c_, 0xA0001000, &o.l, o.data);
         },
         Frame(0xF626).w(4).l(0xA0001000),
         8,
         {0, l1234, 0},
         [&] {
             EXPECT_EQ(o.l, 4u);
             EXPECT_EQ(o.data[3], 0x12);
         }},
        {"write memory",
         [&] {
             // Length word 9: 2 for itself, 4 for the address and 3 data bytes. Replies differ,
             // since the length word of a read gives the data bytes alone.
             o.l = 3;
             return kob_write_memory(c_, 0xA0001000, &o.l, three);
         },
         Frame(0x0F2E).w(9).l(0xA0001000).raw({1, 2, 3}),
         2,
         {},
         [&] { EXPECT_EQ(o.l, 3u); }},
        {"free RAM",
         [&] { return kob_get_free_ram(c_, &o.l, 3); },
         Frame(0x4222).c(0).c(3),
         6,
         {0, l1234, 0},
         [&] { EXPECT_EQ(o.l, 0x12345678u); }},
        {"allocate RAM",
         [&] {
             o.l = 64;
             return kob_allocate_ram(c_, &req, &o.l, &o.l2);
         },
         Frame(0x8A22).c(2).c(4).l(0x05060708).l(64),
         10,
         {0, Frame().l(80).l(0xA0100000), 0},
         [&] {
             // The first long is the size granted, 80 for the 64 requested, and the second is the
             // address of the block.
             EXPECT_EQ(o.l, 80u);
             EXPECT_EQ(o.l2, 0xA0100000u);
         }},
        {"allocate RAM, kind 0 asks for the free size",
         [&] {
             // The address starts as 0x55 so that the check can tell an untouched output from one
             // set to 0.
             o.l = 0;
             o.l2 = 0x55;
             return kob_allocate_ram(c_, &query, &o.l, &o.l2);
         },
         Frame(0x8A22).c(0).c(0).l(0).l(0),
         10,
         {0, Frame().l(500).l(600), 0},
         [&] {
             // With kind 0 the second long of the reply, 600, becomes the size. The first, 500, is
             // dropped and the address is not written.
             EXPECT_EQ(o.l, 600u);
             EXPECT_EQ(o.l2, 0x55u);
         }},
        {"read I/O byte",
         [&] { return kob_read_io_byte(c_, 0x300, &o.b); },
         Frame(0x1227).w(0x300),
         3,
         {0, {0xAB}, 0},
         [&] { EXPECT_EQ(o.b, 0xAB); }},
        {"read I/O word",
         [&] { return kob_read_io_word(c_, 0x300, &o.w); },
         Frame(0x2227).w(0x300),
         4,
         {0, w1234, 0},
         [&] { EXPECT_EQ(o.w, 0x1234); }},
        {"read I/O long",
         [&] { return kob_read_io_long(c_, 0x300, &o.l); },
         Frame(0x4227).w(0x300),
         6,
         {0, l1234, 0},
         [&] { EXPECT_EQ(o.l, 0x12345678u); }},
        {"write I/O byte",
         [&] { return kob_write_io_byte(c_, 0x300, 0xAB); },
         Frame(0x0323).w(0x300).c(0xAB),
         2,
         {},
         {}},
        {"write I/O word",
         [&] { return kob_write_io_word(c_, 0x300, 0x1234); },
         Frame(0x0423).w(0x300).w(0x1234),
         2,
         {},
         {}},
        {"write I/O long",
         [&] { return kob_write_io_long(c_, 0x300, 0x12345678); },
         Frame(0x0623).w(0x300).l(0x12345678),
         2,
         {},
         {}},
        {"RTC status",
         [&] { return kob_get_rtc_status(c_, &o.w); },
         Frame(0x2034),
         4,
         {0, w1234, 0},
         [&] { EXPECT_EQ(o.w, 0x1234); }},
        {"RTC interrupt status",
         [&] { return kob_get_rtc_interrupt_status(c_, &o.b); },
         Frame(0x1034),
         3,
         {0, {0xAB}, 0},
         [&] { EXPECT_EQ(o.b, 0xAB); }},
        {"RTC mode keeps 12 bits and marks bit 13",
         [&] { return kob_set_rtc_mode(c_, 0xF123); },
         Frame(0x0235).w(0x2123),
         2,
         {},
         {}},
        {"get alarm",
         [&] { return kob_get_alarm(c_, &o.alarm); },
         Frame(0x4036),
         6,
         {0, {0, 12, 34, 56}, 0},
         [&] {
             // The reply opens with a byte that is not stored. The hour, minute and second follow
             // it.
             EXPECT_EQ(o.alarm.hour, 12);
             EXPECT_EQ(o.alarm.minute, 34);
             EXPECT_EQ(o.alarm.second, 56);
         }},
        {"set alarm",
         [&] { return kob_set_alarm(c_, &alarm); },
         Frame(0x0437).c(0).c(7).c(6).c(5),
         2,
         {},
         {}},
        {"read CMOS",
         [&] { return kob_read_cmos(c_, 0x10, 3, o.data); },
         Frame(0xF446).w(3).w(0x10),
         7,
         {0, {9, 8, 7}, 0},
         [&] { EXPECT_EQ(o.data[0], 9); }},
        {"write CMOS",
         [&] { return kob_write_cmos(c_, 0x10, 3, three); },
         Frame(0x0F47).w(7).w(0x10).raw({1, 2, 3}),
         2,
         {},
         {}},
        {"LED on", [&] { return kob_led_on(c_); }, Frame(0x0030), 2, {}, {}},
        {"LED off", [&] { return kob_led_off(c_); }, Frame(0x0031), 2, {}, {}},
        {"LED status",
         [&] {
             // The reply is a single byte but the output is a word. The preset high byte shows
             // that the wrapper sets the whole word: 0xFF00 must become 1, not 0xFF01.
             o.w = 0xFF00;
             return kob_led_status(c_, &o.w);
         },
         Frame(0x1033),
         3,
         {0, {1}, 0},
         [&] { EXPECT_EQ(o.w, 1); }},
        {"cache control keeps the high byte",
         [&] {
             // Only the low byte takes part. 0x1200 sends a 0, and the answer 2 replaces that byte
             // alone, giving 0x1202.
             o.w = 0x1200;
             return kob_cache_control(c_, &o.w);
         },
         Frame(0x1139).c(0),
         3,
         {0, {2}, 0},
         [&] { EXPECT_EQ(o.w, 0x1202); }},
        {"type check",
         [&] { return kob_type_check(c_, &o.w); },
         Frame(0x2001),
         4,
         {0, {0x16, 0}, 0},
         [&] {
             // The answer 0x16 is reported as 6, its low digit, and the connection's link kind
             // must then hold the same value. An answer of 0x26 is refused, as a later test shows.
             EXPECT_EQ(o.w, 6);
             EXPECT_EQ(c_->link_kind, 6);
         }},
        {"mini OS error is the result",
         [&] { return kob_get_mini_os_error(c_); },
         Frame(0x2002),
         4,
         {0, w1234, 0},
         {},
         0x1234},
        {"bus address",
         [&] { return kob_config_ybus_address(c_, &o.w); },
         Frame(0x2003),
         4,
         {0, w1234, 0},
         [&] { EXPECT_EQ(o.w, 0x1234); }},
        {"read parameter byte",
         [&] { return kob_read_par_uchar(c_, 1, 2, &o.b); },
         Frame(0x1458).w(1).w(2),
         3,
         {0, {0xAB}, 0},
         [&] { EXPECT_EQ(o.b, 0xAB); }},
        {"read parameter word",
         [&] { return kob_read_par_ushort(c_, 1, 2, &o.w); },
         Frame(0x2459).w(1).w(2),
         4,
         {0, w1234, 0},
         [&] { EXPECT_EQ(o.w, 0x1234); }},
        {"read parameter long",
         [&] { return kob_read_par_ulong(c_, 1, 2, &o.l); },
         Frame(0x445A).w(1).w(2),
         6,
         {0, l1234, 0},
         [&] { EXPECT_EQ(o.l, 0x12345678u); }},
        {"write parameter word",
         [&] { return kob_write_par_ushort(c_, 1, 2, 0x1234); },
         Frame(0x065D).w(1).w(2).w(0x1234),
         2,
         {},
         {}},
        {"read parameter block",
         [&] {
             o.w = 4;
             return kob_read_par_block(c_, 1, 2, &o.w, o.data);
         },
         Frame(0xF64C).w(4).w(1).w(2),
         8,
         {0, l1234, 0},
         [&] {
             EXPECT_EQ(o.w, 4);
             EXPECT_EQ(o.data[0], 0x78);
         }},
        {"task info",
         [&] { return kob_task_info(c_, 1, 4, o.data); },
         Frame(0x442F).w(1).w(4),
         6,
         {0, l1234, 0},
         [&] { EXPECT_EQ(o.data[3], 0x12); }},
        {"call function",
         [&] {
             // Length word 11: four words of 2 bytes (the length itself, the reply size, and the
             // numbers 3 and 5) plus 3 data bytes.
             o.w = 3;
             o.w2 = 10;
             return kob_call_func(c_, 3, 5, &o.w, three, &o.w2, o.data);
         },
         Frame(0xEE44).w(11).w(10).w(3).w(5).raw({1, 2, 3}),
         16,
         {0, {7, 7}, 2},
         [&] {
             // Both counts are rewritten. The input count takes the extra count of the answer, and
             // the output count takes the number of reply bytes. Both happen to be 2 here; the raw
             // frame test uses different values for them.
             EXPECT_EQ(o.w, 2);
             EXPECT_EQ(o.w2, 2);
         }},
        {"master list",
         [&] { return kob_get_master_list(c_, &o.w, &o.w2, &o.entry); },
         Frame(0xEE44).w(10).w(50).w(0).w(14).c(1).c(0),
         56,
         {0, {1, 8, 0, 0x12, 3, 0}, 0},
         [&] {
             // The list travels as a function call, request 0xEE44 with the numbers 0 and 14 and
             // two data bytes. In the reply, 8 goes to the first output, the single byte 0x12
             // yields both slot 1 and layer 1, and 3 is the state.
             EXPECT_EQ(o.w, 8);
             EXPECT_EQ(o.w2, 1);
             EXPECT_EQ(o.entry.master, 0);
             EXPECT_EQ(o.entry.slot, 1);
             EXPECT_EQ(o.entry.layer, 1);
             EXPECT_EQ(o.entry.state, 3);
         }},
        {"master status",
         [&] { return kob_get_master_status(c_, &o.w, &o.w2); },
         Frame(0xEE44).w(10).w(2).w(0).w(14).c(2).c(0),
         8,
         {0, {0, 3}, 0},
         [&] {
             // The same function call as the list, with 2 as its first data byte. Each of the two
             // reply bytes is widened to a word output.
             EXPECT_EQ(o.w, 0);
             EXPECT_EQ(o.w2, 3);
         }},
        {"flash mode",
         [&] { return kob_flash_mode(c_, 0, 0, 0, 0x105, &o.w); },
         Frame(0x242A).w(0).c(5).c(0),
         4,
         {0, w1234, 0},
         [&] { EXPECT_EQ(o.w, 0x1234); }},
        {"flash sector keeps bit 0",
         [&] { return kob_flash_sector_info(c_, 0, 0, 0, 0x1FF, &o.w); },
         Frame(0x242A).w(0).c(4).c(0xFF),
         4,
         {0, {3, 0}, 0},
         [&] { EXPECT_EQ(o.w, 1); }},
        {"read flash",
         [&] { return kob_read_flash(c_, 0, 0, 0, 0x100, 4, o.data); },
         Frame(0xF82D).w(4).w(0).l(0x100),
         8,
         {0, l1234, 0},
         [&] { EXPECT_EQ(o.data[0], 0x78); }},
        {"set start address",
         [&] { return kob_set_start_address(c_, 0x1234); },
         Frame(0x2525).l(0x1234).c(0),
         4,
         {0, {0, 0}, 0},
         {}},
        {"start the ROM system",
         [&] { return kob_copy_and_start_rom_vyk(c_); },
         Frame(0x2125).c(0),
         4,
         {0, {0, 0}, 0},
         {}},
        {"start the protected-mode system, then its service request",
         [&] { return kob_start_protected_mode_os(c_, 0x1234); },
         Frame(0x2625).l(0x1234).c(0).c(0),
         4,
         {0, {0, 0}, 0},
         {},
         ERR_NOT_IMPLEMENTED},
    };
    // The lambda is handed over so that the clearing happens between rows. Without it a value left
    // by one row could satisfy the check of the next.
    expect_rows(rows, [&] { std::memset(&o, 0, sizeof o); });
}

// Separates two kinds of failure. An error found by the library's own handle check is stored as
// pending and blocks later calls until it is cleared. An error that the kernel answers is only
// returned.
TEST_F(Wrappers, BadHandlesArePresetRefusedAndKernelErrorsAreReturnedUnstored) {
    // The three presets read 0 also when the check fails.
    u16 status = 0xAAAA, led = 0xAAAA;
    u8 irq = 0xAA;
    EXPECT_EQ(kob_get_rtc_status(nullptr, &status), ERR_HANDLE_INVALID);
    kob_clear_error();
    EXPECT_EQ(kob_get_rtc_interrupt_status(nullptr, &irq), ERR_HANDLE_INVALID);
    kob_clear_error();
    // The error of this third call is left pending on purpose, since the checks that follow need
    // it.
    EXPECT_EQ(kob_led_status(nullptr, &led), ERR_HANDLE_INVALID);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(irq, 0);
    EXPECT_EQ(led, 0);
    // The check stored 0x14E0, and a pending error refuses a good handle.
    EXPECT_EQ(lib_get_pending_error(), ERR_HANDLE_INVALID);
    EXPECT_EQ(kob_led_on(c_), ERR_HANDLE_INVALID);
    // The refusal comes before sending, so the kernel must not have seen a request, not even from
    // the call with the good handle.
    EXPECT_TRUE(g_sent.empty());
    kob_clear_error();

    // The casts give the list a single element type, which a braced list in a range-based for
    // requires.
    for (error_code e : {u16(0x1C08), u16(ERR_TRANSPORT), u16(0x25D7)}) {
        answer(e);
        u32 v = 0;
        EXPECT_EQ(kob_read_io_long(c_, 1, &v), e);
        EXPECT_EQ(lib_get_pending_error(), 0);
    }
}

// Checks what callers find in their outputs when the kernel refuses. Most are zeroed, so a caller
// that ignores the error does not work with a stale count or handle. The address of a RAM
// allocation is the exception and keeps its value.
TEST_F(Wrappers, OutputsAfterAFailure) {
    buffer_handle* bh = buffer(3);
    u8 data[32];
    const memory_request_record req{1, 0, 0};
    // Each call passes the kernel's error through only if the outputs are as expected. Otherwise
    // it returns 0xFFFF, which cannot equal the scripted 0x1C08, so one comparison in the loop
    // covers both the result and the outputs.
    struct {
        const char* what;
        std::function<u32()> call;
    } cases[] = {
        {"create buffer",
         [&] {
             u32 size = 10;
             // Starts as a valid handle, so a null afterwards must have been written by the call.
             // It is a copy, and bh stays usable for the later cases.
             buffer_handle* h = bh;
             u32 r = kob_create_buffer(c_, &req, &size, &h);
             return size == 0 && h == nullptr ? r : 0xFFFFu;
         }},
        {"buffer status",
         [&] {
             u32 used = 1, free = 1;
             u32 r = kob_get_buffer_status(bh, &used, &free);
             return used == 0 && free == 0 ? r : 0xFFFFu;
         }},
        {"free RAM",
         [&] {
             u32 free = 1;
             u32 r = kob_get_free_ram(c_, &free, 0);
             return free == 0 ? r : 0xFFFFu;
         }},
        {"allocate RAM leaves the address",
         [&] {
             u32 size = 1, address = 7;
             u32 r = kob_allocate_ram(c_, &req, &size, &address);
             return size == 0 && address == 7 ? r : 0xFFFFu;
         }},
        {"get buffer",
         [&] {
             u32 count = 5;
             u32 r = kob_get_buffer(bh, 1, &count, data);
             return count == 0 ? r : 0xFFFFu;
         }},
        {"read memory",
         [&] {
             u32 count = 5;
             u32 r = kob_read_memory(c_, 0, &count, data);
             return count == 0 ? r : 0xFFFFu;
         }},
        {"read parameter block",
         [&] {
             u16 length = 5;
             u32 r = kob_read_par_block(c_, 0, 0, &length, data);
             return length == 0 ? r : 0xFFFFu;
         }},
        {"call function",
         [&] {
             u16 in = 1, out = 4;
             u32 r = kob_call_func(c_, 1, 1, &in, data, &out, data);
             return in == 0 && out == 0 ? r : 0xFFFFu;
         }},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        // One answer per case is enough, because the counts used here are far below the block
        // limit and fit in a single request.
        answer(0x1C08);
        EXPECT_EQ(k.call(), 0x1C08u);
    }

    // A failed parameter read zeroes the free-RAM word the first step wrote.
    ram_info_record info;
    // The pattern fills the record so that the zeros checked below can come only from the call.
    std::memset(&info, 0xAA, sizeof info);
    // Two requests are involved. This answer gives the free size 0x1000, and the next one fails
    // the parameter read that follows it.
    answer({0, {0x00, 0x10, 0, 0}, 0});
    answer(0x08E0);
    EXPECT_EQ(kob_get_ram_info(c_, &info), 0x08E0u);
    EXPECT_EQ(info.free, 0u);
    EXPECT_EQ(info.end, 0u);
    // And a good one derives the size from the RAM's start and end.
    answer({0, {0x00, 0x10, 0, 0}, 0});
    // Four longs: the RAM's start and end, then the two that are stored as start and end of the
    // record. The size comes from the first pair, 0xA0300000 - 0xA0100000 = 0x200000, and not from
    // the pair that the record shows.
    answer({0, Frame().l(0xA0100000).l(0xA0300000).l(0xA0180000).l(0xA0200000), 0});
    EXPECT_EQ(kob_get_ram_info(c_, &info), 0u);
    EXPECT_EQ(info.free, 0x1000u);
    EXPECT_EQ(info.size, 0x200000u);
    EXPECT_EQ(info.start, 0xA0180000u);
    EXPECT_EQ(info.end, 0xA0200000u);
    EXPECT_EQ(g_sent.back().bytes, Bytes(Frame(0xF64C).w(16).w(0).w(64)));
}

// A transfer larger than the connection's limit is sent as several requests with advancing
// addresses, and the caller's count is set to the total only when all of them succeed.
TEST_F(Wrappers, TransfersAreCutByTheBlockLimits) {
    std::vector<u8> data(25000);
    // The pattern repeats after 256 bytes and the chunk size is no multiple of that (10160 = 39 *
    // 256 + 176), so a chunk taken from the wrong position shows in the comparison.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 7);
    u32 count = 25000;
    EXPECT_EQ(kob_write_memory(c_, 0xA0100000, &count, data.data()), 0u);
    EXPECT_EQ(count, 25000u);
    ASSERT_EQ(g_sent.size(), 3u);
    // 25000 = 10160 + 10160 + 4680, with the remainder in the last request.
    const u32 chunks[] = {10160, 10160, 4680};
    u32 done = 0;
    for (int i = 0; i < 3; ++i) {
        const Bytes& b = g_sent[i].bytes;
        // Fatal, because the iterators below rely on this size. The 8 bytes of head are the
        // request word, the length word and the address. The length word is the chunk plus 6, for
        // itself and the address.
        ASSERT_EQ(b.size(), 8 + chunks[i]);
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 8),
                  Bytes(Frame(0x0F2E).w(u16(chunks[i] + 6)).l(0xA0100000 + done)));
        EXPECT_TRUE(std::equal(b.begin() + 8, b.end(), data.begin() + done));
        done += chunks[i];
    }

    // Reads land at the advancing data position.
    g_sent.clear();
    std::vector<u8> in(25000);
    count = 25000;
    g_default = {0, Bytes(10160, 0x5A), 0};
    EXPECT_EQ(kob_read_memory(c_, 0xA0100000, &count, in.data()), 0u);
    ASSERT_EQ(g_sent.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(g_sent[i].bytes,
                  Bytes(Frame(0xF626).w(u16(chunks[i])).l(0xA0100000 + i * 10160)));
        // The 4 bytes beyond the chunk are for the status and the count word. The data itself goes
        // straight into the caller's buffer, as the destination check shows.
        EXPECT_EQ(g_sent[i].reply_area, chunks[i] + 4);
        EXPECT_EQ(g_sent[i].dest, in.data() + i * 10160);
    }

    // An error in the second chunk leaves the count at 0.
    g_sent.clear();
    answer({});
    answer(0x1C08);
    count = 25000;
    EXPECT_EQ(kob_read_memory(c_, 0xA0100000, &count, in.data()), 0x1C08u);
    // The first chunk did arrive, but the count does not say so. After an error the caller cannot
    // tell how much of the buffer is new.
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(g_sent.size(), 2u);

    // The parameter offset is 16 bits and wraps between chunks.
    g_sent.clear();
    // A small limit forces two requests for 0x20 bytes. The second offset is 0xFFF0 + 0x10 =
    // 0x10000, which is 0 in 16 bits, and the segment word does not change.
    c_->reply_block_limit = 0x10;
    u16 length = 0x20;
    EXPECT_EQ(kob_read_par_block(c_, 0, 0xFFF0, &length, in.data()), 0u);
    ASSERT_EQ(g_sent.size(), 2u);
    EXPECT_EQ(g_sent[1].bytes, Bytes(Frame(0xF64C).w(0x10).w(0).w(0x0000)));
    EXPECT_EQ(length, 0x20);

    // A count of 0 sends one empty request; a limit of 0 sends nothing.
    g_sent.clear();
    count = 0;
    EXPECT_EQ(kob_read_memory(c_, 0, &count, in.data()), 0u);
    EXPECT_EQ(g_sent.size(), 1u);
    // The limits can really be 0, since the library derives that from a kernel with tiny frames.
    // Reads and writes then fail with different codes, and the library stores both as pending.
    c_->reply_block_limit = 0;
    c_->send_block_limit = 0;
    count = 5;
    EXPECT_EQ(kob_read_memory(c_, 0, &count, in.data()), ERR_OUT_PARAM_COUNT);
    // Needed before the write: a pending error would otherwise be returned in place of the write's
    // own one.
    kob_clear_error();
    count = 5;
    EXPECT_EQ(kob_write_memory(c_, 0, &count, in.data()), ERR_IN_PARAM_COUNT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(g_sent.size(), 1u);
}

// In the part form, a block that is not fully served ends the transfer with success, and the count
// tells the caller how far it got.
TEST_F(Wrappers, BufferBlocksStopAtAShortReplyOrAByteCountLeft) {
    buffer_handle* bh = buffer(2);
    c_->reply_block_limit = 8;
    c_->send_block_limit = 8;
    u8 data[20] = {};
    // The part form answers fewer bytes than asked: the transfer ends there.
    answer({0, Bytes(8, 1), 0});
    answer({0, Bytes(3, 2), 0});
    // 20 bytes need blocks of 8, 8 and 4. The first is full and the second brings 3, so the count
    // is 8 + 3 = 11 and the third block is not requested.
    u32 count = 20;
    EXPECT_EQ(kob_get_buffer(bh, 1, &count, data), 0u);
    EXPECT_EQ(count, 11u);
    EXPECT_EQ(g_sent.size(), 2u);
    // Index 10 is the last byte of the second block, which starts at 8. This shows that the short
    // block was placed after the first.
    EXPECT_EQ(data[10], 2);

    // The part form of a write reports the bytes it did not take.
    g_sent.clear();
    answer({0, {}, 0});
    // 5 bytes of the second block were not taken, so 8 + (8 - 5) = 11 bytes were written and the
    // last block of 4 is not sent.
    answer({0, {}, 5});
    count = 20;
    EXPECT_EQ(kob_set_buffer(bh, 1, &count, data), 0u);
    EXPECT_EQ(count, 11u);
    EXPECT_EQ(g_sent.size(), 2u);
}

TEST_F(Wrappers, BufferHandlesListAndDelete) {
    buffer_handle* a = buffer(1);
    buffer_handle* b = buffer(2);
    // Asking twice for the same index gives two separate handles, each to be deleted on its own.
    // New handles join at the end of the connection's list, so the first one made stays at its
    // head.
    buffer_handle* again = buffer(1);
    EXPECT_NE(again, a);
    EXPECT_EQ(c_->first_buffer, addr_of(a));
    // The kernel refuses the delete: the handle is gone all the same.
    answer(0x0A60);
    EXPECT_EQ(kob_delete_buffer(&b), 0x0A60u);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(g_sent.back().bytes, Bytes(Frame(0x0461).l(2)));
    // The failed delete has already set the caller's pointer to null, so a second delete meets a
    // null handle and gets the library's own error, which must be cleared.
    EXPECT_EQ(kob_delete_buffer(&b), ERR_HANDLE_INVALID);
    kob_clear_error();
    // The middle handle was unlinked, the others stay.
    u32 index = 0;
    EXPECT_EQ(kob_get_buffer_id(again, &index), 0u);
    EXPECT_EQ(index, 1u);
    // A copy is kept because a delete clears the pointer it is given, and the stale value is
    // needed for the check below.
    buffer_handle* kept = a;
    EXPECT_EQ(kob_delete_buffer(&a), 0u);
    // b was unlinked earlier, so the head moves from a directly to again.
    EXPECT_EQ(c_->first_buffer, addr_of(again));
    // A handle kept after its delete, or after its connection was
    // released, no longer passes the check.
    EXPECT_EQ(kob_clear_buffer(kept), ERR_HANDLE_INVALID);
    kob_clear_error();
    // The release takes the address of a pointer, so it gets a copy. The connection is gone
    // afterwards, and c_ must not be used again in this test.
    connection_record* h = c_;
    EXPECT_EQ(kob_exit_cpu(&h), 0u);
    u8 byte = 0;
    EXPECT_EQ(kob_read_buffer_byte(again, &byte), ERR_HANDLE_INVALID);
    kob_clear_error();
    buffer_handle* stale = again;
    EXPECT_EQ(kob_delete_buffer(&stale), ERR_HANDLE_INVALID);
}

// Raw frames come from the caller, so their lengths are compared with the announced ones first. A
// refusal by these checks is stored as pending and nothing is sent.
TEST_F(Wrappers, RawFramesAreCheckedBeforeAnythingIsCopied) {
    u8 reply[64], header[6];
    // Starts at 9 so that the 0 expected for the service request cannot be a leftover initial
    // value.
    u16 header_length = 9;
    // The second frame announces 7 bytes after its request word, 9 in all, while the caller passes
    // 6. The third announces 11 reply bytes for a buffer of 10. In the fourth, 10237 bytes plus 4
    // for status and count make 10241, one more than 10240.
    struct {
        const char* what;
        Bytes frame;
        u16 frame_length, reply_length;
        error_code result;
    } refused[] = {
        {"one byte", {0x22}, 1, 10, ERR_IN_PARAM_COUNT},
        {"long length beyond the frame", Frame(0x0F2E).w(7).l(0), 6, 10, ERR_IN_PARAM_COUNT},
        {"announced reply beyond the caller's", Frame(0xF626).w(11).l(0), 8, 10,
         ERR_OUT_PARAM_COUNT},
        {"reply beyond the transport", Frame(0x0000), 2, 10237, ERR_OUT_PARAM_COUNT},
        {"service request with data", Frame(0x0080).c(1), 3, 10, 0x0607},
    };
    for (auto& k : refused) {
        SCOPED_TRACE(k.what);
        // Both lengths are passed by address and may be overwritten, so each case works on copies.
        u16 fl = k.frame_length, rl = k.reply_length;
        EXPECT_EQ(kob_send_macro(c_, &fl, &rl, k.frame.data(), reply, &header_length, header),
                  k.result);
        EXPECT_EQ(lib_get_pending_error(), k.result);
        kob_clear_error();
    }
    EXPECT_TRUE(g_sent.empty());

    // A service request on this board, which has none.
    u16 fl = 2, rl = 10;
    const u8 srq[] = {0x80, 0x00};
    EXPECT_EQ(kob_send_macro(c_, &fl, &rl, srq, reply, &header_length, header),
              ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(rl, 0);
    EXPECT_EQ(header_length, 0);
    EXPECT_EQ(lib_get_pending_error(), 0);

    // A long frame goes as its head and further data; the reply comes back
    // with its count word and header.
    Bytes call = Frame(0xEE44).w(10).w(8).w(3).w(5).c(1).c(2);
    fl = static_cast<u16>(call.size());
    rl = 8;
    answer({0, {9, 9, 9}, 2});
    EXPECT_EQ(kob_send_macro(c_, &fl, &rl, call.data(), reply, &header_length, header), 0u);
    EXPECT_EQ(g_sent.back().bytes, call);
    EXPECT_EQ(g_sent.back().reply_area, 12);
    EXPECT_EQ(g_sent.back().dest, reply);
    // The reply length becomes the number of data bytes that arrived, 3, and the frame length
    // takes the extra count of the answer, 2.
    EXPECT_EQ(rl, 3);
    EXPECT_EQ(fl, 2);
    EXPECT_EQ(header_length, 6);
    // The header starts with the low byte of the request word 0xEE44.
    EXPECT_EQ(header[0], 0x44);

    // The whole-frame form takes 32 bytes at most and leaves the reply area
    // as given.
    u8 big[33] = {0x00, 0x00};
    fl = 33;
    rl = 4;
    EXPECT_EQ(kob_send_macroX(c_, &fl, &rl, big, reply, &header_length, header),
              ERR_IN_PARAM_COUNT);
    EXPECT_EQ(lib_get_pending_error(), ERR_IN_PARAM_COUNT);
    kob_clear_error();
    fl = 32;
    rl = 4;
    EXPECT_EQ(kob_send_macroX(c_, &fl, &rl, big, reply, &header_length, header), 0u);
    EXPECT_EQ(g_sent.back().bytes.size(), 32u);
    EXPECT_EQ(g_sent.back().reply_area, 4);
    EXPECT_EQ(header_length, 2);

    // Caller sizes of the CMOS requests that cannot fit the transport.
    EXPECT_EQ(kob_read_cmos(c_, 0, 10237, reply), ERR_OUT_PARAM_COUNT);
    kob_clear_error();
    EXPECT_EQ(kob_write_cmos(c_, 0, 10235, reply), ERR_IN_PARAM_COUNT);
    kob_clear_error();
}

TEST_F(Wrappers, TypeCheckCallLimitsAndProgramVersions) {
    u16 kind = 0;
    // The high digit 2 is not accepted, whereas 0x16 was. The caller still gets the raw 0x26, and
    // the error is stored because the library raises it, not the kernel.
    answer({0, {0x26, 0}, 0});
    EXPECT_EQ(kob_type_check(c_, &kind), 0x1403u);
    EXPECT_EQ(kind, 0x26);
    EXPECT_EQ(lib_get_pending_error(), 0x1403);
    kob_clear_error();
    g_sent.clear();

    u8 data[8] = {};
    // One more than the limit of 10160. The input side is tested first, then the output side with
    // a valid input count. The output count is zeroed on each refusal, even for a null connection.
    u16 in = 10161, out = 4;
    EXPECT_EQ(kob_call_func(c_, 1, 1, &in, data, &out, data), ERR_IN_PARAM_COUNT);
    EXPECT_EQ(out, 0);
    kob_clear_error();
    in = 1;
    out = 10161;
    EXPECT_EQ(kob_call_func(c_, 1, 1, &in, data, &out, data), ERR_OUT_PARAM_COUNT);
    EXPECT_EQ(out, 0);
    kob_clear_error();
    out = 4;
    EXPECT_EQ(kob_call_func(nullptr, 1, 1, &in, data, &out, data), ERR_HANDLE_INVALID);
    EXPECT_EQ(out, 0);
    kob_clear_error();
    EXPECT_TRUE(g_sent.empty());

    // The kernel's version from its identity text and build date.
    auto text = [](const char* s) { return Bytes(s, s + std::strlen(s)); };
    // Four answers for four requests: the task header, the identity text at offset 12, the date at
    // offset 22 and the century word at offset 10. They must be queued in the order in which the
    // library asks.
    answer({0, {0x00, 0x00, '1', 'G'}, 0});
    answer({0, text("Vyk1.G.003"), 0});
    answer({0, text("18.06.15"), 0});
    answer({0, text("20"), 0});
    u32 version = 0, date = 0;
    EXPECT_EQ(kob_get_prog_version(c_, 0, &version, &date), 0u);
    // Built as 0x01 from '1', 0x47 from the letter G and 0x0003 from the trailing "003".
    EXPECT_EQ(version, 0x01470003u);
    // The century "20" and the year "15" give 2015 = 0x07DF, followed by month 0x06 and day 0x12 =
    // 18. The text has day, month, year and the result has them reversed, so that later dates
    // compare greater.
    EXPECT_EQ(date, 0x07DF0612u);
    EXPECT_EQ(g_sent[0].bytes, Bytes(Frame(0x442F).w(0).w(4)));
    EXPECT_EQ(g_sent[1].bytes, Bytes(Frame(0xF64C).w(10).w(0).w(12)));
    EXPECT_EQ(g_sent[2].bytes, Bytes(Frame(0xF64C).w(8).w(0).w(22)));
    EXPECT_EQ(g_sent[3].bytes, Bytes(Frame(0x2459).w(0).w(10)));
    // A user task: the header characters only.
    answer({0, {0x07, 0x00, '2', 'B'}, 0});
    EXPECT_EQ(kob_get_prog_version(c_, 5, &version, &date), 0u);
    EXPECT_EQ(version, 0x02420000u);
    EXPECT_EQ(date, 0u);
}

TEST_F(Wrappers, BlockLimitsComeFromTheKernelEvenAtBusAddressZero) {
    EXPECT_EQ(c_->bus_address, 0);
    // The kernel's long carries the send frame in its low half and the reply frame in its high
    // half. Each is cut to 10240 and reduced by 16, but not below 0: 10176 gives 10160, 0xFFFF
    // gives 10224, 300 gives 284, and 8 and 16 both give 0.
    struct {
        u32 frames;
        u32 send, reply;
    } cases[] = {
        {10176u | 10176u << 16, 10160, 10160},
        {0xFFFFu | 300u << 16, 10224, 284},
        {8u | 16u << 16, 0, 0},
    };
    for (auto& k : cases) {
        answer({0, Frame().l(k.frames), 0});
        u32 send = 1, reply = 1;
        EXPECT_EQ(kob_get_max_blocksize(c_, &send, &reply), 0u);
        EXPECT_EQ(send, k.send);
        EXPECT_EQ(reply, k.reply);
        EXPECT_EQ(g_sent.back().bytes, Bytes(Frame(0x445A).w(0).w(96)));
    }
}

// ---- Flash ----

TEST_F(Wrappers, FlashStatePollsOnceOrGivesUpAfter801Polls) {
    // With the test clock the waits advance the board's time only. In real time the second part
    // would last more than 80 seconds.
    sim::set_clock_mode(sim::clock_mode::test);
    u64 t0 = sim::board_time_ns();
    // The reply is a word holding the state, here 1, which is the state waited for.
    answer({0, {1, 0}, 0});
    EXPECT_EQ(lib_wait_flash_state(c_, 0, 1), 0);
    EXPECT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].bytes, Bytes(Frame(0x242A).w(0).c(10).c(0)));
    // Even a first poll that succeeds costs one wait of 100 ms.
    EXPECT_GE(sim::board_time_ns() - t0, 100'000'000u);

    g_sent.clear();
    g_default = {0, {2, 0}, 0};
    t0 = sim::board_time_ns();
    EXPECT_EQ(lib_wait_flash_state(c_, 0, 1), ERR_FLASH_STATUS);
    EXPECT_EQ(g_sent.size(), 801u);
    // 801 polls at 100 ms each are 80.1 seconds. State 2 is not the one waited for, so the loop
    // runs to its end and the library stores its own error.
    EXPECT_GE(sim::board_time_ns() - t0, 80'100'000'000u);
    EXPECT_EQ(lib_get_pending_error(), ERR_FLASH_STATUS);
    kob_clear_error();

    // A failed poll ends the wait at once, unstored.
    g_sent.clear();
    answer(ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(lib_wait_flash_state(c_, 0, 1), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(lib_get_pending_error(), 0);
    // The clock mode outlives the fixture, so it must be put back or the following tests would run
    // on the test clock.
    sim::set_clock_mode(sim::clock_mode::real_time);
}

// The sub-functions of the flash-control requests sent, in order (0xFF
// for any other request).
std::vector<u8> flash_steps() {
    std::vector<u8> steps;
    // A flash-control frame is the request word 0x242A, sent low byte first, a zero word and then
    // the sub-function at index 4. Erase starts with 0x2B and write with 0x2C, so both appear as
    // 0xFF.
    for (const Sent& s : g_sent) steps.push_back(s.bytes[0] == 0x2A ? s.bytes[4] : 0xFF);
    return steps;
}

// Erase uses 11 to unlock and 12 to lock, write uses 13 and 14, and 10 polls the state. Once the
// unlock has been accepted, the lock must follow whatever fails in between, and the first error is
// the one returned.
TEST_F(Wrappers, EraseAndWriteLockTheFlashAgainOnEveryWayOut) {
    sim::set_clock_mode(sim::clock_mode::test);
    auto state = [](u8 s) { return Answer{0, {s, 0}, 0}; };
    // This kernel answers the state poll with 0x09E0: the unlock is undone.
    answer({});
    answer(ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_erase_flash(c_, 0, 0, 0, 0x20000, 0x3FFFF), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(flash_steps(), (std::vector<u8>{11, 10, 12}));

    // A full erase.
    g_sent.clear();
    // The answers in order: unlock accepted, state 1 reached, erase accepted, state 2 reached,
    // lock accepted, state 0 reached. After a failure the closing poll is left out, as the
    // sequence 11, 10, 12 above shows.
    for (const Answer& a : {Answer{}, state(1), Answer{0, {1, 0}, 0}, state(2), Answer{}, state(0)})
        answer(a);
    EXPECT_EQ(kob_erase_flash(c_, 0, 0, 0, 0x20000, 0x3FFFF), 0u);
    EXPECT_EQ(flash_steps(), (std::vector<u8>{11, 10, 0xFF, 10, 12, 10}));
    EXPECT_EQ(g_sent[2].bytes, Bytes(Frame(0x2A2B).w(0).l(0x20000).l(0x3FFFF)));

    // A write of 25000 bytes in three chunks; a failed chunk still locks.
    g_sent.clear();
    std::vector<u8> data(25000, 0x11);
    answer({});
    answer(state(3));
    // Serves the three data blocks, the lock and the last poll, which waits for state 0. Only the
    // unlock and the poll for state 3 need answers of their own.
    g_default = state(0);
    EXPECT_EQ(kob_write_flash(c_, 0, 0, 0, 0x40000, 25000, data.data()), 0u);
    EXPECT_EQ(flash_steps(), (std::vector<u8>{13, 10, 0xFF, 0xFF, 0xFF, 14, 10}));
    // Third block: 25000 - 2 * 10160 = 4680 bytes at offset 20320. The 8 added to the length are 2
    // for itself, 2 for the zero word and 4 for the address.
    EXPECT_EQ(Bytes(g_sent[4].bytes.begin(), g_sent[4].bytes.begin() + 10),
              Bytes(Frame(0x0F2C).w(4680 + 8).w(0).l(0x40000 + 20320)));
    g_sent.clear();
    answer({});
    answer(state(3));
    answer({});
    // The second block fails. The third is not sent, the lock still goes out, and the result is
    // this error although the lock itself succeeds.
    answer(0xC0E0);
    EXPECT_EQ(kob_write_flash(c_, 0, 0, 0, 0x40000, 25000, data.data()), 0xC0E0u);
    EXPECT_EQ(flash_steps(), (std::vector<u8>{13, 10, 0xFF, 0xFF, 14}));

    // A refused unlock sends no lock.
    g_sent.clear();
    answer(0x0403);
    EXPECT_EQ(kob_write_flash(c_, 0, 0, 0, 0, 4, data.data()), 0x0403u);
    EXPECT_EQ(flash_steps(), (std::vector<u8>{13}));
    sim::set_clock_mode(sim::clock_mode::real_time);
}

// The library compares the address with the connected module before it sends. The refusals are
// returned without being stored, so no error needs clearing between the calls.
TEST_F(Wrappers, OnlyTheModulesOwnFlashIsServed) {
    u8 data[4];
    u16 reply = 0;
    flash_info_record info;
    // Another slot, another layer, another bank: nothing is sent.
    EXPECT_EQ(kob_read_flash(c_, 5, 0, 0, 0, 4, data), 0x88E0u);
    EXPECT_EQ(kob_flash_mode(c_, 0, 1, 0, 0, &reply), 0x88E0u);
    EXPECT_EQ(kob_erase_flash(c_, 0, 0, 1, 0, 1), 0x88E0u);
    EXPECT_EQ(kob_get_flash_info(c_, 1, 0, 0, &info), 0x88E0u);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(lib_get_pending_error(), 0);

    // The information record decoded from its five requests.
    answer({0, {0x89, 0}, 0});
    answer({0, {0x18, 0x88}, 0});
    // Sizes come as powers of two: 25 gives a flash of 32 MiB and 17 gives blocks of 128 KiB. The
    // block count is derived from the two, 2^25 / 2^17 = 256.
    answer({0, {25, 17}, 0});
    // The byte 0x21 is split into its low digit 1 and high digit 2, and the 5 is again a power of
    // two, 32. In the last reply only the low byte, 0x80, is kept as the state.
    answer({0, {0x21, 5}, 0});
    answer({0, {0x80, 0x12}, 0});
    EXPECT_EQ(kob_get_flash_info(c_, 0, 0, 0, &info), 0u);
    EXPECT_EQ(info.manufacturer, 0x89);
    EXPECT_EQ(info.device, 0x8818);
    EXPECT_EQ(info.size, 1u << 25);
    EXPECT_EQ(info.block_size, 1u << 17);
    EXPECT_EQ(info.block_count, 256u);
    EXPECT_EQ(info.geometry_low, 1);
    EXPECT_EQ(info.geometry_high, 2);
    EXPECT_EQ(info.geometry_size, 32);
    EXPECT_EQ(info.state, 0x80);
    EXPECT_EQ(flash_steps(), (std::vector<u8>{0, 1, 2, 3, 10}));

    // Other CPU module types reset their flash; this one has none to reset.
    g_sent.clear();
    EXPECT_EQ(kob_flash_reset(c_), 0x85E0u);
    EXPECT_TRUE(g_sent.empty());
    // The type is changed in the connection record alone. That is enough to take the other branch,
    // because the reset is chosen by this field.
    c_->cpu_module_type = 12;
    EXPECT_EQ(kob_flash_reset(c_), 0u);
    ASSERT_EQ(g_sent.size(), 2u);
    // The reset is two ordinary memory writes of one byte to the same address, 0xFF first and then
    // 0x50. Length word 7 is 2 for itself, 4 for the address and 1 data byte.
    EXPECT_EQ(g_sent[0].bytes, Bytes(Frame(0x0F2E).w(7).l(0x03000000).c(0xFF)));
    EXPECT_EQ(g_sent[1].bytes, Bytes(Frame(0x0F2E).w(7).l(0x03000000).c(0x50)));

    // A start reply must echo the bus address.
    answer({0, {0, 5}, 0});
    EXPECT_EQ(kob_set_start_address(c_, 0), ERR_DEVICE_IN_USE);
    EXPECT_EQ(kob_init_module(c_), ERR_NOT_IMPLEMENTED);
}

// ---- CPU clock ----

TEST_F(Wrappers, CpuSpeedSwitchesTheClockWordAndRecordsIt) {
    u32 clock = lib_find_board(0)->window[LIB_WINDOW_CLOCK];
    // The second case already has the word for 400, so no board call is made, yet the speed is
    // recorded. The last asks for 250, which has no word of its own: it goes through the switch to
    // 0x121, the word for 100, and records 0.
    struct {
        u32 word;
        u16 speed;
        u32 written;             // the clock word after the call
        std::vector<u32> steps;  // inputs of the two board calls, none when not switched
        u16 recorded;
    } cases[] = {
        {0x121, 150, 0x1A1, {2, 1}, 150},
        {0x161, 400, 0x161, {}, 400},
        {0x1A1, 100, 0x121, {2, 2}, 100},
        {0x121, 250, 0x121, {2, 2}, 0},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.speed);
        board::reg_write32(clock, k.word);
        // Cleared after the clock word is set, so that the list holds only what the call itself
        // does.
        sim::clear_kernel_io_calls();
        g_sent.clear();
        EXPECT_EQ(kob_cpu_speed_control(c_, 9, k.speed), 0u);
        EXPECT_EQ(board::reg_read32(clock), k.written);
        auto calls = sim::kernel_io_calls();
        // Fatal, since the loop indexes both lists. The two board calls have different codes and
        // their order is fixed.
        ASSERT_EQ(calls.size(), k.steps.size());
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_EQ(calls[i].code, i == 0 ? 0x01013E8Cu : 0x01013E98u);
            EXPECT_EQ(calls[i].in_word, k.steps[i]);
        }
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].bytes, Bytes(Frame(0x065D).w(0).w(148).w(k.recorded)));
    }
    // A clock word the library cannot read, and a kernel that cannot record.
    board::reg_write32(clock, 0x101);
    // The current word must be recognised before anything is switched. 0x101 is not, and the call
    // ends with an error of its own.
    EXPECT_EQ(kob_cpu_speed_control(c_, 0, 150), 0x84E0u);
    board::reg_write32(clock, 0x121);
    // A kernel that does not offer the parameter write is tolerated, because the clock has been
    // handled by then. Any other kernel error, such as 0x1C08 below, is returned.
    answer(ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_cpu_speed_control(c_, 0, 100), 0u);
    answer(0x1C08);
    EXPECT_EQ(kob_cpu_speed_control(c_, 0, 100), 0x1C08u);

    // Other CPU module types go through indexed I/O, which this board lacks.
    c_->cpu_module_type = 12;
    g_sent.clear();
    // The arguments are checked before the hardware is reached: 3 with 8 and 1 with 10 are refused
    // with separate codes, and 1 with 16 gets as far as the indexed I/O. With this board's own
    // module type a middle argument of 9 was accepted.
    EXPECT_EQ(kob_cpu_speed_control(c_, 3, 8), 0x02DEu);
    EXPECT_EQ(kob_cpu_speed_control(c_, 1, 10), 0x03DEu);
    EXPECT_EQ(kob_cpu_speed_control(c_, 1, 16), ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(g_sent.empty());
    EXPECT_EQ(lib_get_pending_error(), 0);
}

// ---- A connection without kernel ----

TEST_F(Wrappers, WithoutKernelTheIoWordAndTheLedUseTheCarrier) {
    // Changing the link kind alone moves the wrappers from macro requests to direct access. The
    // scripted kernel stays installed, so the empty recording at the end proves that it was
    // bypassed.
    c_->link_kind = LINK_LOCAL;
    EXPECT_EQ(kob_write_io_word(c_, TEST_PORT, 0x4321), 0u);
    u16 v = 0;
    EXPECT_EQ(kob_read_io_word(c_, TEST_PORT, &v), 0u);
    EXPECT_EQ(v, 0x4321);
    EXPECT_EQ(kob_led_on(c_), 0u);
    EXPECT_TRUE(carrier().led());
    u16 state = 0;
    EXPECT_EQ(kob_led_status(c_, &state), 0u);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(kob_led_off(c_), 0u);
    EXPECT_FALSE(carrier().led());
    EXPECT_EQ(kob_led_status(c_, &state), 0u);
    EXPECT_EQ(state, 0);
    EXPECT_TRUE(g_sent.empty());
    // Indexed I/O answers without a check.
    EXPECT_EQ(kob_write_io_indexed(nullptr, 0x22, 0x40, 0xF8, 2), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(lib_get_pending_error(), 0);
}

TEST_F(Wrappers, RegisterHelpersReachTheCarrierAndItsPortWindow) {
    board_record* b = lib_find_board(0);
    ASSERT_NE(b, nullptr);
    // Register 0 carries the CPU module's bus address (slot 0, layer 0).
    EXPECT_EQ((lib_read_reg32(b, 0) >> 16) & 0xFF, 0u);
    // Bit 0x2000 carries the LED state: 0x3000 switches it on and 0x1000, the same value without
    // that bit, switches it off.
    lib_write_reg32(b, CARRIER_LED, 0x3000);
    EXPECT_TRUE(carrier().led());
    EXPECT_EQ(lib_read_reg32(b, CARRIER_LED) & 0x2000, 0x2000u);
    lib_write_reg32(b, CARRIER_LED, 0x1000);
    EXPECT_FALSE(carrier().led());

    // The 16-bit helpers address I/O ports, so the word must come back from the module's window at
    // 0x200.
    lib_write_reg16(b, TEST_PORT, 0x1234);
    EXPECT_EQ(lib_read_reg16(b, TEST_PORT), 0x1234);

    // A null board reads its fixed values and takes no write.
    EXPECT_EQ(lib_read_reg32(nullptr, 0), LIB_NO_BOARD_REG32);
    EXPECT_EQ(lib_read_reg16(nullptr, TEST_PORT), 0);
    // The LED is off and the port holds 0x1234 at this point. Writes that got through would light
    // the LED and leave 0x5555, so the two checks below would notice.
    lib_write_reg32(nullptr, CARRIER_LED, 0x3000);
    lib_write_reg16(nullptr, TEST_PORT, 0x5555);
    EXPECT_FALSE(carrier().led());
    EXPECT_EQ(lib_read_reg16(b, TEST_PORT), 0x1234);
}

}  // namespace
