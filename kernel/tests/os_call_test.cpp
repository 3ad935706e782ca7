// The os_call_table's shape, defaults and reserved slots.
#include <gtest/gtest.h>

#include <set>

#include "entry.h"
#include "kernel.h"
#include "kernel_test.h"

namespace {

// The slots that no service takes.
const std::set<u32> UNASSIGNED = {
    7,  8,  20, 21, 22, 23,  37,  38,  43,  44,  55,  56,  57,  62,  63,  64,  66,  67,  68,  69,
    86, 88, 89, 94, 95, 100, 101, 102, 108, 109, 110, 111, 116, 117, 122, 123, 128, 129, 130, 133};

// Attaches the kernel but sends no IOCTL_K_INIT, so these tests see the table as it stands before
// init.
struct OsCallTable : ::testing::Test {
    void SetUp() override { ktest::load_kernel(); }
};

}  // namespace

TEST_F(OsCallTable, PublishedAtAttachBeforeInit) {
    EXPECT_EQ(g_init_count, 0u);
    EXPECT_EQ(os_call_table(), g_os_call_table);
    EXPECT_EQ(k_os_call_conflicts(), 0u);
    for (u32 s = 0; s < OS_CALL_SLOTS; ++s) ASSERT_NE(g_os_call_table[s], nullptr) << s;
}

TEST_F(OsCallTable, EverySlotHoldsItsServiceOrTheDefault) {
    for (u32 s = 0; s < OS_CALL_SLOTS; ++s) {
        // A null binding means no service claims the slot, and the table must then hold the
        // default entry, not null.
        os_call_fn bound = k_os_call_binding(s);
        EXPECT_EQ(g_os_call_table[s], bound ? bound : k_os_not_implemented_entry) << s;
    }
}

TEST_F(OsCallTable, UnassignedSlotsAnswerNotImplemented) {
    // A std::set drops duplicates silently, so the count catches a number listed twice. Giving one
    // of these slots a service means changing both the list and this 40.
    ASSERT_EQ(UNASSIGNED.size(), 40u);
    for (u32 s : UNASSIGNED) {
        EXPECT_EQ(k_os_call_binding(s), nullptr) << "slot " << s << " must stay unassigned";
        EXPECT_EQ(g_os_call_table[s], k_os_not_implemented_entry) << s;
        EXPECT_EQ(os_call_table()[s](1, 2, 3, 4, 5, 6), 0x0FE0u) << s;
    }
}

TEST_F(OsCallTable, ReservedSlotsAnswerTheirCodes) {
    const std::pair<u32, u32> reserved[] = {
        {0, 0x0FE0},   {1, 0x0FE0},   {36, 0x18E0},  {61, 0x0FE0},  {91, 0x0FE0},
        {92, 0x0FE0},  {93, 0x0FE0},  {120, 0x15E0}, {121, 0x15E0}, {124, 0x15E0},
        {125, 0x15E0}, {134, 0x0FE0}, {135, 0x0FE0},
    };
    for (auto [slot, code] : reserved) {
        // Several reserved codes equal the default's 0x0FE0, so the answer alone can't tell a
        // reserved slot from an unassigned one; the non-null binding does.
        EXPECT_NE(k_os_call_binding(slot), nullptr) << slot;
        EXPECT_EQ(os_call_table()[slot](0xFFFFFFFF, 0, 0, 0, 0, 0), code) << slot;
    }
}

TEST_F(OsCallTable, EveryBoundSlotIsOneTheTableAssigns) {
    for (u32 s = 0; s < OS_CALL_SLOTS; ++s) {
        if (k_os_call_binding(s)) {
            EXPECT_EQ(UNASSIGNED.count(s), 0u) << s;
        }
    }
    // The first index past the table must yield null.
    EXPECT_EQ(k_os_call_binding(OS_CALL_SLOTS), nullptr);
}

// Services keep their own argument types; the table's entry passes words.
namespace {
// Filled by probe with its arguments as they arrive after narrowing, widened back to words.
u32 g_seen[6];
u32 probe(u8 a, u16 b, const u8* c, u32 d, i16 e, u32* f) {
    g_seen[0] = a;
    g_seen[1] = b;
    g_seen[2] = addr_of(c);
    g_seen[3] = d;
    // Sign-extends: 0xFFFF arrives as -1 and is stored as 0xFFFFFFFF.
    g_seen[4] = static_cast<u32>(e);
    *f = 9;
    return 0x12345;
}
}  // namespace

TEST(OsCallEntry, WordsBecomeTheServicesArguments) {
    u32 out = 0;
    // Words wider than their parameter lose the high bits: 0x1FF becomes 0xFF as u8, 0x2FFFF
    // becomes 0xFFFF as u16. 0x1000 is only compared as an address, never dereferenced.
    u32 r = K_OS_ENTRY(probe)(0x1FF, 0x2FFFF, 0x1000, 7, 0xFFFF, addr_of(&out));
    EXPECT_EQ(r, 0x12345u);
    EXPECT_EQ(g_seen[0], 0xFFu);
    EXPECT_EQ(g_seen[1], 0xFFFFu);
    EXPECT_EQ(g_seen[2], 0x1000u);
    EXPECT_EQ(g_seen[3], 7u);
    EXPECT_EQ(g_seen[4], 0xFFFFFFFFu);
    EXPECT_EQ(out, 9u);
}
