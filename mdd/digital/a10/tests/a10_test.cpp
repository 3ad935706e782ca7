// The Y-A10 driver: conformance, identity, relay channels and their
// enables, the watchdog's sequences, its expiry event in board time and
// the mended write-backs.
#include "a10.h"
#include "conformance.h"
#include "mdd_test.h"
#include "sim/a10.h"
#include "sim/interrupts.h"
#include "testsupport/rack.h"

namespace {

using namespace mtest;

// The module is placed at 2, 0, the same position model_of looks up.
const std::string kBoard = testsupport::rack_text({testsupport::a10_module(2, 0, 3, 0x0900)});
constexpr u16 SLOT = 0x22, EMPTY = 0x55;

// Builds a valid record unless an argument spoils it: offset 8 is preset to the 1 that open_relays
// demands. By default the channel is writable and takes no enables.
std::vector<u8> relays(u16 first, u16 last, u16 mode = 1, u16 enables = 0) {
    std::vector<u8> r(A10_RECORD_USED, 0);
    for (auto [at, v] : {std::pair<u32, u16>{0, CHK_DIGITAL_OUT},
                         {REC_FIRST, first},
                         {REC_LAST, last},
                         {REC_MODE, mode},
                         {REC_ONE, 1},
                         {REC_ENABLES, enables}})
        mdd_put16(&r[at], v);
    return r;
}
// First and last stay 0 from the fill, the only value open_watchdog accepts there.
std::vector<u8> watchdog(u16 time, u16 mode = WD_EVENTS) {
    std::vector<u8> r(A10_RECORD_USED, 0);
    mdd_put16(&r[0], CHK_WATCHDOG);
    mdd_put16(&r[REC_MODE], mode);
    mdd_put16(&r[REC_TIME], time);
    return r;
}

// Starts from a valid relay record, so that only the kind can be the reason for a refusal.
std::vector<u8> kind(u16 k) {
    std::vector<u8> r = relays(0, 0);
    mdd_put16(&r[0], k);
    return r;
}

// The downcast holds because kBoard puts an A10 at this position.
sim::A10Module* model_of(sim::Board& b) { return static_cast<sim::A10Module*>(b.module(2, 0)); }

conformance_params params() {
    // Relay 3 passes the check on first, so the error must come from last being smaller.
    std::vector<u8> reversed = relays(3, 1);
    return {"A10",
            kBoard,
            A10_KEY,
            SLOT,
            EMPTY,
            A10_RECORD_MIN,
            watchdog(200),
            {},  // one event channel per module
            kind(CHK_DIGITAL_IN),
            ERR_DEVICE_NOT_AVAILABLE,
            reversed,
            param_error(REC_LAST),
            5,
            [](sim::Board& b, u16, bool on) { model_of(b)->busy(on); },
            [](sim::Board& b, u16) { return model_of(b)->writes(); }};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(A10, Conformance, ::testing::Values(params()), conformance_name);

namespace {

// Global because the callback is a plain function without access to the fixture; SetUp empties it
// for each test.
std::vector<std::pair<u32, u32>> g_seen;  // (user, length)
void on_event(u32 user, u32, u32 length, void*) { g_seen.push_back({user, length}); }

struct A10 : Framework {
    A10() {
        // Set in the constructor so that both values are in place before Framework::SetUp runs.
        board_text = kBoard;
        driver_key = A10_KEY;
    }
    void SetUp() override {
        Framework::SetUp();
        install(SLOT);
        g_seen.clear();
    }
    sim::A10Module* model() { return model_of(*board); }
    a10_object* obj() { return static_cast<a10_object*>(mdd_get_instance(SLOT)); }
    u16 reg(u16 r) { return model()->peek(r); }
    u32 open_ok(const std::vector<u8>& r) { return Framework::open_ok(SLOT, r); }
    u16 status(const std::vector<u8>& r) { return open_status(SLOT, r); }
    // Takes the log length noted before an action and returns the control register values written
    // since, in order. Writes to other registers are left out, so relay writes do not disturb the
    // comparison.
    std::vector<u16> controls_since(size_t n) {
        std::vector<u16> v;
        const auto log = model()->write_log();
        for (size_t i = n; i < log.size(); ++i)
            if (log[i].reg == A10_R_CONTROL) v.push_back(log[i].value);
        return v;
    }
    static u8 read8(u32 h) {
        // A filler that is not a plausible answer, so a read that delivers nothing does not pass
        // for 0.
        u8 v = 0xEE;
        EXPECT_EQ(access(IOCTL_MDD_READ, h, DT_UCHAR, &v), 0);
        return v;
    }
    // The block is 16 bytes, with the user value at offset 0 and the callback's address at offset
    // 12; what lies between stays 0.
    static u16 attach(u32 h, u32 user) {
        u8 b[16] = {};
        mdd_put32(b, user);
        mdd_put32(b + 12, addr_of(reinterpret_cast<void*>(on_event)));
        u16 l = sizeof b;
        return command(h, CHC_ATTACH_EVENT, &l, b);
    }
    static u32 query(u32 h, u16 code) {
        u8 b[4] = {};
        u16 l = 4;
        EXPECT_EQ(command(h, code, &l, b), 0);
        return mdd_get32(b);
    }
    // Calls the query method directly and reads the count as the 16 bits it writes.
    u16 use(u32 relay) {
        u8 q[12] = {}, a[8] = {};
        mdd_put32(q, CHK_DIGITAL_OUT);
        mdd_put32(q + 4, relay);
        EXPECT_EQ(a10_query_value(obj(), q, a), 0u);
        return mdd_get16(a);
    }
};

TEST_F(A10, Identity) {
    EXPECT_EQ(mdd_class.module_id, 0x10);
    EXPECT_EQ(mdd_class.key, 0x8010);
    EXPECT_STREQ(mdd_class.models, "Y-A10");
    EXPECT_STREQ(mdd_version_text, "2.C.001");
    const u16 rows[][2] = {{0, 'A'}, {1, 'A'}, {0, 'B'}, {1, 'B'}, {0, 'C'}, {1, 'C'}, {2, 'C'}};
    // Runs one past the seven rows: index 7 must give the end marker, and rows is not read for it.
    for (u32 i = 0; i < 8; ++i) {
        mdd_revision_answer a{};
        EXPECT_TRUE(ioctl(IOCTL_MDD_GET_REVISION, &i, 4, &a, sizeof a));
        EXPECT_EQ(a.variant, i < 7 ? rows[i][0] : MDD_REVISION_END) << i;
        EXPECT_EQ(a.letter, i < 7 ? rows[i][1] : MDD_REVISION_END) << i;
    }
}

TEST_F(A10, FieldChecksInOrder) {
    // Records with several bad fields pin the order of the checks. In relays(2, 1, 9, 9) last,
    // mode and enables are all wrong and last must be reported; in relays(0, 1, 2, 9) mode must
    // win over enables.
    struct {
        std::vector<u8> r;
        u16 status;
    } cases[] = {
        {relays(8, 8), param_error(REC_FIRST)},
        {relays(2, 8), param_error(REC_LAST)},
        {relays(2, 1, 9, 9), param_error(REC_LAST)},
        {relays(0, 1, 2, 9), param_error(REC_MODE)},
        {relays(0, 1, 1, 2), param_error(REC_ENABLES)},
        {watchdog(200, 0x8000), param_error(REC_MODE)},
        {watchdog(300), param_error(REC_TIME)},
    };
    for (const auto& c : cases) EXPECT_EQ(status(c.r), c.status);
    // The helper presets offset 8 to 1, so these cases spoil it by hand.
    auto r = relays(0, 1);
    mdd_put16(&r[REC_ONE], 0);
    EXPECT_EQ(status(r), param_error(REC_ONE));
    r = relays(0, 1);
    mdd_put16(&r[REC_MODE], 3);
    mdd_put16(&r[REC_ONE], 0);
    EXPECT_EQ(status(r), param_error(REC_ONE)) << "offset 8 before offset 6";
}

TEST_F(A10, RelaysReadWriteAndUseCounts) {
    // Relays 2 to 4 make the mask 0x1C. The value 5 is binary 101, so relays 2 and 4 close.
    const u32 h = open_ok(relays(2, 4, 1, 1));
    EXPECT_EQ(reg(A10_R_CONTROL), a10_enables_of(0x1C));
    EXPECT_EQ(write_u8(h, 5), 0);
    EXPECT_EQ(reg(A10_R_RELAYS), 0x14) << "relays 2 and 4 on, 3 off";
    EXPECT_TRUE(model()->contact(2));
    EXPECT_FALSE(model()->contact(3));
    EXPECT_EQ(read8(h), 5);
    model()->busy(true);
    // Comparing the number of writes shows that the refused calls wrote no register at all, not
    // even the old value back.
    const u32 n = model()->writes();
    EXPECT_EQ(write_u8(h, 1), ERR_BUS_SEMAPHORE);
    EXPECT_EQ(status(relays(6, 7, 1, 1)), ERR_BUS_SEMAPHORE);
    EXPECT_EQ(model()->writes(), n);
    model()->busy(false);
    EXPECT_EQ(close(h), 0);
    EXPECT_EQ(reg(A10_R_CONTROL), 0);
    // Overlapping enables: refused, the first channel's stay; without
    // enables it opens and counts.
    const u32 a = open_ok(relays(0, 3, 1, 1));
    // Relay 3 is the only one shared, and that is enough for a refusal.
    EXPECT_EQ(status(relays(3, 5, 1, 1)), ERR_DEVICE_IN_USE);
    EXPECT_EQ(reg(A10_R_CONTROL), a10_enables_of(0x0F));
    const u32 b = open_ok(relays(3, 5, 1, 0));
    // Relay 3 is counted by both a and b, relay 5 by b alone.
    EXPECT_EQ(use(3), 2);
    EXPECT_EQ(use(5), 1);
    const u32 ro = open_ok(relays(6, 6, 0, 0));
    EXPECT_EQ(write_u8(ro, 1), ERR_NO_ACCESS_SERVICE) << "read only";
    // A close gives back what its channel took, and only that.
    EXPECT_EQ(close(b), 0);
    EXPECT_EQ(reg(A10_R_CONTROL), a10_enables_of(0x0F)) << "b took none: a's stay";
    EXPECT_EQ(use(3), 1);
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(reg(A10_R_CONTROL), 0);
    EXPECT_EQ(close(ro), 0);
    // A read-only channel that took enables gives them back too.
    const u32 c = open_ok(relays(6, 7, 0, 1));
    EXPECT_EQ(reg(A10_R_CONTROL), a10_enables_of(0xC0));
    EXPECT_EQ(close(c), 0);
    EXPECT_EQ(reg(A10_R_CONTROL), 0);
}

TEST_F(A10, WatchdogSequences) {
    size_t n = model()->write_log().size();
    const u32 h = open_ok(watchdog(1600));
    // Bit 2, then bits 1, 4, 5, 7, then bit 3 with 0 and 4 cleared.
    EXPECT_EQ(controls_since(n), (std::vector<u16>{0xB6, 0xAE}));
    EXPECT_EQ(status(watchdog(200)), ERR_DEVICE_IN_USE);
    // The refused open above also wrote the control register, so the mark is taken again before
    // the retrigger.
    n = model()->write_log().size();
    EXPECT_EQ(access(IOCTL_MDD_WRITE, h, DT_TRIGGER, nullptr), 0);
    // The flip finds the trigger bit set in 0xAE and clears it.
    EXPECT_EQ(controls_since(n), (std::vector<u16>{0x84}));
    n = model()->write_log().size();
    EXPECT_EQ(value_command(h, CHC_START, 0), 0);
    // A start from the retriggered state repeats the two writes of the open.
    EXPECT_EQ(controls_since(n), (std::vector<u16>{0xB6, 0xAE}));
    EXPECT_EQ(query(h, CHC_EVENTS_ENABLED), 1u);
    EXPECT_EQ(query(h, CHC_STATUS), 0u);
    // Room for exactly the five 16-bit codes of WATCHDOG_CODES; offset 8 is the last of them.
    u8 list[10];
    u16 l = sizeof list;
    auto* node = ptr_at<channel_node>(h);
    // Calls the handler straight through the address stored in the node and compares only the low
    // 16 bits of its result.
    EXPECT_EQ(ptr_at<u32(channel_node*, u32, u16*, void*)>(node->control_handler)(
                  node, CHC_LIST_CODES, &l, list) &
                  0xFFFF,
              0u);
    EXPECT_EQ(mdd_get16(list), CHC_SET_EVENT_HANDLE);
    EXPECT_EQ(mdd_get16(list + 8), CHC_STATUS);
    n = model()->write_log().size();
    EXPECT_EQ(close(h), 0);
    EXPECT_EQ(controls_since(n), (std::vector<u16>{0x3C}));
    EXPECT_EQ(reg(A10_R_CONTROL) & A10_C_IN_USE, 0);
}

// Left alone, a 200 ms watchdog fires one zero-length event at 200 ms; the
// service acknowledges it and keeps the relay enables.
TEST_F(A10, ExpiryKeepsTheRelayEnables) {
    // All eight enables are taken, so losing any one of them in the interrupt service shows in the
    // check of the high byte.
    const u32 r = open_ok(relays(0, 7, 1, 1));
    const u32 h = open_ok(watchdog(200));
    // Attaching the event also connects the interrupt, which the configuration register shows
    // next.
    ASSERT_EQ(attach(h, 9), 0);
    EXPECT_NE(mdd_cfg_read16(SLOT, MREG_IRQ_CONFIG), 0);
    u64 t0 = 0;
    // The loop keeps the last match, so t0 is the time of the write that last had the trigger bit
    // set.
    for (const auto& w : model()->write_log())
        if (w.reg == A10_R_CONTROL && (w.value & A10_C_TRIGGER)) t0 = w.t_ns;
    sim::free_access_scope exact;
    // 200 ms is 200,000,000 ns; stopping 1000 ns short proves that the event does not come early.
    sim::clock_advance_to(t0 + A10_SHORT_MS * 1000000ull - 1000);
    for (int i = 0; i < 5; ++i) sim::deliver_interrupts();
    EXPECT_TRUE(g_seen.empty());
    sim::clock_advance_to(t0 + A10_SHORT_MS * 1000000ull);
    // Several rounds, so an interrupt left unacknowledged would have the chance to add a second
    // event.
    for (int i = 0; i < 5; ++i) sim::deliver_interrupts();
    ASSERT_EQ(g_seen.size(), 1u);
    // The user value 9 given to attach comes back, with length 0.
    EXPECT_EQ(g_seen[0], (std::pair<u32, u32>{9, 0}));
    EXPECT_EQ(reg(A10_R_STATUS) & A10_S_PENDING, 0) << "acknowledged";
    EXPECT_EQ(reg(A10_R_CONTROL) & 0xFF00, 0xFF00) << "the enables stay";
    EXPECT_NE(reg(A10_R_CONTROL) & A10_C_IN_USE, 0);
    EXPECT_EQ(query(h, CHC_STATUS), 1u);
    EXPECT_EQ(close(h), 0);
    // Closing the watchdog disconnects the interrupt again, although the relay channel is still
    // open.
    EXPECT_EQ(mdd_cfg_read16(SLOT, MREG_IRQ_CONFIG), 0);
    EXPECT_EQ(close(r), 0);
}

TEST_F(A10, EventTargetsAreChecked) {
    const u32 h = open_ok(watchdog(200));
    u8 b[4];
    // The watchdog channel's own handle is not a valid event target.
    mdd_put32(b, h);
    u16 l = 4;
    EXPECT_EQ(command(h, CHC_SET_EVENT_HANDLE, &l, b), ERR_HANDLE_INVALID);
    // Half the 16 bytes that attach needs.
    u8 s[8] = {};
    l = sizeof s;
    EXPECT_EQ(command(h, CHC_ATTACH_EVENT, &l, s), ERR_IN_PARAM_COUNT);
    // Both refusals come before mdk_irq_connect is reached.
    EXPECT_EQ(mdd_cfg_read16(SLOT, MREG_IRQ_CONFIG), 0) << "not connected";
}

}  // namespace
