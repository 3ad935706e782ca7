// The macro interpreter: dispatch on both roads, the frame and reply forms,
// and the bounds every form is checked against.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "entry.h"
#include "macro.h"
#include "kernel_test.h"

namespace {

// Test handlers on codes that the kernel leaves without one.
constexpr u8 MAC_TEST = 0xF0;
constexpr u8 MAC_TEST_ANY = 0xF1;
u32 g_runs;
u32 g_careless_read;

// 0x24: four parameter bytes, two reply bytes: echoes the u16 at 4.
void test_short(macro_call& m) {
    ++g_runs;
    k_put16(m.reply_short(4), m.par16(4));
}
// 0x0F: a long request whose data from byte 6 is summed; fixed part 6 bytes.
void test_long(macro_call& m) {
    ++g_runs;
    u32 sum = 0;
    for (u32 i = 0; i < m.data_length(6); ++i) sum += m.data(6)[i];
    u8* d = m.reply_short(10);
    k_put32(d, m.long_length());
    k_put32(d + 4, sum);
}
// 0xF2: a long reply of the count at 2 (bytes 0, 1, 2, ...).
void test_long_reply(macro_call& m) {
    ++g_runs;
    u32 count = m.par16(2);
    u8* d = m.reply_long(count + 4);
    if (!d) return;
    for (u32 i = 0; i < count; ++i) d[i] = static_cast<u8>(i);
}
// 0x80: declares an 8-byte reply.
void test_big(macro_call& m) {
    ++g_runs;
    std::memset(m.reply_short(8), 0x77, 6);
}
// 0x11: reads outside its fixed part, and forgets to reply.
void test_careless(macro_call& m) {
    ++g_runs;
    g_careless_read = m.par32(2);
}
void test_any(macro_call& m) {
    ++g_runs;
    m.reply_short(3)[0] = m.length_code();
}
constexpr macro_form test_forms[] = {
    {0x24, 6, 4, test_short}, {0x0F, 6, 10, test_long},    {0xF2, 4, 4, test_long_reply},
    {0x80, 2, 8, test_big},   {0x11, 3, 4, test_careless},
};
constexpr macro_form any_forms[] = {{K_FORM_ANY, 2, 3, test_any}};
}  // namespace
K_MACRO_HANDLER(MAC_TEST, mac_test, test_forms);
K_MACRO_HANDLER(MAC_TEST_ANY, mac_test_any, any_forms);

namespace {

struct Macro : ::testing::Test {
    void SetUp() override {
        ktest::load_kernel();
        g_runs = 0;
    }
    std::vector<u8> run(std::vector<u8> frame, u32 cap = 64) {
        return ktest::run_macro(frame, cap);
    }
};

using ktest::bytes;

}  // namespace

TEST_F(Macro, SmallReplyAreaAndShortFrames) {
    EXPECT_EQ(run({0x00, 0x00}, 3), bytes{});
    EXPECT_EQ(run({0x43}), (bytes{0x43, 0x00, 0xE5, 0x00}));
    // No byte at all: no command to echo.
    EXPECT_EQ(run({}), (bytes{0x00, 0x00, 0xE5, 0x00}));
}

TEST_F(Macro, CodesWithoutHandlerOnBothRoads) {
    for (u8 code : {0x25, 0x32, 0x38, 0x3B, 0x40, 0x46, 0x4B, 0x5B, 0x6C, 0x6F, 0x7D})
        EXPECT_EQ(run({code, 0x00}), (bytes{code, 0x00, 0xE0, 0x09})) << int(code);
    EXPECT_EQ(g_macro_table[0x25], mac_not_implemented);

    u8 frame[2] = {0x25, 0x00};
    u8 reply[8];
    std::memset(reply, 0xCC, sizeof reply);
    u32 len = 0xABCD;
    u32 r = os_call_table()[OS_EXECUTE_MACRO](0x25, addr_of(frame), 2, addr_of(reply), 8,
                                              addr_of(&len));
    EXPECT_EQ(r, 0x09E0u);
    for (u8 b : reply) EXPECT_EQ(b, 0xCC);
    EXPECT_EQ(len, 0xABCDu);
}

