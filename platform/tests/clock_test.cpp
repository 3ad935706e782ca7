// The board clock: test-mode time, waits and sleeps, device-access charging,
// the OS timer's counter and matches, and what a watchdog reset keeps.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "board_fixture.h"
#include "testsupport/folders.h"

using namespace fixture;

TEST(ClockConversions, OsTimerTicksAndNanoseconds) {
    EXPECT_EQ(sim::ns_to_ost_ticks(1'000'000'000), 3686400u);
    EXPECT_EQ(sim::ns_to_ost_ticks(1'000'000), 3686u);
    for (u64 k : {1ull, 3686ull, 3687ull, 36864ull, 4294967296ull, 123456789012ull}) {
        u64 t = sim::ost_ticks_to_ns(k);
        EXPECT_EQ(sim::ns_to_ost_ticks(t), k) << k;  // first nanosecond of tick k
        EXPECT_EQ(sim::ns_to_ost_ticks(t - 1), k - 1) << k;
    }
}

using ClockTest = Board;

TEST_F(ClockTest, TestModeTimeMovesOnlyWhenMoved) {
    u64 t0 = sim::board_time_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sim::board_time_ns(), t0);
    sim::clock_advance_ns(2'500'000);
    EXPECT_EQ(sim::board_time_ns(), t0 + 2'500'000);
    sim::clock_advance_to(t0);  // never backwards
    EXPECT_EQ(sim::board_time_ns(), t0 + 2'500'000);
    sim::board_sleep_ns(1'000'000'000);  // a sleep moves time to its wake-up time
    EXPECT_EQ(sim::board_time_ns(), t0 + 1'002'500'000);
}

TEST_F(ClockTest, DeviceAccessesChargeTimeSoBusyWaitsEnd) {
    u64 t0 = sim::board_time_ns();
    (void)reg_read32(OSCR);
    EXPECT_EQ(sim::board_time_ns() - t0, 100u);
    sim::set_unclaimed_logging(false);
    (void)reg_read16(MODULE_REG16_BASE);  // a module-bus cycle
    sim::set_unclaimed_logging(true);
    EXPECT_EQ(sim::board_time_ns() - t0, 1100u);
    // A 1 ms busy-wait on the counter ends after about 1 ms of board time.
    u32 start = reg_read32(OSCR);
    u64 t1 = sim::board_time_ns();
    while (reg_read32(OSCR) - start < TICK) {}
    u64 waited = sim::board_time_ns() - t1;
    EXPECT_GE(waited, 999'000u);
    EXPECT_LE(waited, 1'001'000u);
}

// A counter wait passes its ticks in board time even when reads cost none
// (the reads alone would never end it), firing the matches on the way; a
// word that does not count ends it after its reads.
TEST_F(ClockTest, CounterWaitPassesItsTicksInBoardTime) {
    sim::free_access_scope free;
    reg_write32(OIER, 2);
    const u32 start = reg_read32(OSCR);
    reg_write32(OSMR1, start + 20);
    const u32 end = reg_wait_count32(OSCR, start, 40, 1000);
    EXPECT_EQ(end - start, 40u);
    EXPECT_EQ(reg_read32(OSCR) - start, 40u);
    EXPECT_EQ(reg_read32(OSSR) & 2, 2u);
    reg_write32(OSSR, 2);
    reg_write32(OIER, 0);
    EXPECT_EQ(reg_wait_count32(OSCR, start, 10, 1000) - start, 40u) << "already passed";
    static u32 still = 7;
    EXPECT_EQ(reg_wait_count32(addr_of(&still), 7, 5, 100), 7u);
}

TEST_F(ClockTest, TimedWaitWakesWhenAnotherThreadMovesTimePastItsDeadline) {
    // This thread is known to the board and runs: the waiter never moves
    // time itself here.
    sim::known_thread_scope known;
    std::mutex m;
    std::condition_variable cv;
    u64 deadline = sim::board_time_ns() + 5'000'000'000;
    std::atomic<bool> done{false};
    bool result = true;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lk(m);
        result = sim::board_wait_until(lk, cv, deadline, [] { return false; });
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    sim::clock_advance_ns(4'999'999'999);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    sim::clock_advance_ns(1);
    waiter.join();
    EXPECT_FALSE(result);
}

TEST_F(ClockTest, TimedWaitNobodyEndsMovesTimeToItsDeadline) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    u64 t0 = sim::board_time_ns();
    EXPECT_FALSE(sim::board_wait_until(lk, cv, t0 + 30'000'000'000, [] { return false; }));
    EXPECT_EQ(sim::board_time_ns(), t0 + 30'000'000'000);
}

TEST_F(ClockTest, TimedWaitSatisfiedByAnotherThreadEndsWithoutMovingTime) {
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    u64 t0 = sim::board_time_ns();
    // The setter is known to the board from its creation: until it has run,
    // board time stands still, however late the host runs it.
    std::thread setter = sim::known_thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        std::lock_guard<std::mutex> g(m);
        flag = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(m);
    EXPECT_TRUE(sim::board_wait_until(lk, cv, t0 + 1'000'000'000, [&] { return flag; }));
    lk.unlock();  // the setter may still need the mutex
    setter.join();
    EXPECT_EQ(sim::board_time_ns(), t0);
}

TEST_F(ClockTest, EventsFireInOrderAtTheirOwnTimes) {
    std::vector<std::pair<int, u64>> fired;
    u64 t0 = sim::board_time_ns();
    sim::clock_event a([&](u64 due) { fired.push_back({1, due}); });
    sim::clock_event b([&](u64 due) { fired.push_back({2, due}); });
    sim::clock_event c([&](u64 due) { fired.push_back({3, due}); });
    b.schedule(t0 + 300);
    a.schedule(t0 + 100);
    c.schedule(t0 + 200);
    c.cancel();
    sim::clock_advance_ns(1000);
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0], (std::pair<int, u64>{1, t0 + 100}));
    EXPECT_EQ(fired[1], (std::pair<int, u64>{2, t0 + 300}));
}

using OsTimer = Board;

TEST_F(OsTimer, CounterRunsAt3_6864MHzAndWraps) {
    reg_write32(OSCR, 0xFFFFFF00u);
    sim::clock_advance_ns(sim::ost_ticks_to_ns(0x200));
    u32 c = reg_read32(OSCR);
    EXPECT_GE(c, 0x100u);  // wrapped past zero
    EXPECT_LE(c, 0x101u);
}

TEST_F(OsTimer, MatchFiresOnlyWhenTheCounterCrossesIt) {
    reg_write32(OSCR, 1000);
    reg_write32(OSMR1, 500);  // in the past: not at once, only when the counter comes round
    sim::clock_advance_ns(1'000'000);
    EXPECT_EQ(reg_read32(OSSR) & 2, 0u);
    reg_write32(OSMR0, reg_read32(OSCR));  // at the counter: not fired either
    sim::clock_advance_ns(sim::ost_ticks_to_ns(10));
    EXPECT_EQ(reg_read32(OSSR) & 1, 0u);
    // Match 1 comes round after 2^32 - 500 - (count now) ticks.
    u32 now = reg_read32(OSCR);
    u64 left = (u64(1) << 32) - now + 500;
    sim::clock_advance_ns(sim::ost_ticks_to_ns(left) - 1'000);
    EXPECT_EQ(reg_read32(OSSR) & 2, 0u);
    sim::clock_advance_ns(2'000);
    EXPECT_EQ(reg_read32(OSSR) & 2, 0u)
        << "a match passed while its enable is clear leaves no status";
    reg_write32(OIER, 2);
    EXPECT_EQ(reg_read32(ICPR) & (1u << 27), 0u);
    // With the enable set the crossing sets the status, and the interrupt.
    reg_write32(OSMR1, reg_read32(OSCR) + 10);
    sim::clock_advance_ns(sim::ost_ticks_to_ns(20));
    EXPECT_EQ(reg_read32(OSSR) & 2, 2u);
    EXPECT_NE(reg_read32(ICPR) & (1u << 27), 0u);
    reg_write32(OIER, 0);
    EXPECT_EQ(reg_read32(OSSR) & 2, 2u) << "clearing the enable keeps the status";
    EXPECT_EQ(reg_read32(ICPR) & (1u << 27), 0u);
    reg_write32(OIER, 2);
    reg_write32(OSSR, 2);  // write 1 to clear
    EXPECT_EQ(reg_read32(OSSR) & 2, 0u);
    EXPECT_EQ(reg_read32(ICPR) & (1u << 27), 0u);
}

TEST_F(OsTimer, WatchdogMatchResetsTheBoard) {
    std::vector<std::string> events;
    sim::set_power_handler([&](sim::power_event e, const std::string& why) {
        if (e == sim::power_event::reset) events.push_back(why);
    });
    reg_write32(OSMR3, reg_read32(OSCR) + TICK);
    reg_write32(OWER, 1);
    reg_write32(OWER, 0);  // cannot be switched off again
    EXPECT_EQ(reg_read32(OWER), 1u);
    sim::clock_advance_ns(2'000'000);
    sim::set_power_handler(nullptr);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].find("watchdog"), std::string::npos);
}

// A watchdog reset resets the processor but not its RTC (only a power-on
// does), and RCSR says which reset it was; the board program carries this
// through its restart in the device folder.
TEST_F(OsTimer, AWatchdogResetKeepsTheRtcAndSaysItsCause) {
    EXPECT_EQ(reg_read32(RCSR), RCSR_HWR) << "after power-on";
    int resets = 0;
    sim::set_power_handler(
        [&](sim::power_event e, const std::string&) { resets += e == sim::power_event::reset; });
    reg_write32(RTTR, 0x00051234);
    reg_write32(RCNR, 500);
    reg_write32(RTAR, 600);
    reg_write32(RTSR, RTSR_ALE);
    reg_write32(OSMR3, reg_read32(OSCR) + TICK);
    reg_write32(OWER, 1);
    sim::clock_advance_ns(2'000'000);
    sim::set_power_handler(nullptr);
    ASSERT_EQ(resets, 1);
    const sim::kept_state kept = sim::state_kept_by_reset();
    sim::reset_peripherals(kept);
    EXPECT_EQ(reg_read32(OWER), 0u);
    EXPECT_EQ(reg_read32(RTTR), 0x00051234u);
    EXPECT_EQ(reg_read32(RCNR), 500u);
    EXPECT_EQ(reg_read32(RTAR), 600u);
    EXPECT_EQ(reg_read32(RTSR), RTSR_ALE);
    EXPECT_EQ(reg_read32(RCSR), RCSR_WDR);
    reg_write32(RCSR, RCSR_WDR);  // write 1 to clear
    EXPECT_EQ(reg_read32(RCSR), 0u);

    // Through the device folder, once.
    const testsupport::TempDir dir("rtc-state");
    const std::string file = dir.path() + "/rtc.state";
    std::string err;
    ASSERT_TRUE(sim::save_kept_state(file, kept, &err)) << err;
    sim::kept_state back;
    bool found = false;
    ASSERT_TRUE(sim::take_kept_state(file, &back, &found, &err)) << err;
    EXPECT_TRUE(found);
    EXPECT_EQ(back.rtc.rttr, 0x00051234u);
    EXPECT_EQ(back.rtc.rcnr, 500u);
    EXPECT_EQ(back.rcsr, RCSR_WDR);
    EXPECT_TRUE(sim::take_kept_state(file, &back, &found, &err));
    EXPECT_FALSE(found) << "only the run after the reset sees it";
    std::ofstream(file) << "RCNR=0x1\nRTTR=zz\n";
    EXPECT_FALSE(sim::take_kept_state(file, &back, &found, &err));
    EXPECT_EQ(err, file + ":2: not a register=value line");
    EXPECT_TRUE(std::filesystem::exists(file)) << "a damaged file is kept";

    // Any other reset is a hardware reset: the RTC starts again as well.
    const sim::kept_state hard = sim::state_kept_by_reset();
    EXPECT_EQ(hard.rcsr, RCSR_HWR);
    sim::reset_peripherals(hard);
    EXPECT_EQ(reg_read32(RTTR), RTTR_DEFAULT);
    EXPECT_EQ(reg_read32(RCSR), RCSR_HWR);
}
