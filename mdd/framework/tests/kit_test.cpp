// The conventions kit on the conventions' test driver and the test module:
// the conformance suite, then what the suite does not reach (the start's
// sources, the open table's copy and close rules, polls, the semaphore's
// forms, the notification list and its delivery, the target check, codes
// and calibration helpers).
#include <cstring>

#include "conformance.h"
#include "sim/interrupts.h"
#include "mdd_kit.h"
#include "testsupport/rack.h"

using namespace mtest;

namespace {

// The driver keeps its own copies of this key and of the register offsets in an unnamed namespace,
// so the values are repeated here and the two sets must stay equal.
constexpr u32 KTD_KEY = 0xA013;
// The low digit of a slot address is the module's slot on the board: 0x22 is slot 2 and 0x33 slot
// 3. The board text below has no entry for slot 5, so 0x55 stands for an absent module.
constexpr u16 SLOT = 0x22, SLOT_V1 = 0x33, EMPTY = 0x55;
constexpr u32 DATA = 0x00, STATUS = 0x02, CONTROL = 0x04, INDEX = 0x0A;

// The two modules differ in variant and revision so that each source can be told apart. The
// variant word 0x0201 has a low byte of 1, which makes the driver serve CHK_BIT in slot 3, while
// variant 0 makes it refuse that kind in slot 2.
const std::string kKitBoard = testsupport::rack_text({
    {.slot = 2,
     .type = 0x0F01,
     .variant = 0,
     .revision = 3,
     .window_base = 0x0900,
     .window_size = 32},
    {.slot = 3,
     .type = 0x0F02,
     .variant = 0x0201,
     .revision = 7,
     .window_base = 0x0A00,
     .window_size = 32},
});

// The default of 34 bytes is the full length the driver uses; everything after the last line, the
// flags word at byte 6 included, is zero.
std::vector<u8> port(u16 first, u16 last, u32 size = 34) {
    return Framework::rec(CHK_DIGITAL_IO, first, last, size);
}
std::vector<u8> kind_only(u16 kind) { return Framework::rec(kind, 0, 0, 34); }

sim::TestModule* test_module(sim::Board& b, u16 slot) {
    // The board counts slots by the low digit alone, so 0x33 becomes 3. The cast is unchecked: the
    // slot must hold a test module.
    return static_cast<sim::TestModule*>(b.module(slot & 0xF, 0));
}
// Register 0 is the test module's DATA word: bit 15 is the semaphore.
void hold(sim::Board& b, u16 slot, bool on) {
    // This writes the whole word, so letting go of the semaphore also clears bits 0-14.
    test_module(b, slot)->io_write(DATA, 2, on ? 0x8000 : 0);
}
u32 writes(sim::Board& b, u16 slot) { return test_module(b, slot)->writes(); }

}  // namespace

INSTANTIATE_TEST_SUITE_P(TestModule, Conformance,
                         ::testing::Values(conformance_params{
                             "TestModule", kKitBoard, KTD_KEY, SLOT, EMPTY, 14, port(0, 3),
                             port(4, 15), kind_only(CHK_BIT), ERR_DEVICE_NOT_AVAILABLE, port(3, 2),
                             param_error(4), 3, hold, writes}),
                         conformance_name);

struct Kit : Framework {
    // The board text and the key must be set in the constructor, because the base fixture's SetUp
    // builds the board from the text and install registers the key.
    Kit() {
        board_text = kKitBoard;
        driver_key = KTD_KEY;
    }
    u32 base(u16 slot) { return mdd_cfg_read16(slot, MREG_WINDOW_BASE); }
};