TEST_F(Macro, HandlersRunOnBothRoads) {
    EXPECT_EQ(run({0x00, 0x00}), (bytes{0x00, 0x02}));
    EXPECT_EQ(run({0x01, 0x20}), (bytes{0x01, 0x04, 0x16, 0x00}));
    // Only the low 8 bits of the slot's code select the handler.
    u8 frame[2] = {0x01, 0x20};
    u8 reply[8] = {};
    u32 len = 0;
    EXPECT_EQ(os_call_table()[OS_EXECUTE_MACRO](0x101, addr_of(frame), 2, addr_of(reply), 8,
                                                addr_of(&len)),
              0u);
    EXPECT_EQ(len, 4u);
    EXPECT_EQ(bytes(reply, reply + 4), (bytes{0x01, 0x04, 0x16, 0x00}));
}

TEST_F(Macro, LengthCodeNoFormUsesAnswersNotImplemented) {
    EXPECT_EQ(run({0x00, 0x01, 0x55}), (bytes{0x00, 0x00, 0xE0, 0x09}));
    EXPECT_EQ(run({0x01, 0x00}), (bytes{0x01, 0x00, 0xE0, 0x09}));
    EXPECT_EQ(run({MAC_TEST, 0x25, 0, 0, 0, 0, 0}), (bytes{MAC_TEST, 0x00, 0xE0, 0x09}));
    EXPECT_EQ(g_runs, 0u);
}

TEST_F(Macro, ShortAndLongFormsReadTheirParameters) {
    EXPECT_EQ(run({MAC_TEST, 0x24, 1, 2, 0x34, 0x12}), (bytes{MAC_TEST, 4, 0x34, 0x12}));
    // A long request whose u16 is 10 carries 8 bytes after it: 12 in all.
    bytes frame = {MAC_TEST, 0x0F, 10, 0, 0xAA, 0xBB, 1, 2, 3, 4, 5, 6};
    frame.push_back(100);  // received beyond the frame: not part of it
    EXPECT_EQ(run(frame), (bytes{MAC_TEST, 10, 10, 0, 0, 0, 21, 0, 0, 0}));
    // The same frame through os_execute_macro.
    u8 reply[16] = {};
    u32 len = 0;
    EXPECT_EQ(os_execute_macro(MAC_TEST, frame.data(), 12, reply, sizeof reply, &len), 0u);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(k_get32(reply + 6), 21u);
    EXPECT_EQ(g_runs, 3u);
}

