// The A36 driver: the conventions' conformance on both generations,
// identity, start, the open dispatcher, the node pool, the interrupt
// service's passes and the close handler.
#include "a36_test.h"
#include "conformance.h"

namespace a36test {
namespace {

void hold(sim::Board& b, u16 slot, bool on) {
    static_cast<sim::A36Module*>(b.module(slot & 0xF, 0))->hold_semaphore(on);
}
u32 writes(sim::Board& b, u16 slot) {
    return static_cast<sim::A36Module*>(b.module(slot & 0xF, 0))->writes();
}
record inputs(u16 first, u16 last, u32 edge = 1) {
    record r(CHK_DIGITAL_IN, first, last);
    r.put16(REC_FLAGS, 1).put32(REC_EVENTS, edge);
    return r;
}
conformance_params params(const char* name, u16 slot) {
    // The module interrupt is connected by the first open that needs it and
    // stays until the next start: no second channel for the line test.
    return {name,
            kA36Board,
            A36_KEY,
            slot,
            EMPTY,
            A36_RECORD_MIN,
            inputs(0, 3),
            {},
            record(0x0203, 0, 0),
            ERR_DEVICE_NOT_AVAILABLE,
            inputs(3, 0),
            param_error(REC_LAST),
            8,
            hold,
            writes};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(A36, Conformance,
                         ::testing::Values(params("Newer", NEWER), params("Older", OLDER)),
                         conformance_name);

TEST_F(A36, IdentityStartAndRevisionList) {
    EXPECT_EQ(mdd_class.module_id, 0x36);
    EXPECT_EQ(mdd_class.key, 0x8036);
    EXPECT_EQ(mdd_class.year, 2015);
    EXPECT_EQ(mdd_class.object_size, sizeof(a36_object));
    EXPECT_STREQ(mdd_class.models, "Y-A36");
    EXPECT_STREQ(mdd_version_text, "1.K.001");
    u32 rows = 0;
    for (u32 i = 0;; ++i) {
        mdd_revision_answer a{};
        ASSERT_TRUE(ioctl(IOCTL_MDD_GET_REVISION, &i, 4, &a, sizeof a));
        if (a.variant == 0xFFFF && a.letter == 0xFFFF) break;
        EXPECT_EQ(a.letter, i < 3 ? 'A' : 'B' + (i - 3) / 4) << i;
        EXPECT_EQ(a.variant, i < 3 ? i : (i - 3) % 4) << i;
        ++rows;
    }
    EXPECT_EQ(rows, 15u);
    model(NEWER)->io_write(A36_R_ENABLE, 2, 0x30);
    install(NEWER);
    install(OLDER);
    EXPECT_EQ(obj(NEWER)->reg_base, 0x0900u);
    EXPECT_EQ(obj(NEWER)->revision, 0x105);
    EXPECT_EQ(obj(OLDER)->revision, 0x104);
    EXPECT_EQ(obj(NEWER)->enable_copy, 0x30) << "the enable copy is register 20";
    EXPECT_EQ(obj(NEWER)->base.par.state, MDD_STATE_STARTED);
    const u16 want[7] = {64, 72, 36, 70, 66, 68, 34};
    for (u32 t = 0; t < 7; ++t)
        for (u16 k = 0; k < A36_COUNTERS; ++k)
            EXPECT_EQ(obj(OLDER)->regs[t][k],
                      want[t] + (t == T_COUNT || t == T_STATUS ? 4 : 10) * k)
                << t << " " << k;
    // Method 2 answers 0, method 3 stops nothing, method 5 answers 0x15E0.
    const size_t at = log_size(NEWER);
    auto entry2 = ptr_at<u32(void*, void*)>(mdd_class.methods[METHOD_ENTRY2].function);
    auto stop = ptr_at<void(void*, void*)>(mdd_class.methods[METHOD_STOP].function);
    auto query = ptr_at<u32(void*, void*, void*)>(mdd_class.methods[METHOD_QUERY_VALUE].function);
    EXPECT_EQ(entry2(obj(NEWER), nullptr), 0u);
    stop(obj(NEWER), nullptr);
    EXPECT_EQ(log_size(NEWER), at);
    u8 q[12] = {}, answer[4] = {};
    EXPECT_EQ(query(obj(NEWER), q, answer), ERR_DEVICE_NOT_AVAILABLE);
}

TEST_F(A36, ShortRecordsAndTheEventWord) {
    install(NEWER);
    // 24 bytes: the event word is 0, so an input channel gets no node.
    std::vector<u8> r24 = inputs(0, 3);
    r24.resize(24);
    const u32 plain = open_ok(NEWER, r24);
    ASSERT_NE(plain, 0u);
    EXPECT_EQ(a36_head(ptr_at<channel_node>(plain))->node, 0u);
    EXPECT_EQ(set32(plain, CHC_SET_EVENT_HANDLE, plain), ERR_NO_ACCESS_SERVICE);
    const u32 events = open_ok(NEWER, inputs(4, 7));
    ASSERT_NE(events, 0u);
    EXPECT_NE(a36_head(ptr_at<channel_node>(events))->node, 0u);
    EXPECT_EQ(open_status(NEWER, std::vector<u8>(23, 0)), ERR_IN_PARAM_COUNT);
}

TEST_F(A36, NodesComeFromTheFreeListFirst) {
    install(NEWER);
    const u32 a = open_ok(NEWER, inputs(0, 1)), b = open_ok(NEWER, inputs(2, 3));
    const u32 na = a36_head(ptr_at<channel_node>(a))->node;
    const u32 nb = a36_head(ptr_at<channel_node>(b))->node;
    EXPECT_EQ(obj(NEWER)->active, na);
    EXPECT_EQ(a36_node_at(na)->next, nb) << "appended at the tail";
    ASSERT_EQ(close(a), 0);
    EXPECT_EQ(obj(NEWER)->free, na);
    EXPECT_EQ(obj(NEWER)->active, nb);
    const u32 c = open_ok(NEWER, inputs(4, 5));
    EXPECT_EQ(a36_head(ptr_at<channel_node>(c))->node, na) << "the freed node again";
    EXPECT_EQ(obj(NEWER)->free, 0u);
    EXPECT_EQ(a36_node_at(nb)->next, na);
}

TEST_F(A36, TheInterruptIsConnectedUntilTheNextStart) {
    install(NEWER);
    EXPECT_EQ(mdd_cfg_read16(NEWER, MREG_IRQ_CONFIG), 0);
    const u32 h = open_ok(NEWER, record(CHK_COUNTER_MODE2, 1, 1));
    ASSERT_NE(h, 0u);
    EXPECT_EQ(obj(NEWER)->connected, 1u);
    const u16 line = mdd_cfg_read16(NEWER, MREG_IRQ_CONFIG);
    EXPECT_NE(line, 0);
    ASSERT_EQ(close(h), 0);
    EXPECT_EQ(obj(NEWER)->connected, 1u) << "kept after the last close";
    EXPECT_EQ(mdd_cfg_read16(NEWER, MREG_IRQ_CONFIG), line);
    // SVC_RESET: every channel closed, the start clears the flag, and the
    // next counter channel connects again.
    const u32 h2 = open_ok(NEWER, record(CHK_COUNTER_MODE2, 1, 1));
    ASSERT_NE(h2, 0u);
    ASSERT_EQ(os(OS_CALL_TASK_PROC, task_of(NEWER), SVC_RESET), 0u);
    EXPECT_EQ(obj(NEWER)->connected, 0u);
    EXPECT_EQ(obj(NEWER)->active, 0u);
    EXPECT_EQ(reg(NEWER, A36_R_ALLOC), 0) << "the reset's closes released the counter";
    ASSERT_NE(open_ok(NEWER, record(CHK_COUNTER_MODE2, 1, 1)), 0u);
    EXPECT_EQ(obj(NEWER)->connected, 1u);
}

TEST_F(A36, ARefusedNodeGivesBackTheClaims) {
    install(NEWER);
    // No memory for the channel node after the check claimed counter 1 and
    // its causes: both are given back before 0x0EE0.
    // The same when the channel node comes but the interrupt node does not
    // (the first allocation passes, the next is refused).
    static os_call_fn saved;
    static u32 passes;
    saved = os_call_table()[OS_ALLOC_MEMORY];
    os_call_table()[OS_ALLOC_MEMORY] = [](u32 a, u32 b, u32 c, u32 d, u32 e, u32 f) -> u32 {
        if (passes) {
            --passes;
            return saved(a, b, c, d, e, f);
        }
        return ERR_NO_MEMORY;
    };
    record r(CHK_COUNTER_MODE2, 1, 1);
    r.put16(REC_LINE_OPTIONS, 1u << 1);
    for (u32 pass : {0u, 1u}) {
        passes = pass;
        const u16 st = open_status(NEWER, r);
        EXPECT_EQ(st, ERR_NOT_ENOUGH_MEMORY) << pass;
        EXPECT_EQ(reg(NEWER, A36_R_ALLOC), 0) << pass;
        EXPECT_EQ(reg(NEWER, A36_R_OWNER), 0) << pass;
        EXPECT_FALSE(model(NEWER)->semaphore_taken()) << pass;
    }
    os_call_table()[OS_ALLOC_MEMORY] = saved;
    EXPECT_NE(open_ok(NEWER, r), 0u);
}

TEST_F(A36, AHeldSemaphoreAtCloseKeepsTheClaimsButNotTheNode) {
    install(NEWER);
    record r(CHK_COUNTER_MODE2, 1, 1);
    r.put16(REC_LINE_OPTIONS, 1u << 1).put32(REC_EVENTS, 1u << 2);
    const u32 h = open_ok(NEWER, r);
    ASSERT_EQ(attach(h), 0);
    EXPECT_EQ(reg(NEWER, A36_R_ENABLE), 0x4);
    model(NEWER)->hold_semaphore(true);
    EXPECT_EQ(close(h), ERR_BUS_SEMAPHORE);
    model(NEWER)->hold_semaphore(false);
    // The allocation and ownership bits stay (module state), but no cause
    // reaches the freed channel any longer.
    EXPECT_EQ(reg(NEWER, A36_R_ALLOC), a36_alloc_counter(1));
    EXPECT_EQ(reg(NEWER, A36_R_OWNER), 0x4);
    EXPECT_EQ(reg(NEWER, A36_R_ENABLE), 0);
    EXPECT_EQ(obj(NEWER)->active, 0u);
    EXPECT_EQ(obj(NEWER)->counter[1].event_attached, 0u);
    EXPECT_EQ(open_status(NEWER, r), ERR_DEVICE_IN_USE);
}

TEST_F(A36, TheServiceEndsWhenCausesKeepComing) {
    install(NEWER);
    const u32 h = open_ok(NEWER, inputs(0, 0));
    ASSERT_EQ(attach(h), 0);
    // A cause source that keeps firing: the acknowledge never clears it,
    // and the service gives up after its passes instead of looping for ever.
    // The module line is kept low (register 20 cleared behind the driver's
    // copy), so that only this call serves.
    model(NEWER)->io_write(A36_R_ENABLE, 2, 0);
    model(NEWER)->stick_causes(1);
    g_caught.clear();
    serve_directly(NEWER);
    EXPECT_EQ(g_caught.size(), 65535u);
    model(NEWER)->stick_causes(0);
}

}  // namespace a36test

namespace a36test {

TEST_F(A36, ClosingEveryKindGivesEveryClaimBack) {
    install(NEWER);
    record counter(0x604, 1, 2, 2, 1);
    counter.put16(REC_LINE_OPTIONS, 1u << 1).put32(REC_EVENTS, 0xC);
    record in(CHK_DIGITAL_IN, 4, 7);
    in.put16(REC_FLAGS, 1).put32(REC_EVENTS, 1);
    record bit(CHK_BIT, 0, 0);
    bit.put16(REC_FLAGS, 1);
    record sub1(CHK_SPECIAL, 1, 1), sub4(CHK_SPECIAL, 4, 4);
    sub1.put16(REC_FLAGS, 1);
    sub4.put16(REC_FLAGS, 1);
    record c0(CHK_COUNTER, 0, 0, 2, 1);
    c0.put32(REC_EVENTS, 8);
    std::vector<u32> open;
    for (const record& r : {counter, in, bit, sub1, sub4, c0}) {
        const u32 h = open_ok(NEWER, r);
        ASSERT_NE(h, 0u);
        open.push_back(h);
    }
    for (u32 h : {open[0], open[1], open[5]}) ASSERT_EQ(attach(h), 0);
    u8 pairs[2] = {0x12, 0x00};
    ASSERT_EQ(write_u16(open[4], mdd_get16(pairs)), 0);
    EXPECT_NE(reg(NEWER, A36_R_ALLOC), 0);
    EXPECT_NE(reg(NEWER, A36_R_OWNER), 0);
    for (u32 h : open) ASSERT_EQ(close(h), 0);
    // Register 20 keeps only the event lines' causes, which no channel owns.
    EXPECT_EQ(reg(NEWER, A36_R_ALLOC), 0);
    EXPECT_EQ(reg(NEWER, A36_R_OWNER), 0);
    EXPECT_EQ(reg(NEWER, A36_R_ENABLE) & ~0x0F, 0);
    EXPECT_EQ(obj(NEWER)->active, 0u);
    for (u16 k = 0; k < A36_COUNTERS; ++k) {
        EXPECT_EQ(reg(NEWER, a36_status_reg(k)) & A36_ST_RUNNING, 0) << k;
        EXPECT_EQ(obj(NEWER)->counter[k].event_attached, 0u) << k;
    }
}

}  // namespace a36test