TEST_F(Kit, StartReadsItsSources) {
    // Variant word 0x0201: the low byte is 1, configuration 8 has the
    // revision in bits 3-7 and EEPROM word 16 the revision.
    struct {
        mdk_source source;
        u16 slot, value;
    } cases[] = {
        {MDK_SRC_NONE, SLOT_V1, 0},           {MDK_SRC_EEPROM14_LOW, SLOT_V1, 1},
        {MDK_SRC_EEPROM16_LOW, SLOT_V1, 7},   {MDK_SRC_EEPROM14_OR_CFG6, SLOT_V1, 0x0201},
        {MDK_SRC_CFG8_BITS3_7, SLOT_V1, 7},   {MDK_SRC_EEPROM16_LOW, SLOT, 3},
        {MDK_SRC_EEPROM14_OR_CFG6, EMPTY, 0},
    };
    // The sources are read by slot address alone, before any instance is installed. The absent
    // slot is expected to read as 0.
    for (const auto& c : cases)
        EXPECT_EQ(mdk_read_source(c.slot, c.source), c.value) << int(c.source) << " " << c.slot;
    // The variant decides which kinds an instance serves.
    install(SLOT);
    install(SLOT_V1);
    u32 status = 0;
    // The start takes the variant from the low byte of word 14, so variant1 is false for SLOT and
    // the open answers the status named in the driver's open table; in SLOT_V1 the same record
    // opens.
    EXPECT_EQ(open(SLOT, kind_only(CHK_BIT), &status), 0u);
    EXPECT_EQ(status, ERR_DEVICE_NOT_AVAILABLE);
    EXPECT_NE(open(SLOT_V1, kind_only(CHK_BIT)), 0u);
}

namespace {
u32 g_init_calls = 0;
// Fails only for a non-zero base, so one function shows both a failed initialisation on a present
// module and a successful one where the base is 0.
u32 failing_init(void*, const mdk_identity& id) {
    ++g_init_calls;
    return id.base ? ERR_HARDWARE : 0;
}
}  // namespace

TEST_F(Kit, AFailedInitialisationLeavesTheStateByte) {
    // Registers the task without SVC_START, so that the test can call mdk_start itself with its
    // own table and initialisation.
    install(SLOT, false);
    void* o = mdd_get_instance(SLOT);
    EXPECT_EQ(mdk_start(o, {true, MDK_SRC_NONE, MDK_SRC_NONE}, failing_init), ERR_HARDWARE);
    EXPECT_EQ(mdd_obj(o)->par.state, 0);
    EXPECT_EQ(g_init_calls, 1u);
    install(EMPTY, false);
    void* empty = mdd_get_instance(EMPTY);
    EXPECT_EQ(mdk_start(empty, {true, MDK_SRC_NONE, MDK_SRC_NONE}, failing_init), ERR_BUS_INIT);
    EXPECT_EQ(g_init_calls, 1u) << "absent: no initialisation";
    // The drivers without hardware skip the presence test.
    EXPECT_EQ(mdk_start(empty, {false, MDK_SRC_NONE, MDK_SRC_NONE}, failing_init), 0u);
    EXPECT_EQ(mdd_obj(empty)->par.state, MDD_STATE_STARTED);
}

namespace {
u32 g_seen_length = 0;
u8 g_seen[40];
u32 g_closed = 0;
u32 spy_close(channel_node*) {
    ++g_closed;
    return 0;
}
u32 spy_construct(channel_node* n, void*, const u8* record) {
    g_seen_length = n->record_length;
    std::memcpy(g_seen, mdd_chan_record(n), sizeof g_seen);
    // The closer is set before the status is returned, so a node whose construction fails already
    // has a close handler to run.
    mdd_chan_set_closer(n, spy_close);
    return mdd_get16(record + 2);  // the status the record asks for
}
}  // namespace

