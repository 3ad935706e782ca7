// An application on the default board (the CPU module at slot 0, layer 0)
// loads kobwce.dll and drives the real kernel through PKD1:: the connection,
// buffers, kernel RAM, the LED, the bus masters, raw macros, the CPU clock
// and the CPU module's own flash.
#include <board/access.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "board/addrmap.h"
#include "board/rtc.h"
#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/kernel.h"
#include "peku/settings.h"
#include "sim/onewire.h"
#include "sim/board.h"
#include "sim/interrupts.h"

namespace {

// The tests share one board, so registers, flash contents and the LED state carry over from one
// test to the next. Tests therefore set their own starting values and clear the simulator's logs
// before they count anything.
lib_test::KernelBoard* g_board = new lib_test::KernelBoard(testsupport::default_board_text());
// The comma expression registers the board during static initialisation, before main can start the
// tests, and yields true just to have a value. From then on gtest owns g_board and deletes it, so
// no test may.
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

constexpr u32 CLOCK_REGISTER = board::CLOCK_BASE;

// SetUp initialises the library and connects, and the test bodies work through h_. A fatal failure
// in SetUp skips the body, but TearDown still runs.
class Application : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(KOB(app_, kob_init_lib)(), 0u);
        u8 version[16] = {};
        ASSERT_EQ(KOB(app_, kob_connect_cpu)(0, LIB_OWN_SLOT, 0, version, &h_), 0u);
        // Kept in a member because the connect call is made here, while the fields are decoded
        // later in the version test.
        std::memcpy(version_, version, sizeof version);
    }
    void TearDown() override {
        sim::wince::enter_process(app_.pid);
        // The order is the reverse of SetUp: the connection is released while the library is still
        // initialised.
        EXPECT_EQ(KOB(app_, kob_exit_cpu)(&h_), 0u);
        EXPECT_EQ(KOB(app_, kob_exit_lib)(), 0u);
    }
    lib_test::App app_{u"app"};
    connection_record* h_ = nullptr;
    u8 version_[16] = {};
};

