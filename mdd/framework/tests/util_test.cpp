// The utilities: copy, the block pool, the delay, two-point scaling, the
// formatter and the log line.
#include <cstdarg>

#include "mdd_test.h"
#include "sim/board.h"

using namespace mtest;

// Offsets 0 to 3 on both sides give 16 alignment pairs, and lengths 0 to 9 reach the empty copy as
// well as odd heads, whole words and tails. The highest byte touched is 3 + 9 = 12, well inside
// the 32.
TEST(Copy, MatchesMemcpyForEveryAlignment) {
    alignas(4) u8 source[32], target[32], expect[32];
    // No two bytes are equal (the last is 31 x 7 + 1 = 218, so nothing wraps), and a copy shifted
    // by a byte or more can't pass.
    for (u32 i = 0; i < sizeof source; ++i) source[i] = static_cast<u8>(i * 7 + 1);
    for (u32 so = 0; so < 4; ++so)
        for (u32 to = 0; to < 4; ++to)
            for (u32 n = 0; n <= 9; ++n) {
                // Both buffers get the same filler and are compared over all 32 bytes, so a byte
                // written before or after the copied range fails too.
                std::memset(target, 0xEE, sizeof target);
                std::memset(expect, 0xEE, sizeof expect);
                mdd_copy(target + to, source + so, n);
                std::memcpy(expect + to, source + so, n);
                ASSERT_EQ(std::memcmp(target, expect, sizeof target), 0)
                    << "source +" << so << " target +" << to << " n " << n;
            }
}

TEST_F(Framework, PoolTakesTheSmallestFit) {
    // Blocks of 64, 32 and 32 bytes in the free list, in that order.
    void* a = mdd_pool_alloc(64);
    void* b = mdd_pool_alloc(32);
    void* c = mdd_pool_alloc(32);
    ASSERT_TRUE(a && b && c);
    // Freed in reverse, because a freed block goes to the front of the list.
    mdd_pool_free(c);
    mdd_pool_free(b);
    mdd_pool_free(a);  // the list: a (64), b (32), c (32)
    mdd_pool_free(nullptr);
    // 20 bytes fit all three blocks. The 64 comes first in the list but wastes more, and of the
    // two equal 32s the earlier one wins.
    EXPECT_EQ(mdd_pool_take(20), b);
    EXPECT_EQ(mdd_get32(b), 0u);  // its link is cleared
    // One byte more than c holds, so only a is left to fit.
    EXPECT_EQ(mdd_pool_take(33), a);
    // c is still free but too small: a take gives null and doesn't turn to the kernel for a new
    // block.
    EXPECT_EQ(mdd_pool_take(40), nullptr);
    EXPECT_EQ(mdd_pool_alloc(32), c);
    // The header's 5 bytes round up to 8, so the payload starts at s + 8 and the block's size is 8
    // + 16 = 24.
    u8* s = static_cast<u8*>(mdd_pool_alloc_split(5, 16));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(mdd_get32(s + 8), addr_of(s) + 8);
    EXPECT_EQ(mdd_get32(s + 4), 24u);
}

TEST(Scale, TwoPoints) {
    scale_record r{};
    // The slope is 10000000 / 4096 = 2441.40625, which has an exact binary fraction, so the three
    // results below can be compared for equality.
    ASSERT_EQ(mdd_scale_make(0, 0, 4096, 10000000, 0x55, &r), 0u);
    EXPECT_EQ(r.tag, 0x55);
    EXPECT_EQ(mdd_scale_apply(4096, &r), 10000000);
    EXPECT_EQ(mdd_scale_apply(2048, &r), 5000000);
    EXPECT_EQ(mdd_scale_apply(0, &r), 0);
    // A negative slope: raw1 still maps to value1.
    ASSERT_EQ(mdd_scale_make(100, 5000, 900, -3000, 1, &r), 0u);
    // The slope is -8000 / 800 = -10 and the offset 5000 + 10 x 100 = 6000, so raw 900 gives -9000
    // + 6000 = -3000.
    EXPECT_LT(r.factor, 0);
    EXPECT_EQ(mdd_scale_apply(100, &r), 5000);
    EXPECT_NEAR(mdd_scale_apply(900, &r), -3000, 1);
    // Equal values: every raw maps to value1.
    ASSERT_EQ(mdd_scale_make(1, 7, 9, 7, 1, &r), 0u);
    EXPECT_EQ(r.shift, 0);
    EXPECT_EQ(r.factor, 0);
    EXPECT_EQ(mdd_scale_apply(-12345, &r), 7);
    // Equal raws: 0x0BE0 and nothing written.
    scale_record untouched{0xAAAA, 0xBBBB, 0x12345678, 0x9ABCDEF};
    // The raws are compared before the first write, so even the tag keeps its old value. The old
    // build differs here.
    EXPECT_EQ(mdd_scale_make(3, 1, 3, 2, 9, &untouched), ERR_PLAUSIBILITY);
    EXPECT_EQ(untouched.tag, 0xAAAA);
    EXPECT_EQ(untouched.factor, 0x12345678);
}