TEST_F(Kit, TheOpenCopiesTheRecordAndClosesAFailedNode) {
    install(SLOT);
    void* o = mdd_get_instance(SLOT);
    static const mdk_kind kinds[] = {
        {7, CHANNEL_NODE_SIZE + 20 + 8, spy_construct, nullptr, nullptr}};
    // The table asks for at least 4 bytes and uses 20; the kind's size adds 8 bytes of module data
    // behind the record.
    const mdk_open_table t = {4, 20, 0x02DE, 0, kinds, 1, nullptr, nullptr};
    // A short record reads as zero beyond its length, a long one is cut.
    u8 r[30];
    std::memset(r, 0xAB, sizeof r);
    mdd_put16(r, 7);
    // Bytes 2 and 3 are the status spy_construct returns, so 0 lets the next two opens succeed.
    mdd_put16(r + 2, 0);
    u32 h = 0;
    // Of the 20 record bytes, 0-5 come from the caller and 6-19 must be zero, although the
    // caller's buffer holds 0xAB there.
    ASSERT_EQ(mdk_open(o, 6, r, &h, t), 0u);
    EXPECT_EQ(g_seen_length, 20u);
    EXPECT_EQ(g_seen[5], 0xAB);
    EXPECT_EQ(g_seen[6], 0);
    EXPECT_EQ(g_seen[19], 0);
    ASSERT_EQ(mdk_open(o, 30, r, &h, t), 0u);
    EXPECT_EQ(g_seen[19], 0xAB);
    EXPECT_EQ(g_seen[20], 0) << "past the record: the module data, zeroed";
    // Taken while the two nodes opened above still count, so the failed open must bring the count
    // back to this value, not to zero.
    const u16 before = mdd_get16(&mdd_obj(o)->par.channel_count);
    // A constructor's status closes the node (its close handler runs) and
    // is the result; the handle is not written.
    mdd_put16(r + 2, 0x0CDE);
    // A marker value: it shows that the failed open leaves the caller's handle alone.
    h = 0x1234;
    g_closed = 0;
    EXPECT_EQ(mdk_open(o, 30, r, &h, t), 0x0CDEu);
    EXPECT_EQ(h, 0x1234u);
    EXPECT_EQ(g_closed, 1u);
    EXPECT_EQ(mdd_get16(&mdd_obj(o)->par.channel_count), before);
}

TEST_F(Kit, PollsAreBounded) {
    install(SLOT);
    const u32 b = base(SLOT);
    mdk_write(b, DATA, 0x0040);
    u16 v = 0;
    EXPECT_EQ(mdk_poll(b, DATA, 0x0040, 0x0040, 1, &v), 0u);
    EXPECT_EQ(v, 0x0040);
    // Bit 6 stays set, so waiting for it to clear uses up the five tries and ends in ERR_HARDWARE
    // instead of hanging.
    EXPECT_EQ(mdk_poll(b, DATA, 0x0040, 0, 5, &v), ERR_HARDWARE);
    EXPECT_EQ(mdk_poll_us(b, DATA, 0x0040, 0, 100, &v), ERR_HARDWARE);
    EXPECT_EQ(mdk_poll_us(b, DATA, 0x0040, 0x0040, 100), 0u);
    // The 8-bit view reaches the low byte of the same register.
    EXPECT_EQ(mdk_read8(b, DATA), 0x40);
}

TEST_F(Kit, SemaphoreForms) {
    install(SLOT);
    const u32 b = base(SLOT);
    sim::TestModule* m = test_module(*board, SLOT);
    // Bit 15 busy; the release writes the value back with it clear.
    const mdk_semaphore bit15 = MDK_SEM_REG0;
    // Any non-zero value busy, released by writing 0 to another register.
    const mdk_semaphore word = {DATA, 0, INDEX, true};
    struct {
        const char* what;
        mdk_semaphore s;
        u16 held_value;
        u16 free_value;
    } cases[] = {{"bit 15", bit15, 0x8001, 0x0001}, {"any value", word, 0x0001, 0}};
    for (const auto& c : cases) {
        mdk_write(b, DATA, c.held_value);
        // Counted after the test's own write to DATA, so a difference later could come only from
        // the semaphore calls.
        const u32 w = m->writes();
        EXPECT_EQ(mdk_sem_take(b, c.s, 100), ERR_BUS_SEMAPHORE) << c.what;
        EXPECT_EQ(mdk_sem_try(b, c.s), ERR_BUS_SEMAPHORE) << c.what;
        EXPECT_EQ(m->writes(), w) << c.what << ": nothing written";
        mdk_write(b, DATA, c.free_value);
        // Preset to a value the register does not hold, so the check below proves that the attempt
        // hands back the word it read.
        u16 v = 0xFFFF;
        EXPECT_EQ(mdk_sem_try(b, c.s, &v), 0u) << c.what;
        EXPECT_EQ(v, c.free_value);
    }
    mdk_write(b, INDEX, 9);
    mdk_sem_release(b, word);
    EXPECT_EQ(mdk_read(b, INDEX), 0);
    // The held value 0x8123 goes back without bit 15, as 0x0123; the lower bits belong to the
    // register and must survive.
    mdk_sem_release(b, bit15, 0x8123);
    EXPECT_EQ(mdk_read(b, DATA), 0x0123);
}