TEST_F(Macro, FramesShorterThanTheyClaimAreRefused) {
    const bytes refusal = {MAC_TEST, 0x00, 0xE5, MAC_TEST};
    // Short form 0x24 needs 6 bytes.
    EXPECT_EQ(run({MAC_TEST, 0x24, 1, 2, 3}), refusal);
    // Long form: the u16 claims 10 bytes after the head, 8 came.
    EXPECT_EQ(run({MAC_TEST, 0x0F, 10, 0, 1, 2, 3, 4, 5, 6}), refusal);
    // Long form: the head alone, or a u16 too small for the fixed part.
    EXPECT_EQ(run({MAC_TEST, 0x0F, 10}), refusal);
    EXPECT_EQ(run({MAC_TEST, 0x0F, 3, 0, 1}), refusal);
    EXPECT_EQ(g_runs, 0u);
    // The fixed part exactly: no data.
    EXPECT_EQ(run({MAC_TEST, 0x0F, 4, 0, 1, 2}), (bytes{MAC_TEST, 10, 4, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(Macro, RepliesThatWouldNotFitAreRefused) {
    const bytes refusal = {MAC_TEST, 0x00, 0xE5, MAC_TEST};
    // A declared reply of 8 bytes into 6: refused before the form runs.
    EXPECT_EQ(run({MAC_TEST, 0x80}, 6), refusal);
    EXPECT_EQ(g_runs, 0u);
    EXPECT_EQ(run({MAC_TEST, 0x80}, 8), (bytes{MAC_TEST, 8, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77}));
    // A long reply sized by the request: 60 + 4 fits 64, 61 + 4 does not.
    bytes got = run({MAC_TEST, 0xF2, 60, 0}, 64);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got[1], 1);
    EXPECT_EQ(k_get16(got.data() + 2), 64);
    EXPECT_EQ(got[63], 59);
    EXPECT_EQ(run({MAC_TEST, 0xF2, 61, 0}, 64), refusal);
    // On the driver's road a reply area below 4 bytes gets nothing written.
    u8 frame[2] = {MAC_TEST, 0x80};
    u8 reply[3] = {0xCC, 0xCC, 0xCC};
    u32 len = 5;
    EXPECT_NE(os_execute_macro(MAC_TEST, frame, 2, reply, 3, &len), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(reply[0], 0xCC);
    // A reply that fits such an area is still given.
    u8 sync[2] = {MAC_SYNC, 0x00};
    EXPECT_EQ(os_execute_macro(MAC_SYNC, sync, 2, reply, 2, &len), 0u);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(reply[1], 0x02);
    EXPECT_EQ(reply[2], 0xCC);
}

TEST_F(Macro, ReadsOutsideTheFixedPartAndMissingRepliesAreHarmless) {
    g_careless_read = 0xFFFFFFFF;
    // Form 0x11: one parameter byte (3 bytes); a u32 at 2 lies outside.
    EXPECT_EQ(run({MAC_TEST, 0x11, 0x55}), (bytes{MAC_TEST, 0x00, 0xE5, MAC_TEST}));
    EXPECT_EQ(g_careless_read, 0u);
    EXPECT_EQ(g_runs, 1u);
}

TEST_F(Macro, AnyLengthCodeFormStillNeedsAConsistentFrame) {
    EXPECT_EQ(run({MAC_TEST_ANY, 0x70}), (bytes{MAC_TEST_ANY, 3, 0x70}));
    EXPECT_EQ(run({MAC_TEST_ANY, 0x37}), (bytes{MAC_TEST_ANY, 0x00, 0xE5, MAC_TEST_ANY}));
    EXPECT_EQ(run({MAC_TEST_ANY, 0x02, 1}), (bytes{MAC_TEST_ANY, 0x00, 0xE5, MAC_TEST_ANY}));
    EXPECT_EQ(run({MAC_TEST_ANY, 0xFE, 2, 0}), (bytes{MAC_TEST_ANY, 3, 0xFE}));
    EXPECT_EQ(k_macro_conflicts(), 0u);
}

TEST_F(Macro, EveryListedCodeHasItsHandlerAndNoOtherHasOne) {
    std::vector<bool> listed(MACRO_TABLE_SIZE, false);
    const std::pair<u8, u8> ranges[] = {
        {0x00, 0x01}, {0x1B, 0x1B},
        {0x1E, 0x1F}, {0x22, 0x24},
        {0x26, 0x31}, {0x33, 0x37},
        {0x39, 0x3A}, {0x3C, 0x3F},
        {0x41, 0x45}, {0x4C, 0x5A},
        {0x5C, 0x6B}, {0x70, 0x7C},
        {0x7E, 0x7E}, {MAC_TEST, MAC_TEST_ANY},
    };
    for (auto [first, last] : ranges)
        for (u32 c = first; c <= last; ++c) listed[c] = true;
    for (u32 c = 0; c < MACRO_TABLE_SIZE; ++c)
        EXPECT_EQ(g_macro_table[c] != mac_not_implemented, listed[c]) << std::hex << c;
}
