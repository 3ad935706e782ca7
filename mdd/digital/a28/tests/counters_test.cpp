// The A28 counters and watchdog on both maps, in board time.
#include "a28_test.h"
#include "sim/clock.h"

namespace a28test {
namespace {

// Both maps started. The counters' reads, writes and code 122 run with
// accesses that take no board time, so that counts are exact; everything
// else (the kernel's bit-banged EEPROM reads, say) needs time to move.
using frozen_time = sim::free_access_scope;
// The static helpers hide the framework's helpers of the same names, so a plain call in a test
// gets the frozen one. Calls not hidden here, such as attach, query32 and access, still run in
// moving board time.
struct Counters : A28 {
    void SetUp() override {
        A28::SetUp();
        install(MAP_A);
        install(MAP_B);
    }
    // The scope object lives until the return, so the whole base call runs inside it. The A28::
    // prefix is needed: without it the function would call itself.
    static u16 read_u16(u32 h, u16* v) {
        frozen_time f;
        return A28::read_u16(h, v);
    }
    static u16 write_u16(u32 h, u16 v) {
        frozen_time f;
        return A28::write_u16(h, v);
    }
    static u16 set32(u32 h, u16 code, u32 v) {
        frozen_time f;
        return A28::set32(h, code, v);
    }
    // At the internal 250 kHz clock one millisecond is 250 counts, and one count takes 4
    // microseconds; the expected values below are worked out from that.
    static void ms(u64 n) { sim::clock_advance_ns(n * 1000000); }
    static void us(u64 n) { sim::clock_advance_ns(n * 1000); }
};

// First and last line both carry the unit, as the open demands. The mode word takes the place of
// the flags, so the exclusive default is not set here; adding 0x10 to the mode asks for BCD.
record counter(u16 unit, u16 mode_word, u8 mode, u32 irq = 0) {
    record r(CHK_COUNTER, unit, unit, mode_word);
    r.byte(REC_MODE, mode).put32(REC_IRQ, irq);
    return r;
}
// The record's constructor allows reading, which the open refuses for a watchdog, so it is
// switched off here while writing stays on. The limit is in milliseconds.
record watchdog(u32 limit, u16 flags = FLAG_EXCLUSIVE) {
    record r(CHK_WATCHDOG, 0, 0, flags);
    r.put16(REC_READ, 0).put32(REC_LIMIT, limit);
    return r;
}
// Mode words: on, internal clock, gate held open / software gate.
constexpr u16 A_OPEN = 1 | 4 | 16, A_SOFT = 1 | 4 | 8;
// Numerically the same words as map A's. The maps part in other bits: an external clock for unit 0
// is 2 on map A and 0x100 on map B.
constexpr u16 B_OPEN = 1 | 0x004 | 0x010, B_SOFT = 1 | 0x004 | 0x008;

std::vector<std::vector<u8>> g_events;
// A watchdog event has length 0 and still adds an empty entry, so the size of g_events counts
// events even when they carry no data.
void on_event(u32, u32, u32 length, void* data) {
    const u8* d = static_cast<const u8*>(data);
    g_events.emplace_back(d, d + length);
}

}  // namespace

// Each row spoils one field of a record that would otherwise open. The status names that field:
// the low byte is 0xDE and the high byte is the field's offset in the record, so a bad limit at
// offset 14 gives 0x0EDE.
TEST_F(Counters, OpenChecks) {
    struct {
        const char* what;
        u16 slot;
        record r;
        u16 status;
    } cases[] = {
        {"unit 3", MAP_A, counter(3, A_OPEN, 0), 0x02DE},
        {"last not the unit", MAP_B, counter(1, B_OPEN, 0).put16(REC_LAST, 2), 0x04DE},
        {"read access", MAP_A, counter(0, A_OPEN, 0).put16(REC_READ, 0), 0x0ADE},
        {"write access", MAP_B, counter(0, B_OPEN, 0).put16(REC_WRITE, 0), 0x0CDE},
        {"not on", MAP_A, counter(0, A_OPEN & ~1, 0), 0x06DE},
        {"A clock 0", MAP_A, counter(0, 1 | 16, 0), 0x06DE},
        {"A gate 0", MAP_A, counter(0, 1 | 4, 0), 0x06DE},
        {"A unit 2 gate 16", MAP_A, counter(2, A_OPEN, 0), 0x06DE},
        {"A unit 2 output", MAP_A, counter(2, A_SOFT | 0x40, 0), 0x06DE},
        {"B clock 0x006", MAP_B, counter(0, 1 | 0x006 | 0x010, 0), 0x06DE},
        {"B gate 0x018", MAP_B, counter(0, 1 | 0x004 | 0x018, 0), 0x06DE},
        {"B mode 6", MAP_B, counter(0, B_OPEN, 6), 0x08DE},
        {"watchdog first", MAP_A, watchdog(10).put16(REC_FIRST, 1), 0x02DE},
        {"watchdog last", MAP_B, watchdog(10).put16(REC_LAST, 1), 0x04DE},
        {"watchdog readable", MAP_A, watchdog(10).put16(REC_READ, 1), 0x0ADE},
        {"watchdog write", MAP_B, watchdog(10).put16(REC_WRITE, 0), 0x0CDE},
        {"watchdog shared", MAP_A, watchdog(10, 0), 0x06DE},
        {"A limit 261", MAP_A, watchdog(261), 0x0EDE},
        {"B limit 0x10000", MAP_B, watchdog(0x10000), 0x0EDE},
    };
    for (const auto& c : cases) EXPECT_EQ(open_status(c.slot, c.r), c.status) << c.what;
    // A refused open must leave no unit or line claimed. One claim kept by an early row would make
    // later opens fail as in use.
    EXPECT_EQ(reg(MAP_A, A28_A_CLAIM), 0);
    EXPECT_EQ(reg(MAP_B, A28_B_CONTROL) & 0x7FFF, 0);
}

TEST_F(Counters, CountsFollowBoardTime) {
    for (u16 s : {MAP_A, MAP_B}) {
        const u32 h = open_ok(s, counter(1, s == MAP_A ? A_OPEN : B_OPEN, 0));
        ASSERT_NE(h, 0u);
        EXPECT_EQ(write_u16(h, 50000), 0);
        ms(10);  // 2500 clocks of 250 kHz
        u16 v = 0;
        EXPECT_EQ(read_u16(h, &v), 0);
        // 50000 less 2500 counts. The value is exact because neither the load nor the read moves
        // board time.
        EXPECT_EQ(v, 47500) << s;
        EXPECT_EQ(close(h), 0);
    }
}

TEST_F(Counters, ModeThreeReadsAsOneCountDown) {
    for (u16 s : {MAP_A, MAP_B}) {
        const u32 h = open_ok(s, counter(0, s == MAP_A ? A_OPEN : B_OPEN, 3));
        // The period is 1000 clocks, or 4 ms. At 1 ms the chip, counting by two, stands at 500
        // with its output high: 250 plus half the load gives 750. At 3 ms it stands at 500 again
        // with the output low, which gives 250.
        EXPECT_EQ(write_u16(h, 1000), 0);
        // The chip counts each half by two; the driver halves and adds half
        // the load while the output is high.
        const struct {
            u64 at_us;
            u16 value;
        } points[] = {{0, 1000}, {1000, 750}, {2000, 500}, {3000, 250}, {3996, 1}};
        u64 now = 0;
        for (const auto& p : points) {
            // The points are absolute times and the clock moves by the difference, so they must be
            // in ascending order: an unsigned difference below zero would wrap to a huge step.
            us(p.at_us - now);
            now = p.at_us;
            u16 v = 0;
            EXPECT_EQ(read_u16(h, &v), 0);
            EXPECT_EQ(v, p.value) << s << " at " << p.at_us;
        }
        EXPECT_EQ(close(h), 0);
    }
}

TEST_F(Counters, BcdAndTheSoftwareGate) {
    // Map B counts in binary and the driver gives BCD digits; the gate is
    // closed until code 122 opens it.
    const u32 b = open_ok(MAP_B, counter(0, B_SOFT, 0x10));
    // On map B the load is binary and only the read gives digits: 1234 goes in and 0x1234 comes
    // back, unchanged after 5 ms because the gate is still closed.
    EXPECT_EQ(write_u16(b, 1234), 0);
    ms(5);
    u16 v = 0;
    EXPECT_EQ(read_u16(b, &v), 0);
    EXPECT_EQ(v, 0x1234);
    // 10000 does not fit four BCD digits. The write accepts it and the read is what fails, so the
    // next load has to bring the count back into range.
    EXPECT_EQ(write_u16(b, 10000), 0);
    EXPECT_EQ(read_u16(b, &v), 0x00DE);
    EXPECT_EQ(write_u16(b, 2000), 0);
    EXPECT_EQ(set32(b, CHC_SET_CONTROL, 1), 0);
    ms(1);
    EXPECT_EQ(read_u16(b, &v), 0);
    // 2000 less 250 counts for the one open millisecond is 1750, given as digits.
    EXPECT_EQ(v, 0x1750);
    EXPECT_EQ(set32(b, CHC_SET_CONTROL, 0), 0);
    ms(1);
    EXPECT_EQ(read_u16(b, &v), 0);
    EXPECT_EQ(v, 0x1750) << "the gate is closed again";
    // Map A's chip counts in BCD itself; its unit 2 starts with the gate open.
    const u32 a = open_ok(MAP_A, counter(2, A_SOFT, 0x10));
    // Here the load itself is in digits, unlike on map B. Decimal 1234 less 250 is 984, and the
    // count ran without code 122 having opened the gate.
    EXPECT_EQ(write_u16(a, 0x1234), 0);
    ms(1);
    EXPECT_EQ(read_u16(a, &v), 0);
    EXPECT_EQ(v, 0x0984);
    EXPECT_EQ(set32(a, CHC_SET_CONTROL, 0), 0);
    ms(1);
    EXPECT_EQ(read_u16(a, &v), 0);
    EXPECT_EQ(v, 0x0984);
    // Code 122 only with the software gate.
    const u32 g = open_ok(MAP_B, counter(1, 1 | 0x004 | 0x020, 0));
    EXPECT_EQ(set32(g, CHC_SET_CONTROL, 1), ERR_NO_ACCESS_SERVICE);
    EXPECT_EQ(model(MAP_B)->claim_entry(37), 1) << "the gate line, shared";
}

TEST_F(Counters, LinesOfTheUnits) {
    // External clock on line 16 counts its rising edges; the output line
    // follows the counter (mode 0: high at the terminal count).
    for (u16 s : {MAP_A, MAP_B}) {
        // Both words ask unit 0 for an external clock, an open gate and its output line; just the
        // clock bit differs between the maps.
        const u16 w = s == MAP_A ? (1 | 2 | 16 | 0x40) : (1 | 0x100 | 0x010 | 0x40);
        const u32 h = open_ok(s, counter(0, w, 0));
        ASSERT_NE(h, 0u) << s;
        u32 sw = open_ok(s, record(CHK_BIT, 0, 0));
        EXPECT_EQ(write_u8(sw, 1), 0);
        // Three rising edges take this load to the terminal count. Each pulse has to go low again,
        // or the next drive would be no edge.
        EXPECT_EQ(write_u16(h, 3), 0);
        EXPECT_FALSE(model(s)->line(18));
        for (int i = 0; i < 3; ++i) {
            model(s)->drive(16, true);
            model(s)->drive(16, false);
        }
        u16 v = 9;
        EXPECT_EQ(read_u16(h, &v), 0);
        EXPECT_EQ(v, 0) << s;
        EXPECT_TRUE(model(s)->line(18)) << s;
        // The lines are held: a port over them is refused.
        EXPECT_EQ(open_status(s, record(CHK_DIGITAL_OUT, 18, 18)), ERR_DEVICE_IN_USE) << s;
        EXPECT_EQ(open_status(s, counter(0, w, 0)), ERR_DEVICE_IN_USE) << s;
        EXPECT_EQ(close(h), 0);
        EXPECT_EQ(close(sw), 0);
        EXPECT_NE(open_ok(s, record(CHK_DIGITAL_OUT, 18, 18)), 0u) << s;
    }
    EXPECT_EQ(reg(MAP_A, A28_A_CLAIM), 1u << 2);
    // Unit 2 with gate line 17 needs logic level 4 (slot 3 has it).
    EXPECT_NE(open_ok(MAP_B, counter(2, 1 | 0x004 | 0x800, 0)), 0u);
}

TEST_F(Counters, TerminalCountEvents) {
    for (u16 s : {MAP_A, MAP_B}) {
        const u32 a = open_ok(s, counter(0, s == MAP_A ? A_OPEN : B_OPEN, 0, 1));
        const u32 b = open_ok(s, counter(1, s == MAP_A ? A_OPEN : B_OPEN, 0, 3));
        EXPECT_EQ(attach(a, on_event), 0);
        EXPECT_EQ(attach(b, on_event), 0);
        // The list is shared by both passes of the loop, so it is emptied for each map. This comes
        // before the loads, because a load starts the count towards the event.
        g_events.clear();
        EXPECT_EQ(write_u16(a, 250), 0);  // 1 ms
        EXPECT_EQ(write_u16(b, 500), 0);  // 2 ms
        ms(1);
        deliver();
        ASSERT_EQ(g_events.size(), 1u) << s;
        EXPECT_EQ(mdd_get32(g_events[0].data()), 1u) << "interrupt A only";
        ms(1);
        deliver();
        ASSERT_EQ(g_events.size(), 2u) << s;
        EXPECT_EQ(mdd_get32(g_events[1].data()), 3u) << "status B shows it too";
        EXPECT_EQ(close(a), 0);
        EXPECT_EQ(close(b), 0);
        // With both counters closed no listener is left, and the interrupt line in the
        // configuration must be back at 0.
        EXPECT_EQ(mdd_cfg_read16(s, 128), 0);
    }
}

TEST_F(Counters, WatchdogLoadsAndSequences) {
    // The number of writes so far serves as the index of the first log entry made by the open.
    const u32 before = model(MAP_A)->writes();
    const u32 a = open_ok(MAP_A, watchdog(260));
    ASSERT_NE(a, 0u);
    std::vector<u16> data_port;
    const auto log = model(MAP_A)->write_log();
    for (u32 i = before; i < log.size(); ++i)
        if (log[i].reg == A28_A_DATA0 + 4) data_port.push_back(log[i].value);
    // 260 ms at 250 counts each is 65000, or 0xFDE8. Map A's data port takes it as two bytes, the
    // low one first: 0xE8, then 0xFD.
    EXPECT_EQ(data_port, (std::vector<u16>{65000 & 0xFF, 65000 >> 8}));
    EXPECT_EQ(a28_data<a28_watchdog>(ptr_at<channel_node>(a))->reload, 65000);
    const u32 b = open_ok(MAP_B, watchdog(0xFFFF));
    ASSERT_NE(b, 0u);
    // Map B takes the limit in milliseconds as it is, so the largest 16-bit value passes unscaled.
    EXPECT_EQ(reg(MAP_B, A28_B_UNIT0 + 2 * A28_B_UNIT_STRIDE + 2), 0xFFFF);
    // The watchdog cannot be read.
    u8 v[2];
    EXPECT_EQ(access(IOCTL_MDD_READ, a, DT_USHORT, v), ERR_NO_ACCESS_SERVICE);
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(close(b), 0);
    EXPECT_EQ(reg(MAP_A, A28_A_CLAIM), 0);
    EXPECT_EQ(reg(MAP_B, A28_B_CONTROL) & (A28_B_CLAIM_WATCHDOG | A28_B_SEMAPHORE), 0);
}

TEST_F(Counters, UnitTwoIsTheCounterOrTheWatchdog) {
    for (u16 s : {MAP_A, MAP_B}) {
        const u32 w = open_ok(s, watchdog(50));
        // The watchdog runs on unit 2, so the two exclude each other. Both orders are tried, with
        // a close between them to free the unit.
        EXPECT_EQ(open_status(s, counter(2, s == MAP_A ? A_SOFT : B_SOFT, 0)), ERR_DEVICE_IN_USE)
            << s;
        EXPECT_EQ(close(w), 0);
        const u32 c = open_ok(s, counter(2, s == MAP_A ? A_SOFT : B_SOFT, 0));
        // Map A answers as the chip's start would fail; map B as in use.
        EXPECT_EQ(open_status(s, watchdog(50)), s == MAP_A ? ERR_HARDWARE : ERR_DEVICE_IN_USE) << s;
        EXPECT_EQ(close(c), 0);
    }
}

TEST_F(Counters, AWatchdogLeftAloneExpiresAtItsLimit) {
    for (u16 s : {MAP_A, MAP_B}) {
        const u32 w = open_ok(s, watchdog(50));
        ASSERT_NE(w, 0u);
        g_events.clear();
        EXPECT_EQ(attach(w, on_event, 5), 0);  // retriggers: the 50 ms start here
        // 9 is neither answer the query can give here, so a query that left the variable alone
        // would be noticed.
        u32 expired = 9;
        ms(49);
        deliver();
        EXPECT_EQ(query32(w, CHC_STATUS, &expired), 0);
        EXPECT_EQ(expired, 0u) << s;
        EXPECT_TRUE(g_events.empty());
        ms(1);
        deliver();
        EXPECT_EQ(query32(w, CHC_STATUS, &expired), 0);
        EXPECT_EQ(expired, 1u) << s;
        ASSERT_EQ(g_events.size(), 1u) << s;
        EXPECT_TRUE(g_events[0].empty()) << "no data";
        // An expired watchdog refuses the trigger, so a late writer cannot hide that the limit has
        // passed.
        EXPECT_EQ(access(IOCTL_MDD_WRITE, w, DT_TRIGGER, nullptr), ERR_TIMEOUT);
        // Code 166 retriggers without that test.
        EXPECT_EQ(value_command(w, CHC_START, 0), 0);
        EXPECT_EQ(query32(w, CHC_STATUS, &expired), 0);
        EXPECT_EQ(expired, 0u) << s;
        EXPECT_EQ(access(IOCTL_MDD_WRITE, w, DT_TRIGGER, nullptr), 0);
        // Two waits of 30 ms make 60, more than the limit of 50. The watchdog survives only
        // because the trigger between them starts the time again.
        ms(30);
        EXPECT_EQ(access(IOCTL_MDD_WRITE, w, DT_TRIGGER, nullptr), 0);
        ms(30);
        EXPECT_EQ(query32(w, CHC_STATUS, &expired), 0);
        EXPECT_EQ(expired, 0u) << "retriggered in time";
        EXPECT_EQ(close(w), 0);
        EXPECT_EQ(mdd_cfg_read16(s, 128), 0);
    }
}

}  // namespace a28test