namespace {
std::vector<u32> g_events;
// A delivery with a 4-byte payload adds two entries, the user value and then the payload word; any
// other length adds the user value alone.
void on_event(u32 user, u32, u32 length, void* data) {
    g_events.push_back(user);
    if (length == 4) g_events.push_back(mdd_get32(data));
}
}  // namespace

TEST_F(Kit, TheListConnectsOnTheFirstAndDeliversByMask) {
    install(SLOT);
    void* o = mdd_get_instance(SLOT);
    mdk_list list{};
    mdk_link a{}, b{};
    mdd_event_reset(a.event);
    mdd_event_reset(b.event);
    mdd_event_set(a.event, 1, 0, on_event);
    mdd_event_set(b.event, 2, 0, on_event);
    // The masks do not overlap, so each cause bit picks one link: together they give 0x7, 0x4
    // reaches b alone and 0x8 reaches neither.
    a.mask = 0x1;
    b.mask = 0x6;
    ASSERT_EQ(mdk_list_add(o, &list, &a), 0u);
    EXPECT_EQ(list.connected, 1u);
    const u16 line = mdd_cfg_read16(SLOT, MREG_IRQ_CONFIG);
    EXPECT_NE(line, 0);
    ASSERT_EQ(mdk_list_add(o, &list, &b), 0u);
    ASSERT_EQ(mdk_list_add(o, &list, &b), 0u) << "linked once";
    EXPECT_EQ(mdk_list_mask(&list), 0x7u);
    const u32 word = 0xBEEF;
    EXPECT_EQ(mdk_list_notify(&list, 0x4, 4, &word), 1u);
    EXPECT_EQ(g_events, (std::vector<u32>{2, 0xBEEF}));
    EXPECT_EQ(mdk_list_notify(&list, 0x8, 4, &word), 0u);
    EXPECT_EQ(mdk_list_remove(o, &list, &b), 0u);
    EXPECT_EQ(mdk_list_remove(o, &list, &b), 0u) << "a second removal changes nothing";
    // The interrupt stays connected while a is still listed; removing the last link disconnects it
    // and clears the slot's interrupt configuration.
    EXPECT_EQ(list.connected, 1u);
    EXPECT_EQ(mdk_list_mask(&list), 0x1u);
    EXPECT_EQ(mdk_list_remove(o, &list, &a), 0u);
    EXPECT_EQ(list.connected, 0u);
    EXPECT_EQ(mdd_cfg_read16(SLOT, MREG_IRQ_CONFIG), 0);
}

// The connected word may lie unaligned inside packed module data: the
// pair reads and writes it byte by byte, so the bytes beside it stay.
TEST_F(Kit, TheConnectedWordIsTakenAsBytesWhereverItLies) {
    install(SLOT);
    void* o = mdd_get_instance(SLOT);
    // The word takes bytes 1-4; bytes 0, 5 and 6 are guards that must still read 0xA5 at the end.
    u8 data[7];
    std::memset(data, 0xA5, sizeof data);
    u8* word = data + 1;
    mdd_put32(word, 0);
    ASSERT_EQ(mdk_irq_connect(o, word), 0u);
    EXPECT_EQ(mdd_get32(word), 1u);
    EXPECT_NE(mdd_cfg_read16(SLOT, MREG_IRQ_CONFIG), 0);
    EXPECT_EQ(mdk_irq_connect(o, word), 0u) << "connected once";
    EXPECT_EQ(mdk_irq_disconnect(o, word), 0u);
    EXPECT_EQ(mdd_get32(word), 0u);
    EXPECT_EQ(mdd_cfg_read16(SLOT, MREG_IRQ_CONFIG), 0);
    for (u32 i : {0u, 5u, 6u}) EXPECT_EQ(data[i], 0xA5) << "byte " << i;
}

