// Board control in the test's own process: the interrupt masks, the timers,
// the flash header's version words and the power operation with the
// exports on it, on a board with the CPU module and a test module.
#include <gtest/gtest.h>
#include <pkfuncs.h>
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/cpu.h"
#include "board/ethernet.h"
#include "board/intc.h"
#include "board/ost.h"
#include "board/rtc.h"
#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/flash_header.h"
#include "sim/board_image.h"
#include "sim/clock.h"
#include "sim/ethernet.h"
#include "sim/interrupts.h"
#include "sim/wince.h"
#include "testsupport/board.h"

namespace {

// Booted during static initialisation, before the first test. The module in slot 1 gives the tests
// a connection that is not the CPU module's, which the refusals in the power tests need.
const bool booted = testsupport::boot_once(
    {.config = "numbering = \"linear\"\n"
               "[cpu]\nslot = 0\ntype = 0x0600\nrevision = 1\n"
               "[[module]]\nslot = 1\nmodel = \"test\"\ntype = 0x0F01\nrevision = 1\n",
     .quiet_unclaimed = true});

using board::ICIP, board::ICMR, board::ICPR, board::OSMR1, board::OSCR, board::OSSR, board::OIER;
constexpr u32 OST_MATCH1 = board::irq_bit(board::IRQ_OST1);

using BoardControl = lib_test::Library;

TEST_F(BoardControl, TheInterruptMaskIsClearedAndRestored) {
    // A failed mapping of the controller is answered and tried again.
    sim::wince::fail_mapping(board::physical_to_kernel(0x40D00000, 24));
    // All ones is the answer for a failed mapping. The failure is used up by this call, so the
    // kob_disable_int further down maps the controller and works.
    EXPECT_EQ(kob_disable_int(), 0xFFFFFFFFu);

    // An OS-timer match pending on its source, with the processor's
    // interrupts excluded so that the image's handler leaves it pending.
    const u32 icmr = board::reg_read32(ICMR), oier = board::reg_read32(OIER);
    const u32 irq = board::cpu_interrupts_off();
    // Two bits are set, so the saved value proves that the whole mask comes back and not just the
    // timer's bit.
    board::reg_write32(ICMR, OST_MATCH1 | 1u);
    board::reg_write32(OIER, board::OIER_E1);
    // 40 ticks of the 3.6864 MHz counter are about 11 microseconds, so the match comes soon after
    // this write and the loop below ends quickly.
    board::reg_write32(OSMR1, board::reg_read32(OSCR) + 40);
    while (!(board::reg_read32(OSSR) & board::OSSR_M1)) Sleep(1);
    // ICPR shows a pending source whatever the mask says, while ICIP shows it after masking. The
    // test uses the pair to tell a held interrupt from a lost one.
    ASSERT_TRUE(board::reg_read32(ICPR) & OST_MATCH1);

    // Returns the old mask and writes zero to the register. The caller has to keep the result, as
    // it is what kob_enable_int needs to restore the mask.
    u32 saved = kob_disable_int();
    EXPECT_EQ(saved, OST_MATCH1 | 1u);
    EXPECT_EQ(board::reg_read32(ICMR), 0u);
    EXPECT_EQ(board::reg_read32(ICIP), 0u);  // nothing reaches the processor
    // The failure value of kob_disable_int is ignored here, so a caller may hand back its result
    // unchecked without unmasking every source.
    kob_enable_int(0xFFFFFFFF);
    EXPECT_EQ(board::reg_read32(ICMR), 0u);
    kob_enable_int(saved);
    EXPECT_EQ(board::reg_read32(ICMR), saved);
    // The match was held back while masked and shows again as soon as the mask returns.
    EXPECT_TRUE(board::reg_read32(ICIP) & OST_MATCH1);

    // The match is cleared at its source first, by writing its bit, and the processor's interrupts
    // come back last. In another order the pending match could reach the image's handler.
    board::reg_write32(OSSR, board::OSSR_M1);
    board::reg_write32(OIER, oier);
    board::reg_write32(ICMR, icmr);
    board::cpu_interrupts_restore(irq);
}

TEST_F(BoardControl, TheEthernetInterruptMaskInBank2) {
    sim::clear_ethernet_writes();
    EXPECT_EQ(kob_enable_eth_irq(), 0u);
    EXPECT_EQ(sim::ethernet_interrupt_mask(), 0xB3);
    EXPECT_EQ(kob_disable_eth_irq(), 0u);
    EXPECT_EQ(sim::ethernet_interrupt_mask(), 0x00);
    std::vector<sim::ethernet_write> w = sim::ethernet_writes();
    // A fatal check, because the loop below indexes four entries.
    ASSERT_EQ(w.size(), 4u);
    // Each mask write is preceded by a selection of bank 2, so neither call relies on the bank
    // left by the other. The mask sits in the high byte of a 16-bit write: 0xB300 carries 0xB3.
    const sim::ethernet_write want[] = {{2, board::ETH_BANK_SELECT, 2, 0x3302},
                                        {2, board::ETH_INTERRUPT, 2, 0xB300},
                                        {2, board::ETH_BANK_SELECT, 2, 0x3302},
                                        {2, board::ETH_INTERRUPT, 2, 0x0000}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(w[i].bank, want[i].bank) << i;
        EXPECT_EQ(w[i].offset, want[i].offset) << i;
        EXPECT_EQ(w[i].width, want[i].width) << i;
        EXPECT_EQ(w[i].value, want[i].value) << i;
    }
}

TEST_F(BoardControl, TimersAndTheFlashHeaderWords) {
    u32 a = kob_get_systemtimer();
    Sleep(2);
    u32 b = kob_get_systemtimer();
    // The unsigned difference stays right when the counter wraps between the two readings. The
    // upper bound catches a counter that ran backwards, which would give a huge difference.
    EXPECT_GT(b - a, 3686u);  // 1 ms of 3.6864 MHz at least
    EXPECT_LT(b - a, 0x80000000u);

    connection_record* c = connect();
    u32 stamp = 0;
    EXPECT_EQ(kob_get_timestamp(c, &stamp), 0u);
    EXPECT_EQ(stamp, board::reg_read32(board::RCNR));
    EXPECT_EQ(kob_get_timestamp(nullptr, &stamp), ERR_HANDLE_INVALID);
    // The refused null handle left a pending error, which would upset the check at the end of this
    // test.
    lib_set_pending_error(ERR_OK);

    const u32 header = board::FLASH_BASE + FLASH_HEADER_OFFSET;
    for (u32 i : {0u, 1u, 3u, 7u}) {
        // A start value that shows up if the call succeeds without storing anything.
        u32 v = 0xDEAD;
        EXPECT_EQ(kob_get_ce_version(i, &v), 0u);
        // Index i is the word at byte 4 * i, so index 7 reads byte 28, the last word of the 32
        // mapped bytes.
        EXPECT_EQ(v, board::reg_read32(header + 4 * i)) << i;
    }
    // Index 8 maps nothing: the failure set up for the next mapping is
    // still there for the call after it.
    sim::wince::fail_mapping(board::physical_to_kernel(FLASH_HEADER_OFFSET, 32));
    u32 v = 0;
    EXPECT_EQ(kob_get_ce_version(8, &v), ERR_WRONG_TYPE_PARAM);
    // This call meets the failure set up above. Neither it nor the bad index leaves a pending
    // error.
    EXPECT_EQ(kob_get_ce_version(0, &v), ERR_DRIVER_SERVICE);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
}

// The board's power events, with what had happened when each came.
struct PowerEvent {
    sim::power_event kind;
    // Board time, compared with the time at the start of the operation to measure the wait.
    u64 at_ns;
    // Counted from fs_before_, not from the start of the program.
    std::size_t file_system_calls;
    bool prepared;  // the HAL code was issued before
};

// The handler takes a snapshot at the moment a power event arrives. The tests can then check
// afterwards what had been done before the event, not merely that it was done at some point.
class Power : public BoardControl {
  protected:
    void SetUp() override {
        BoardControl::SetUp();
        sim::set_clock_mode(sim::clock_mode::test);
        sim::clear_kernel_io_calls();
        // The recorder is not emptied, so its present length marks where this test's calls begin.
        fs_before_ = sim::wince::recorded().file_system_power.size();
        events_.clear();
        sim::set_power_handler([this](sim::power_event e, const std::string&) {
            bool prepared = false;
            // Looks through the whole log, so a preparation left from an earlier operation would
            // count too. Tests that run several operations clear the log between them.
            for (const auto& k : sim::kernel_io_calls())
                if (k.code == LIB_HAL_PREPARE_RESET && k.in_size == 0) prepared = true;
            events_.push_back({e, sim::board_time_ns(), file_system_calls().size(), prepared});
        });
    }
    void TearDown() override {
        // The handler holds this fixture's address, so it is removed before the fixture goes away.
        sim::set_power_handler(nullptr);
        sim::set_clock_mode(sim::clock_mode::real_time);
        BoardControl::TearDown();
    }
    // Returns a copy of the calls recorded after fs_before_; moving that mark forward hides the
    // earlier ones.
    std::vector<u32> file_system_calls() const {
        std::vector<u32> all = sim::wince::recorded().file_system_power;
        return std::vector<u32>(all.begin() + static_cast<long>(fs_before_), all.end());
    }
    std::size_t fs_before_ = 0;
    std::vector<PowerEvent> events_;
};

TEST_F(Power, ResetAndPowerOffPrepareSwitchTheFileSystemsOffAndWait) {
    for (u16 action : {LIB_POWER_RESET, LIB_POWER_OFF}) {
        // The log, the mark and the events are all reset for each action. Otherwise the second
        // pass would find the preparation and the event of the first.
        sim::clear_kernel_io_calls();
        fs_before_ = sim::wince::recorded().file_system_power.size();
        events_.clear();
        u64 start = sim::board_time_ns();
        EXPECT_EQ(op_power(lib_find_board(0), action), ERR_OK);
        ASSERT_EQ(events_.size(), 1u) << action;
        EXPECT_EQ(events_[0].kind, action == LIB_POWER_RESET ? sim::power_event::reset
                                                             : sim::power_event::power_off);
        EXPECT_TRUE(events_[0].prepared);
        // One call had been made when the event came, so the file systems were off before the
        // board went down.
        EXPECT_EQ(events_[0].file_system_calls, 1u);
        // At least two seconds of board time lie between the start and the event.
        EXPECT_GE(events_[0].at_ns - start, 2'000'000'000u);
        // The list still holds that single entry afterwards, so nothing was switched on again.
        EXPECT_EQ(file_system_calls(), std::vector<u32>{FSNOTIFY_POWER_OFF});
    }
    // The file-system actions alone, and an action that does nothing.
    fs_before_ = sim::wince::recorded().file_system_power.size();
    EXPECT_EQ(op_power(lib_find_board(0), LIB_POWER_FS_OFF), ERR_OK);
    EXPECT_EQ(op_power(lib_find_board(0), LIB_POWER_FS_ON), ERR_OK);
    EXPECT_EQ(op_power(lib_find_board(0), 3), ERR_OK);
    EXPECT_EQ(file_system_calls(), (std::vector<u32>{FSNOTIFY_POWER_OFF, FSNOTIFY_POWER_ON}));
}

TEST_F(Power, ResetEmptiesEveryConnectionsListsAndKeepsTheRecords) {
    // An unknown board is refused before any power event, and the error stays pending until it is
    // cleared.
    EXPECT_EQ(kob_reset_board(3, 10), ERR_NO_BOARD);
    EXPECT_EQ(lib_get_pending_error(), ERR_NO_BOARD);
    EXPECT_TRUE(events_.empty());
    lib_set_pending_error(ERR_OK);

    connection_record* own = connect();
    connection_record* other = nullptr;
    ASSERT_EQ(kob_connect_cpu_int(0, 1, 0, &other), 0u);
    board_record* b = lib_find_board(0);
    // Given a value so that the 0 checked after the reset can come from nothing but the reset.
    b->config_scan_table = addr_of(lib_alloc(64));

    lib_set_pending_error(ERR_NO_MODULE);
    EXPECT_EQ(kob_reset_board(0, 7), 0u);  // the pending error is cleared first
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, sim::power_event::reset);
    // The second argument of the reset is stored as the board's timeout.
    EXPECT_EQ(b->timeout, 7);
    EXPECT_EQ(b->config_scan_table, 0u);
    // Both connections to the board lose their lists, though the reset was asked for by board
    // number and not through either of them.
    for (connection_record* c : {own, other}) {
        EXPECT_EQ(c->first_callback_block, 0u);
        EXPECT_EQ(c->first_mdd, 0u);
        EXPECT_EQ(c->first_buffer, 0u);
        EXPECT_EQ(kob_get_slot(c, nullptr, nullptr), 0u);  // still valid
    }
}

TEST_F(Power, OnlyTheCpuModulesConnectionSwitchesFileSystemsOrPowersDown) {
    connection_record* other = nullptr;
    ASSERT_EQ(kob_connect_cpu_int(0, 1, 0, &other), 0u);
    EXPECT_NE(other->cpu_module_type, CPU_MODULE_TYPE);
    // The refusal is just returned: no pending error, no file-system call and no power event. A
    // null handle, further down, does leave a pending error.
    EXPECT_EQ(kob_deactivate_flash_file_system(other), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_activate_flash_file_system(other), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_activity_down(other), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
    EXPECT_TRUE(file_system_calls().empty());
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(kob_activity_down(nullptr), ERR_HANDLE_INVALID);
    lib_set_pending_error(ERR_OK);

    connection_record* own = connect();
    EXPECT_EQ(kob_deactivate_flash_file_system(own), 0u);
    EXPECT_EQ(kob_activate_flash_file_system(own), 0u);
    // Just the two calls of the CPU module's connection are recorded, in the order they were made.
    EXPECT_EQ(file_system_calls(), (std::vector<u32>{FSNOTIFY_POWER_OFF, FSNOTIFY_POWER_ON}));
    EXPECT_EQ(kob_activity_down(own), 0u);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].kind, sim::power_event::power_off);
    EXPECT_EQ(sim::wince::recorded().power_off > 0, true);
}

