// The Y-A2B driver: conformance, identity, register channels through both
// windows, interrupt-line channels and the interrupt list (joined once,
// left at every close).
#include "a2b.h"
#include "conformance.h"
#include "mdd_test.h"
#include "sim/a2b.h"
#include "sim/interrupts.h"
#include "testsupport/rack.h"

namespace {

using namespace mtest;

const std::string kBoard = testsupport::rack_text({testsupport::a2b_module(2, 0x0900)});
constexpr u16 SLOT = 0x22, EMPTY = 0x55;

// Builds a register-channel record. 0xFFFF as last means "same as first", so that value cannot
// itself be tested as a last. Flags and REC_ZERO stay 0 from the fill, and both ones fields are 1,
// which the field checks below demand.
std::vector<u8> reg_record(u16 a, u16 width, u16 last = 0xFFFF) {
    std::vector<u8> r(A2B_RECORD_USED, 0);
    mdd_put16(&r[0], CHK_REGISTER);
    mdd_put16(&r[REC_FIRST], a);
    mdd_put16(&r[REC_LAST], last == 0xFFFF ? a : last);
    mdd_put16(&r[REC_WIDTH], width);
    mdd_put16(&r[REC_ONE_A], 1);
    mdd_put16(&r[REC_ONE_B], 1);
    return r;
}
// Width and the ones fields stay 0 here, unlike in a register record. The default flags 0x8000
// enable events; with flags 0 an attach is refused with ERR_NO_ACCESS_SERVICE.
std::vector<u8> lines_record(u16 first, u16 last, u16 flags = 0x8000) {
    std::vector<u8> r(A2B_RECORD_USED, 0);
    mdd_put16(&r[0], CHK_INTERRUPT_LINES);
    mdd_put16(&r[REC_FIRST], first);
    mdd_put16(&r[REC_LAST], last);
    mdd_put16(&r[REC_FLAGS], flags);
    return r;
}
// The cast is unchecked; it holds because kBoard puts an A2B at module 2.
sim::A2BModule* model_of(sim::Board& b) { return static_cast<sim::A2BModule*>(b.module(2, 0)); }

conformance_params params() {
    std::vector<u8> unknown = lines_record(0, 0);
    mdd_put16(&unknown[0], CHK_DIGITAL_IN);
    return {"A2B",
            kBoard,
            A2B_KEY,
            SLOT,
            EMPTY,
            A2B_RECORD_MIN,
            lines_record(0, 3),
            lines_record(2, 5),
            unknown,
            ERR_DEVICE_NOT_AVAILABLE,
            reg_record(20, 1, 19),  // a register channel's last must equal its first
            param_error(REC_FIRST),
            4,
            {},  // no semaphore or busy bit
            [](sim::Board& b, u16) { return model_of(b)->writes(); }};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(A2B, Conformance, ::testing::Values(params()), conformance_name);

namespace {

// Filled by on_event and emptied in SetUp, so no test sees another's events. Bits of 0xFFFF stand
// for an event whose length was not 2.
std::vector<std::pair<u32, u16>> g_seen;  // (user, bits)
void on_event(u32 user, u32, u32 length, void* d) {
    g_seen.push_back({user, length == 2 ? mdd_get16(d) : u16{0xFFFF}});
}

struct A2B : Framework {
    A2B() {
        board_text = kBoard;
        driver_key = A2B_KEY;
    }
    // The base set-up comes first because install needs the running framework; the board text and
    // key it works with were set in the constructor.
    void SetUp() override {
        Framework::SetUp();
        install(SLOT);
        g_seen.clear();
    }
    sim::A2BModule* model() { return model_of(*board); }
    a2b_object* obj() { return static_cast<a2b_object*>(mdd_get_instance(SLOT)); }
    u32 open_ok(const std::vector<u8>& r) { return Framework::open_ok(SLOT, r); }
    u16 status(const std::vector<u8>& r) { return open_status(SLOT, r); }
    // Joins a channel to on_event: the user value goes at offset 0 and the callback's address at
    // offset 12, with zeros between. Returns the command's status, so refusals can be tested too.
    static u16 attach(u32 h, u32 user) {
        u8 b[16] = {};
        mdd_put32(b, user);
        mdd_put32(b + 12, addr_of(reinterpret_cast<void*>(on_event)));
        u16 l = sizeof b;
        return command(h, CHC_ATTACH_EVENT, &l, b);
    }
    // Runs ten passes, so an event wrongly delivered again in a later pass shows up as an extra
    // entry in g_seen.
    void deliver() {
        for (int i = 0; i < 10; ++i) sim::deliver_interrupts();
    }
};

TEST_F(A2B, Identity) {
    EXPECT_EQ(mdd_class.module_id, 0x2B);
    EXPECT_EQ(mdd_class.key, 0x802B);
    EXPECT_STREQ(mdd_class.models, "Y-A2B");
    EXPECT_STREQ(mdd_version_text, "1.B.001");
    u32 i = 0;
    mdd_revision_answer a{};
    EXPECT_TRUE(ioctl(IOCTL_MDD_GET_REVISION, &i, 4, &a, sizeof a));
    EXPECT_EQ(a.variant, 0);
    EXPECT_EQ(a.letter, 'B');
}

TEST_F(A2B, FieldChecksInOrder) {
    // Takes the record by value, so each case changes its own copy.
    auto with = [](std::vector<u8> r, u32 at, u16 v) {
        mdd_put16(&r[at], v);
        return r;
    };
    struct {
        std::vector<u8> r;
        u16 status;
    } cases[] = {
        {reg_record(15, 1), param_error(REC_FIRST)},
        {reg_record(256, 1), param_error(REC_FIRST)},
        {reg_record(17, 2), param_error(REC_WIDTH)},
        {reg_record(18, 3), param_error(REC_WIDTH)},
        {with(reg_record(18, 2), REC_FLAGS, 1), param_error(REC_FLAGS)},
        {with(reg_record(18, 2), REC_ZERO, 1), param_error(REC_ZERO)},
        {with(reg_record(18, 2), REC_ONE_A, 0), param_error(REC_ONE_A)},
        {with(reg_record(18, 2), REC_ONE_B, 0), param_error(REC_ONE_B)},
        {lines_record(16, 16), param_error(REC_FIRST)},
        {lines_record(0, 16), param_error(REC_LAST)},
        {with(lines_record(0, 1), REC_WIDTH, 1), param_error(REC_WIDTH)},
        {with(lines_record(0, 1), REC_ZERO, 1), param_error(REC_ZERO)},
    };
    for (const auto& c : cases) EXPECT_EQ(status(c.r), c.status);
}

TEST_F(A2B, RegistersThroughBothWindows) {
    const u32 b = open_ok(reg_record(17, 1));
    EXPECT_EQ(ptr_at<channel_node>(b)->data_type, DT_UCHAR);
    u8 v = 0x5A;
    EXPECT_EQ(access(IOCTL_MDD_WRITE, b, DT_UCHAR, &v), 0);
    EXPECT_EQ(model()->peek(17), 0x5A);
    model()->poke(17, 0xA5);
    EXPECT_EQ(access(IOCTL_MDD_READ, b, DT_UCHAR, &v), 0);
    EXPECT_EQ(v, 0xA5);
    // The word at 16 is the interrupt register: one 16-bit access.
    const u32 w = open_ok(reg_record(16, 2));
    model()->raise(0x0102);
    // Counted before the access: a word read split into two byte reads would raise the counter by
    // more than one.
    const u32 reads = model()->irq_reads();
    u8 word[2] = {};
    EXPECT_EQ(access(IOCTL_MDD_READ, w, DT_USHORT, word), 0);
    EXPECT_EQ(mdd_get16(word), 0x0102);
    EXPECT_EQ(model()->irq_reads(), reads + 1);
    mdd_put16(word, 0xBEEF);
    EXPECT_EQ(access(IOCTL_MDD_WRITE, w, DT_USHORT, word), 0);
    // The low byte goes to the lower register: 0xBEEF leaves 0xEF at 16 and 0xBE at 17.
    EXPECT_EQ(model()->peek(16), 0xEF);
    EXPECT_EQ(model()->peek(17), 0xBE);
    const auto log = model()->write_log();
    // One entry is the byte 0x5A written to 17, the other this word. The poke adds none, and a
    // word split into bytes would make three.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].width, 2u) << "one word access";
}

TEST_F(A2B, OneRaiseReachesEveryMatchingChannel) {
    const u32 a = open_ok(lines_record(0, 3)), b = open_ok(lines_record(2, 5));
    const u32 c = open_ok(lines_record(8, 9));
    EXPECT_EQ(attach(a, 1), 0);
    EXPECT_EQ(mdd_cfg_read16(SLOT, MREG_IRQ_CONFIG) != 0, true);
    EXPECT_EQ(model()->irq_reads(), 1u) << "the join's discarded read";
    EXPECT_EQ(attach(b, 2), 0);
    EXPECT_EQ(attach(c, 3), 0);
    model()->raise(0x0004);
    deliver();
    ASSERT_EQ(g_seen.size(), 2u);
    EXPECT_EQ(g_seen[0], (std::pair<u32, u16>{1, 0x0004})) << "list order";
    EXPECT_EQ(g_seen[1], (std::pair<u32, u16>{2, 0x0004}));
    for (u32 h : {a, b, c}) EXPECT_EQ(close(h), 0);
    EXPECT_EQ(mdd_cfg_read16(SLOT, MREG_IRQ_CONFIG), 0) << "the last one out disconnects";
    EXPECT_EQ(obj()->first, 0u);
}

TEST_F(A2B, ASecondJoinUpdatesInPlace) {
    const u32 a = open_ok(lines_record(0, 0));
    EXPECT_EQ(attach(a, 1), 0);
    EXPECT_EQ(attach(a, 2), 0);
    model()->raise(1);
    deliver();
    ASSERT_EQ(g_seen.size(), 1u) << "listed once";
    EXPECT_EQ(g_seen[0].first, 2u);
    EXPECT_EQ(close(a), 0);
    EXPECT_EQ(obj()->first, 0u);
}

// Accepts a block and drops it; the target channel below only has to be writable as a block.
u32 keep_block(channel_node*, u16*, void*) { return 0; }

// Code 100 lists a register channel with an empty mask; its close takes it
// out of the list again, so the service never walks a released node.
TEST_F(A2B, ARegisterChannelLeavesTheListAtItsClose) {
    channel_node* t = mdd_chan_alloc(CHANNEL_NODE_SIZE + 8, 0);
    mdd_chan_init(t, obj(), CHANNEL_NODE_SIZE + 8, 0, nullptr);
    // Set before the writer is installed: 64 bytes is more than one DT_USHORT element, so the
    // channel becomes a DT_BLOCK one, as the assertion confirms.
    t->largest_size = 64;
    mdd_chan_set_writer(t, DT_USHORT, addr_of(reinterpret_cast<void*>(keep_block)), 0);
    ASSERT_EQ(t->data_type, DT_BLOCK);
    const u32 r = open_ok(reg_record(20, 1));
    u8 b[4];
    // The parameter of code 100 is the address of the target channel's node.
    mdd_put32(b, addr_of(t));
    u16 l = 4;
    EXPECT_EQ(command(r, CHC_SET_EVENT_HANDLE, &l, b), 0);
    EXPECT_EQ(obj()->first, r);
    EXPECT_EQ(attach(r, 1), ERR_NO_ACCESS_SERVICE) << "events not enabled";
    const u32 quiet = open_ok(lines_record(1, 1, 0));
    EXPECT_EQ(attach(quiet, 1), ERR_NO_ACCESS_SERVICE);
    EXPECT_EQ(close(r), 0);
    // An empty list here also shows that the refused attach of the quiet channel did not leave it
    // listed.
    EXPECT_EQ(obj()->first, 0u);
    EXPECT_EQ(mdd_cfg_read16(SLOT, MREG_IRQ_CONFIG), 0);
    // Raises all sixteen lines, so any channel still listed would have its chance to report.
    model()->raise(0xFFFF);
    deliver();
    EXPECT_TRUE(g_seen.empty());
    EXPECT_EQ(close(quiet), 0);
}

}  // namespace