// Copying the bytes lets a value be read at any offset without alignment or aliasing trouble. The
// caller must make sure that sizeof(T) bytes follow p.
template <class T>
T at(const u8* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

TEST_F(Application, ConnectsToTheKernelWithItsVersionAndBlockLimits) {
    EXPECT_EQ(h_->link_kind, LINK_KERNEL);
    EXPECT_EQ(h_->bus_address, 0);
    // The 16 version bytes hold a 16-bit value at offset 0 and 32-bit values at 4, 8 and 12.
    EXPECT_EQ(at<u16>(version_), 6);
    EXPECT_EQ(at<u32>(version_ + 4), 0x01470003u);
    EXPECT_EQ(at<u32>(version_ + 8), 0u);
    EXPECT_EQ(at<u32>(version_ + 12), 0x07DF0612u);
    u32 send = 0, reply = 0;
    EXPECT_EQ(KOB(app_, kob_get_max_blocksize)(h_, &send, &reply), 0u);
    EXPECT_EQ(send, 10160u);
    EXPECT_EQ(reply, 10160u);
    // The limits are also kept in the connection record, so the call's answers and the record have
    // to agree.
    EXPECT_EQ(h_->send_block_limit, 10160u);
    EXPECT_EQ(h_->reply_block_limit, 10160u);
    u16 kind = 0;
    EXPECT_EQ(KOB(app_, kob_type_check)(h_, &kind), 0u);
    EXPECT_EQ(kind, 6);

    u16 count = 0, first = 0;
    master_entry entry{};
    EXPECT_EQ(KOB(app_, kob_get_master_list)(h_, &count, &first, &entry), 0u);
    EXPECT_EQ(count, 8);
    EXPECT_EQ(first, 1);

    ram_info_record info{};
    EXPECT_EQ(KOB(app_, kob_get_ram_info)(h_, &info), 0u);
    u32 free = 0;
    EXPECT_EQ(KOB(app_, kob_get_free_ram)(h_, &free, 0), 0u);
    // Two separate calls are compared, which works because nothing is allocated between them.
    EXPECT_EQ(info.free, free);
    EXPECT_GT(info.size, 0u);
    EXPECT_EQ(info.end - info.start, free);

    // The synchronisation macro as a raw frame.
    const u8 sync[] = {0x00, 0x00};
    u8 out[8], header[6] = {};
    // reply_length goes in as the capacity, 8, and comes back as the count, 0: the answer to this
    // frame is just a two-byte header.
    u16 frame_length = 2, reply_length = sizeof out, header_length = 0;
    EXPECT_EQ(KOB(app_, kob_send_macro)(h_, &frame_length, &reply_length, sync, out, &header_length,
                                        header),
              0u);
    EXPECT_EQ(reply_length, 0);
    EXPECT_EQ(header_length, 2);
    EXPECT_EQ(header[1], 0x02);

    // Commands this kernel does not serve.
    u8 cmos[4];
    EXPECT_EQ(KOB(app_, kob_read_cmos)(h_, 0, 4, cmos), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(KOB(app_, kob_write_cmos)(h_, 0, 4, cmos), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(KOB(app_, kob_get_mini_os_error)(h_), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(KOB(app_, kob_set_start_address)(h_, 0), ERR_NOT_IMPLEMENTED);
}

TEST_F(Application, BufferModesMoveAllOrWhatThereIs) {
    const memory_request_record request{3, 1, 0};
    // 14 bytes leave room for 4 more after the ten written first, which the partial write at the
    // end depends on.
    u32 size = 14;
    buffer_handle* b = nullptr;
    ASSERT_EQ(KOB(app_, kob_create_buffer)(h_, &request, &size, &b), 0u);
    ASSERT_NE(b, nullptr);
    u8 in[10], out[100] = {};
    for (int i = 0; i < 10; ++i) in[i] = static_cast<u8>(0x40 + i);
    u32 count = 10;
    ASSERT_EQ(KOB(app_, kob_set_buffer)(b, 0, &count, in), 0u);
    // Asks the library afresh on each call. The check inside is an EXPECT because a gtest ASSERT
    // cannot be used in a function that returns a value.
    auto used = [&] {
        u32 u = 0, f = 0;
        EXPECT_EQ(KOB(app_, kob_get_buffer_status)(b, &u, &f), 0u);
        return u;
    };
    // All or nothing: too few bytes, nothing moves.
    count = 100;
    // The second argument is the mode: 0 moves all or nothing, 1 moves what it can, 3 reads
    // without removing. count is the number wanted on the way in and the number moved on the way
    // out, so it is set again before the next call.
    EXPECT_EQ(KOB(app_, kob_get_buffer)(b, 0, &count, out), 0x25D7u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(used(), 10u);
    // Peek what there is: the bytes stay.
    count = 100;
    EXPECT_EQ(KOB(app_, kob_get_buffer)(b, 3, &count, out), 0u);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(used(), 10u);
    // Take what there is.
    std::memset(out, 0, sizeof out);
    count = 100;
    EXPECT_EQ(KOB(app_, kob_get_buffer)(b, 1, &count, out), 0u);
    EXPECT_EQ(count, 10u);
    EXPECT_EQ(std::memcmp(out, in, 10), 0);
    EXPECT_EQ(used(), 0u);
    // Write what fits into the 4 bytes left.
    count = 10;
    ASSERT_EQ(KOB(app_, kob_set_buffer)(b, 0, &count, in), 0u);
    // Ten of the 14 bytes are in use again, so a request for ten moves 14 - 10 = 4.
    count = 10;
    EXPECT_EQ(KOB(app_, kob_set_buffer)(b, 1, &count, in), 0u);
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(used(), 14u);

    EXPECT_EQ(KOB(app_, kob_delete_buffer)(&b), 0u);
    EXPECT_EQ(b, nullptr);
    // The first delete set b to null, so a second one through the same variable is refused instead
    // of freeing the buffer twice.
    EXPECT_EQ(KOB(app_, kob_delete_buffer)(&b), ERR_HANDLE_INVALID);
    KOB(app_, kob_clear_error)();
}

TEST_F(Application, KernelRamWrittenAndReadBackInChunks) {
    const memory_request_record request{1, 2, 0};
    // size is the wish on the way in and the size granted on the way out, which may be larger.
    u32 size = 25000, address = 0;
    ASSERT_EQ(KOB(app_, kob_allocate_ram)(h_, &request, &size, &address), 0u);
    ASSERT_GE(size, 25000u);
    std::vector<u8> data(25000), back(25000);
    // The pattern repeats after 256 bytes. A full block of 10160 bytes is no multiple of 256 (the
    // remainder is 176), so a chunk stored one block off would not match. 25000 bytes need at
    // least three blocks.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i * 13 + 1);
    u32 count = 25000;
    EXPECT_EQ(KOB(app_, kob_write_memory)(h_, address, &count, data.data()), 0u);
    EXPECT_EQ(count, 25000u);
    EXPECT_EQ(KOB(app_, kob_read_memory)(h_, address, &count, back.data()), 0u);
    EXPECT_EQ(count, 25000u);
    EXPECT_EQ(back, data);
}

TEST_F(Application, TheLedIsSeenOnTheCarrierAndByItsStatus) {
    sim::Carrier& carrier = g_board->board()->carrier();
    // 9 is neither status value, so a call that leaves state alone is noticed.
    u16 state = 9;
    EXPECT_EQ(KOB(app_, kob_led_on)(h_), 0u);
    EXPECT_TRUE(carrier.led());
    EXPECT_EQ(KOB(app_, kob_led_status)(h_, &state), 0u);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(KOB(app_, kob_led_off)(h_), 0u);
    EXPECT_FALSE(carrier.led());
    EXPECT_EQ(KOB(app_, kob_led_status)(h_, &state), 0u);
    EXPECT_EQ(state, 0);
}

TEST_F(Application, CpuSpeedSwitchesAndRecordsTheClock) {
    board::reg_write32(CLOCK_REGISTER, 0x121);
    sim::clear_kernel_io_calls();
    EXPECT_EQ(KOB(app_, kob_cpu_speed_control)(h_, 0, 150), 0u);
    // From 0x121 to 0x1A1 just bit 0x80 changes; the other bits of the register must survive.
    EXPECT_EQ(board::reg_read32(CLOCK_REGISTER), 0x1A1u);
    auto calls = sim::kernel_io_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].code, 0x01013E8Cu);
    EXPECT_EQ(calls[0].in_word, 2u);
    EXPECT_EQ(calls[1].code, 0x01013E98u);
    EXPECT_EQ(calls[1].in_word, 1u);
    u16 mhz = 0;
    EXPECT_EQ(KOB(app_, kob_read_par_ushort)(h_, 0, SPB_CPU_CLOCK_MHZ, &mhz), 0u);
    EXPECT_EQ(mhz, 150);

    board::reg_write32(CLOCK_REGISTER, 0x161);
    sim::clear_kernel_io_calls();
    EXPECT_EQ(KOB(app_, kob_cpu_speed_control)(h_, 0, 400), 0u);
    // The register already holds what 400 asks for, so it is not rewritten and no kernel call is
    // made, yet the recorded clock still moves from 150 to 400.
    EXPECT_EQ(board::reg_read32(CLOCK_REGISTER), 0x161u);
    EXPECT_TRUE(sim::kernel_io_calls().empty());
    EXPECT_EQ(KOB(app_, kob_read_par_ushort)(h_, 0, SPB_CPU_CLOCK_MHZ, &mhz), 0u);
    EXPECT_EQ(mhz, 400);
}

TEST_F(Application, TheCpuModulesOwnFlash) {
    sim::Flash& flash = g_board->board()->flash();
    // The kernel does not answer the state poll: the erase ends there, and
    // the block it unlocked is locked again.
    u16 reply = 0;
    ASSERT_EQ(KOB(app_, kob_flash_mode)(h_, 0, 0, 0, 12, &reply), 0u);  // lock block 0
    ASSERT_TRUE(flash.locked(0));
    // Drops the commands of the lock just made, so the log holds those of the erase alone. The
    // final lock state by itself would also fit an erase that never unlocked the block.
    flash.clear_command_log();
    EXPECT_EQ(KOB(app_, kob_erase_flash)(h_, 0, 0, 0, 0x20000, 0x3FFFF), ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(flash.locked(0));
    // Lock commands (0x60, then 0xD0 to unlock or 0x01 to lock) on block 0.
    std::vector<u16> locks;
    bool confirm = false;
    for (const auto& c : flash.command_log()) {
        if (confirm && c.offset < 0x20000) locks.push_back(c.value);
        // Remembers whether this command was 0x60, which makes the next one its confirmation. The
        // sequence 0x60, 0xD0, 0x60, 0x01 thus yields 0xD0, 0x01.
        confirm = c.value == 0x60;
    }
    EXPECT_EQ(locks, (std::vector<u16>{0xD0, 0x01}));

    // 12000 bytes exceed the 10160-byte block limit, so the read needs more than one block.
    constexpr u32 OFFSET = 0x100000, COUNT = 12000;
    for (u32 i = 0; i < COUNT; ++i) flash.contents()[OFFSET + i] = static_cast<u8>(i * 3);
    std::vector<u8> back(COUNT);
    EXPECT_EQ(KOB(app_, kob_read_flash)(h_, 0, 0, 0, OFFSET, COUNT, back.data()), 0u);
    EXPECT_EQ(std::memcmp(back.data(), flash.contents() + OFFSET, COUNT), 0);
    // The flash of another module is not this kernel's to read.
    EXPECT_EQ(KOB(app_, kob_read_flash)(h_, 5, 0, 0, OFFSET, 16, back.data()), 0x88E0u);
}

}  // namespace

namespace {

// An application's new time reaches the running kernel, which sets the
// processor's counter and the 1-Wire chip, whose battery keeps it for the
// next start.
TEST_F(Application, TheTimeSetByAnApplicationReachesTheClockChip) {
    const packed_time set{30, 15, 10, 24, 12, 2026, 0};
    ASSERT_EQ(KOB(app_, kob_set_date_and_time)(h_, &set), 0u);
    // SYSTEMTIME has the day of the week between month and day; SystemTimeToFileTime ignores it,
    // so 0 will do.
    SYSTEMTIME t1980{1980, 1, 0, 1, 0, 0, 0, 0}, st{2026, 12, 0, 24, 10, 15, 30, 0};
    FILETIME f1980, fset;
    ASSERT_TRUE(SystemTimeToFileTime(&t1980, &f1980));
    ASSERT_TRUE(SystemTimeToFileTime(&st, &fset));
    auto ticks = [](const FILETIME& f) { return (u64(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    // FILETIME counts 100 ns steps, so dividing by 10,000,000 gives the seconds since the start of
    // 1980, the count both clocks keep.
    const double want = double((ticks(fset) - ticks(f1980)) / 10000000);
    sim::OneWireClock* chip = g_board->board()->onewire();
    ASSERT_NE(chip, nullptr);
    // Two seconds of tolerance, because the clocks run on between the setting and the reading.
    EXPECT_NEAR(double(chip->time()), want, 2.0);
    EXPECT_NEAR(double(board::reg_read32(board::RCNR)), want, 2.0);
}

}  // namespace