TEST(Scale, DifferencesOf31BitsAndMore) {
    // |value2 - value1| of 2^31 and more: an exact slope, no overflow.
    struct {
        // The lowest i32 is written as -0x7FFFFFFF - 1 because the literal 0x80000000 is unsigned.
        // The first two rows span 2^32 - 1 in value, the last one 2^32 - 1 in raw.
        i32 r1, v1, r2, v2;
    } cases[] = {
        {0, -0x7FFFFFFF - 1, 0x7FFF, 0x7FFFFFFF},
        {-1000, 0x7FFFFFFF, 1000, -0x7FFFFFFF - 1},
        {0, 0, 1, 0x7FFFFFFF},
        {-0x7FFFFFFF - 1, 0, 0x7FFFFFFF, 1000},
    };
    for (const auto& c : cases) {
        scale_record r{};
        const u32 st = mdd_scale_make(c.r1, c.v1, c.r2, c.v2, 0, &r);
        ASSERT_EQ(st, 0u) << c.r1 << " " << c.v1;
        // The offset is derived from the first point, so that one must come back exactly. The
        // second carries the rounding of the factor and gets a tolerance relative to its size.
        EXPECT_EQ(mdd_scale_apply(c.r1, &r), c.v1);
        EXPECT_NEAR(static_cast<double>(mdd_scale_apply(c.r2, &r)), static_cast<double>(c.v2),
                    std::abs(static_cast<double>(c.v2)) * 1e-6 + 2);
    }
}

#if MDD_BUILD == 2013
TEST(Scale, OldBuildWithoutA64BitDivision) {
    scale_record r{};
    // Here k is 19: the factor is 2441.40625 x 2^19 = 1280000000, and one more doubling would pass
    // 2^31. The stored shift is 32 - 19 = 13.
    ASSERT_EQ(mdd_scale_make_old(0, 0, 4096, 10000000, 0x55, &r), 0u);
    EXPECT_EQ(mdd_scale_apply(4096, &r), 10000000);
    EXPECT_EQ(mdd_scale_apply(2048, &r), 5000000);
    scale_record s{};
    EXPECT_EQ(mdd_scale_make_old(5, 1, 5, 2, 0x77, &s), ERR_PLAUSIBILITY);
    EXPECT_EQ(s.tag, 0x77);  // written first
    // A slope that does not fit the record.
    EXPECT_EQ(mdd_scale_make_old(0, -0x7FFFFFFF - 1, 1, 0x7FFFFFFF, 0, &s), ERR_ARITHMETIC);
    // Differences beyond 32 bits: the inputs are halved first.
    ASSERT_EQ(mdd_scale_make_old(-0x7FFFFFFF - 1, -0x7FFFFFFF - 1, 0x7FFFFFFF, 0x7FFFFFFF, 0, &s),
              0u);
    // After halving, both differences are 2^31 - 1, so the slope is exactly 1 and the offset 0.
    EXPECT_NEAR(static_cast<double>(mdd_scale_apply(1000, &s)), 1000.0, 2.0);
    // The same records as the 64-bit division makes, negative slopes too.
    const i32 points[][4] = {{0, 0, 4096, 10000000},
                             {100, 5000, 900, -3000},
                             {-7, 12345, 30000, -9},
                             {5, -100000, -40000, 77}};
    for (const auto& p : points) {
        // None of these rows needs the halving, so the two ways of dividing must agree in every
        // part of the record and not just in the mapped values.
        scale_record a{}, b{};
        ASSERT_EQ(mdd_scale_make(p[0], p[1], p[2], p[3], 1, &a), 0u);
        ASSERT_EQ(mdd_scale_make_old(p[0], p[1], p[2], p[3], 1, &b), 0u);
        EXPECT_EQ(a.shift, b.shift) << p[0];
        EXPECT_EQ(a.factor, b.factor) << p[0];
        EXPECT_EQ(a.offset, b.offset) << p[0];
    }
    EXPECT_EQ(mdd_bit_length(0), 0u);
    EXPECT_EQ(mdd_bit_length(0x80000000u), 32u);
}
#endif