TEST_F(Kit, AModuleInterruptReachesTheListener) {
    install(SLOT);
    const u32 h = open(SLOT, port(0, 7));
    ASSERT_NE(h, 0u);
    u8 block[16] = {};
    // The attach block carries the user value in its first word and the handler's address at byte
    // 12, so a length of 12 would cut off the handler.
    mdd_put32(block, 77);
    mdd_put32(block + 12, addr_of(reinterpret_cast<void*>(on_event)));
    u16 l = 12;
    EXPECT_EQ(command(h, CHC_ATTACH_EVENT, &l, block), ERR_IN_PARAM_COUNT) << "the block is short";
    l = sizeof block;
    ASSERT_EQ(command(h, CHC_ATTACH_EVENT, &l, block), 0);
    EXPECT_EQ(mdk_read(base(SLOT), CONTROL), 1) << "the cause is enabled";
    // The vector is shared with the list test and may still hold its entries.
    g_events.clear();
    test_module(*board, SLOT)->raise();
    // The loop stops at the first delivery and gives up after 20 rounds, so a lost interrupt fails
    // the comparison below and does not hang the test.
    for (int i = 0; i < 20 && g_events.empty(); ++i) sim::deliver_interrupts();
    // 77 is the user value from the block, and 1 is the EVENTS word that ktd_isr reads after
    // acknowledging STATUS and passes on as a 4-byte payload.
    EXPECT_EQ(g_events, (std::vector<u32>{77, 1}));
    EXPECT_EQ(mdk_read(base(SLOT), STATUS) & 1, 0) << "acknowledged";
    EXPECT_EQ(close(h), 0);
    // Closing the only listener empties the list, so port_close writes a zero mask to CONTROL.
    EXPECT_EQ(mdk_read(base(SLOT), CONTROL), 0);
}

TEST_F(Kit, AnEventTargetMustBeALiveBlockChannel) {
    install(SLOT);
    const u32 h = open(SLOT, port(0, 3));
    ASSERT_NE(h, 0u);
    // This copy has the right tag and the right data type, which leaves its address as the only
    // reason to refuse it.
    u8 outside[CHANNEL_NODE_SIZE] = {};
    reinterpret_cast<channel_node*>(outside)->tag = CHANNEL_NODE_TAG;
    reinterpret_cast<channel_node*>(outside)->data_type = DT_BLOCK;
    // A closed node, a node of another type, memory outside the kernel RAM,
    // an unaligned address and 0 are all refused, and nothing is listed.
    const u32 closed = open(SLOT, port(4, 4));
    ASSERT_EQ(close(closed), 0);
    for (u32 t : {closed, h, addr_of(outside), h + 1, 0u}) {
        u8 v[4];
        mdd_put32(v, t);
        u16 l = 4;
        EXPECT_EQ(command(h, CHC_SET_EVENT_HANDLE, &l, v), ERR_HANDLE_INVALID) << std::hex << t;
    }
    // port_control returns on the target error before it adds the link, so the interrupt was never
    // connected.
    EXPECT_EQ(mdd_cfg_read16(SLOT, MREG_IRQ_CONFIG), 0);
    EXPECT_EQ(mdk_check_target(h), ERR_HANDLE_INVALID) << "DT_UCHAR";
}