// Without PKD1: the connection is of link kind 5 and its board's service
// thread waits on the message driver's named event.
TEST_F(BoardControl, TheDeviceLinkServiceThreadWaitsOnItsEventAndStops) {
    ASSERT_EQ(kob_init_lib(), 0u);
    connection_record* c = connect();
    ASSERT_EQ(c->link_kind, LINK_LOCAL);
    ASSERT_EQ(kob_set_service(c, nullptr), 0u);
    board_record* b = c->board;
    ASSERT_NE(b->message_event, 0u);
    EXPECT_EQ(b->service_thread_state, LIB_SRQ_RUNNING);
    char name[64];
    // The name contains the process number in decimal, and the test has to build it exactly as the
    // library does to reach the same event.
    std::snprintf(name, sizeof name, "TARNEK Message MDD event %u", unsigned(b->process_id));
    WCHAR wide[64] = {};
    // Widening character by character is enough for this plain ASCII name; the zero-filled array
    // supplies the end.
    for (int i = 0; name[i]; ++i) wide[i] = static_cast<WCHAR>(name[i]);
    // For a name in use CreateEventW returns a handle to the existing object and reports
    // ERROR_ALREADY_EXISTS. That proves the library made the event, so the error has to be read
    // before any other call can change it.
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, wide);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    // The driver's signal: the thread asks for the count (not answered
    // yet) and waits again.
    SetEvent(e);
    // Gives the thread time to wake and handle the signal. Still running afterwards means that it
    // did not end on the unanswered request.
    Sleep(20);
    EXPECT_EQ(b->service_thread_state, LIB_SRQ_RUNNING);
    CloseHandle(e);
    EXPECT_EQ(kob_exit_lib(), 0u);
    // The exit ends the thread and clears both handles. The board record itself can still be read
    // after the exit.
    EXPECT_EQ(b->service_thread_state, LIB_SRQ_ENDED);
    EXPECT_EQ(b->message_event, 0u);
    EXPECT_EQ(b->service_thread, 0u);
}

}  // namespace