namespace {
std::string fmt(u32 size, const char* format, ...) {
    char out[128];
    // The filler makes a missing end zero visible: stray '#' characters would follow the expected
    // text.
    std::memset(out, '#', sizeof out);
    va_list a;
    va_start(a, format);
    mdd_vformat(out, size, format, a);
    va_end(a);
    return out;
}
}  // namespace

TEST(Format, Conversions) {
    // The rows pin the formatter's own rules where they differ from printf: a '.' before the width
    // means blank fill, strings are padded on the right, an unknown conversion prints its letter,
    // and widths stop at 34.
    struct {
        std::string got, want;
    } cases[] = {
        {fmt(64, "%05d", -5), "-0005"},
        {fmt(64, "%5d", -5), "   -5"},
        {fmt(64, "%.5d", 42), "   42"},
        {fmt(64, "%x %X", 255, 255), "ff FF"},
        {fmt(64, "%b %o %u", 5, 8, 4000000000u), "101 10 4000000000"},
        {fmt(64, "[%c%s|%6s]", 'A', "bc", "de"), "[Abc|de    ]"},
        {fmt(64, "100%% %q"), "100% q"},
        {fmt(64, "end %"), "end "},
        {fmt(4, "abcdef"), "abc"},
        {fmt(64, "%040d", 1), std::string(33, '0') + "1"},
        {fmt(64, "%d", -0x7FFFFFFF - 1), "-2147483648"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    char b[40];
    EXPECT_STREQ(mdd_format_number(b, '0', 6, 'x', 0xBEEF), "00beef");
}

TEST_F(Framework, DelayWaitsOnTheOsTimer) {
    const u32 t0 = board::reg_read32(board::OSCR);
    mdd_delay_us(0);
    // Zero microseconds give zero ticks, so only the cost of the calls themselves may pass.
    EXPECT_LT(board::reg_read32(board::OSCR) - t0, 10u);
    const u32 t1 = board::reg_read32(board::OSCR);
    mdd_delay_us(1000);
    // 1000 x 3775 / 1024 = 3686.5, cut to 3686. The unsigned difference stays right when the
    // counter wraps between the two reads.
    EXPECT_GE(board::reg_read32(board::OSCR) - t1, 3686u);
    // Longer than one chunk (in real time: a busy-wait of a second moves
    // test time in tiny steps): one chunk of about 1.138 s and the rest.
    sim::set_clock_mode(sim::clock_mode::real_time);
    const u32 t2 = board::reg_read32(board::OSCR);
    mdd_delay_us(1200000);
    const u32 chunk = static_cast<u32>(1137739ull * 3775 / 1024);
    // The chunk is 4194301 ticks and the remaining 62261 us are 229526. Each part is rounded down
    // by itself, as the delay does it.
    EXPECT_GE(board::reg_read32(board::OSCR) - t2,
              chunk + static_cast<u32>((1200000ull - 1137739) * 3775 >> 10));
    sim::set_clock_mode(sim::clock_mode::test);
}

TEST_F(Framework, LogLineReachesTheConsoleRing) {
    // The formatter fetches its numbers and characters as 32-bit values, which the 7u and the
    // promoted '\n' both are.
    EXPECT_EQ(mdd_log_printf("TMD line %03u%c", 7u, '\n'), 0u);
    char text[256] = {};
    u32 n = 0;
    DWORD r = 0;
    ASSERT_TRUE(IOControl(0, IOCTL_K_READ_DEBUG, text, sizeof text - 1, &n, 4, &r));
    // Searched for and not compared as a whole, since the ring may hold other output around the
    // line.
    EXPECT_NE(std::string(text, n).find("TMD line 007\n"), std::string::npos)
        << std::string(text, n);
}