TEST_F(Kit, CommonCodes) {
    install(SLOT);
    std::vector<u8> r = port(0, 3);
    // Bit 15 of the flags word at byte 6 asks for events; port_control reads it back from the
    // channel's own copy of the record.
    mdd_put16(&r[6], 0x8000);
    const u32 on = open(SLOT, r), off = open(SLOT, port(4, 7));
    u8 v[4];
    u16 l = 4;
    EXPECT_EQ(command(on, CHC_EVENTS_ENABLED, &l, v), 0);
    EXPECT_EQ(mdd_get32(v), 1u);
    l = 4;
    EXPECT_EQ(command(off, CHC_EVENTS_ENABLED, &l, v), 0);
    EXPECT_EQ(mdd_get32(v), 0u);
    l = 4;
    // The driver's control method has no case for 0x8F, so it falls to the default status.
    EXPECT_EQ(command(off, 0x8F, &l, v), ERR_NO_ACCESS_SERVICE);
    u8 list[6];
    l = sizeof list;
    const u16 codes[] = {100, 145, 88};
    // Three codes of two bytes fill the 6-byte buffer exactly, in the order given, so 145 sits at
    // byte 2.
    EXPECT_EQ(mdk_list_codes(codes, 3, &l, list), 0u);
    EXPECT_EQ(l, 6);
    EXPECT_EQ(mdd_get16(list + 2), 145);
}

TEST_F(Kit, CalibrationHelpers) {
    correction_record c[2];
    std::memset(c, 0, sizeof c);
    u8* b = reinterpret_cast<u8*>(c);
    mdd_put32(b + 0, 0);                // value 1
    mdd_put16(b + 4, 0x0100);           // raw 1
    mdd_put32(b + 6, 10000000);         // value 2
    mdd_put16(b + 10, 0x7F00);          // raw 2
    // A record is 12 bytes, so this is value 2 of c[1]. Both its raw values stay 0 from the
    // memset.
    mdd_put32(b + 12 + 6, 0xFFFFFFF6);  // the second: value 2 = -10, raw means equal
    u8 out[36];
    // Each record is answered in 18 bytes, so two need 36 and 35 is one too few.
    u16 l = 35;
    EXPECT_EQ(mdk_read_corrections(c, 2, &l, out), ERR_OUT_PARAM_COUNT);
    l = 36;
    ASSERT_EQ(mdk_read_corrections(c, 2, &l, out), 0u);
    EXPECT_EQ(l, 36);
    // After the first two bytes come value 1, raw 0x0100 and two zero bytes, then value 2 and raw
    // 0x7F00 with two more. All are low byte first: 0x80, 0x96, 0x98, 0 is 10000000.
    const u8 first[18] = {2, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0x80, 0x96, 0x98, 0, 0, 0x7F, 0, 0};
    EXPECT_EQ(std::memcmp(out, first, 18), 0);
    EXPECT_EQ(static_cast<i32>(mdd_get32(out + 18 + 10)), -10);
    scale_record s{};
    ASSERT_EQ(mdk_two_point(c[0], 5, &s), 0u);
    // The scale must pass through both calibration points: raw 0x0100 gives 0 exactly, and raw
    // 0x7F00 gives 10000000 with a rounding error of at most 1.
    EXPECT_EQ(mdd_scale_apply(0x0100, &s), 0);
    EXPECT_NEAR(mdd_scale_apply(0x7F00, &s), 10000000, 1);
    scale_record untouched{};
    // Equal raw values leave no span to divide by, so the pair is refused and the caller's scale
    // record stays as it was.
    EXPECT_EQ(mdk_two_point(c[1], 5, &untouched), ERR_PLAUSIBILITY);
    EXPECT_EQ(untouched.factor, 0);
    const i32 samples[] = {10, 11, 13, -4};
    // The sum is 30, and 30 / 4 = 7.5 is cut to 7. A count of 0 answers 0 and so avoids a division
    // by zero.
    EXPECT_EQ(mdk_mean(samples, 4), 7);
    EXPECT_EQ(mdk_mean(samples, 0), 0);
}
