// The board's address map and the access layer.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "peku/error_code.h"
#include "peku/record.h"
#include "peku/version.h"
#include "peku/wtext.h"
#include "sim/device.h"

using namespace board;

namespace {

// Checks how board addresses reach memory or device models, and how shared records, error codes
// and text are laid out. The access tests map a small model at a board address, go through the
// reg_ functions and then look at what the model logged or stored. The models live on the test's
// stack, so each test unmaps its model before returning. Other tests cover the RAM views, the
// physical address translation and the compile-time layout checks.
struct Access {
    u32 offset;
    unsigned width;
    bool write;
    u32 value;
};

// A model that logs every access and answers reads with offset + width.
class LogDevice : public sim::Device {
  public:
    std::vector<Access> log;
    u32 read(u32 offset, unsigned width) override {
        log.push_back({offset, width, false, 0});
        // The answer encodes offset and width, so the value read shows that both arrived
        // correctly.
        return 0xAB000000u + offset + width;
    }
    void write(u32 offset, unsigned width, u32 value) override {
        log.push_back({offset, width, true, value});
    }
};

// A model that keeps 256 bytes of registers.
class MemDevice : public sim::Device {
  public:
    u8 mem[256] = {};
    u32 read(u32 o, unsigned w) override {
        // Clearing v first leaves the upper bytes zero when fewer than 4 are copied.
        u32 v = 0;
        // There is no bounds check, so offset plus width must stay within 256. The tests map 0x100
        // bytes for this model.
        std::memcpy(&v, mem + o, w);
        return v;
    }
    void write(u32 o, unsigned w, u32 v) override { std::memcpy(mem + o, &v, w); }
};

}  // namespace

TEST(AddressMap, RamViewsAlias) {
    // The 0xA0000000 and 0x80000000 views are the same RAM, so a write through one is seen through
    // the other, even by a plain pointer.
    reg_write32(0xA0100000, 0x12345678);
    EXPECT_EQ(*reinterpret_cast<volatile u32*>(0x80100000), 0x12345678u);
    *reinterpret_cast<volatile u16*>(0x81FFFFFE) = 0xBEEF;
    EXPECT_EQ(reg_read16(0xA1FFFFFE), 0xBEEF);
    // RAM is 32 MB: 0xA1FFFFFF is its last byte and 0xA2000000 the first address past it.
    EXPECT_TRUE(in_ram(0xA1FFFFFF));
    EXPECT_FALSE(in_ram(0xA2000000));
}

TEST(AddressMap, BoardImageAreasAtStart) {
    for (u32 a = HOOK_AREA; a < HOOK_AREA + HOOK_PAGE_SIZE; a += 4)
        ASSERT_EQ(reg_read32(a), 0u) << std::hex << a;
    EXPECT_EQ(reg_read32(SHARED_AREA + 0xB8), 0x5B000u);
    for (u32 off = 0; off < 0xB8; off += 4) ASSERT_EQ(reg_read32(SHARED_AREA + off), 0u) << off;
    EXPECT_EQ(PAGE_POOL, 0xA1E8D000u);
}

TEST(AddressMapDeathTest, RawPointerIntoDeviceWindowFaults) {
    // The threadsafe style runs the test program afresh for each death check instead of going on
    // from a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (u32 a : {0xA6F00000u, 0x86F00004u, 0xA9000000u, 0xAA900010u, 0xB1100000u, 0x91100000u}) {
        // A plain pointer bypasses the access layer, so it must end the process rather than
        // quietly read something.
        EXPECT_DEATH({ (void)*reinterpret_cast<volatile u32*>(a); }, "") << std::hex << a;
    }
}

TEST(AccessLayer, ReachesModelWithOffsetWidthAndValueInBothViews) {
    LogDevice dev;
    sim::map_device(0xA9900000, 0x1000, &dev);
    EXPECT_EQ(reg_read16(0xA9900010), 0x0012u);  // (0xAB000000 + 0x10 + 2) masked to 16 bits
    reg_write8(0x89900123, 0x5A);                // cached alias
    // The last word of the mapping, offset 0xFFC through the cached view, reads as 0xAB001000.
    EXPECT_EQ(reg_read32(0x89900FFC), 0xAB000FFCu + 4);
    reg_write32(0xA9900004, 0xCAFEBABE);
    // Unmapping comes before the ASSERT below, which could leave the test early with dev still
    // mapped.
    sim::unmap_device(&dev);
    ASSERT_EQ(dev.log.size(), 4u);
    EXPECT_EQ(dev.log[0].offset, 0x10u);
    EXPECT_EQ(dev.log[0].width, 2u);
    EXPECT_FALSE(dev.log[0].write);
    EXPECT_EQ(dev.log[1].offset, 0x123u);
    EXPECT_EQ(dev.log[1].width, 1u);
    EXPECT_TRUE(dev.log[1].write);
    EXPECT_EQ(dev.log[1].value, 0x5Au);
    EXPECT_EQ(dev.log[2].offset, 0xFFCu);
    EXPECT_EQ(dev.log[3].value, 0xCAFEBABEu);
}

TEST(AccessLayer, UnclaimedAccessIsReportedAndReadsAllOnes) {
    sim::reset_unclaimed();
    // The accesses are unclaimed on purpose, so only the log is silenced, not the count.
    sim::set_unclaimed_logging(false);
    EXPECT_EQ(reg_read32(0xA6100000), 0xFFFFFFFFu);  // no peripheral at the window's first MB
    EXPECT_EQ(reg_read16(0xAAA00040), 0xFFFFu);
    EXPECT_EQ(reg_read8(0x91100000), 0xFFu);
    reg_write32(0xA9000000, 13);
    // Three reads and one write: writes are counted too, and the last address is that of the
    // write.
    EXPECT_EQ(sim::unclaimed_count(), 4u);
    EXPECT_EQ(sim::last_unclaimed_address(), 0xA9000000u);
    sim::set_unclaimed_logging(true);
}

TEST(AccessLayer, AliasReachesTarget) {
    MemDevice dev;
    sim::map_device(0xA9000000, 0x100, &dev);
    // A user-mode mapping of the carrier at an address of this process.
    static u32 user_page[1024] __attribute__((aligned(4096)));
    u32 va = addr_of(user_page);
    // From here on, accesses to the page through the reg_ functions go to the device and leave the
    // page's memory alone.
    sim::map_alias(va, 0x100, 0xA9000000);
    reg_write32(va + 8, 0x11223344);
    // The low byte of the word is stored first, so offset 8 holds 0x44.
    EXPECT_EQ(dev.mem[8], 0x44);
    EXPECT_EQ(reg_read32(0xA9000008), 0x11223344u);
    sim::unmap_alias(va);
    sim::unmap_device(&dev);
    // The mapping is gone: the address is plain memory again.
    reg_write32(va + 8, 7);
    EXPECT_EQ(user_page[2], 7u);
}

TEST(AccessLayer, BlockCopyAndFillThroughModels) {
    MemDevice dev;
    sim::map_device(0xAA900000, 0x100, &dev);
    u8 src[16];
    for (int i = 0; i < 16; ++i) src[i] = static_cast<u8>(i + 1);
    reg_copy(0xAA900004, addr_of(src), 16);
    EXPECT_EQ(0, std::memcmp(dev.mem + 4, src, 16));
    u8 back[16] = {};
    // The source starts at offset 5, one byte into the copied data, hence the comparison with src
    // + 1.
    reg_copy(addr_of(back), 0xAA900005, 15);  // unaligned source: byte moves
    EXPECT_EQ(0, std::memcmp(back, src + 1, 15));
    reg_fill(0xAA900000, 0xEE, 4);
    EXPECT_EQ(dev.mem[0], 0xEE);
    EXPECT_EQ(dev.mem[3], 0xEE);
    // Byte 4 still holds the first copied byte, so the fill stopped after 4 bytes.
    EXPECT_EQ(dev.mem[4], 1);
    sim::unmap_device(&dev);
    EXPECT_FALSE(touches_device(addr_of(src), 16));
    EXPECT_TRUE(touches_device(0xA6FFFFFF, 2));
}

TEST(AddressMap, PhysicalViews) {
    EXPECT_EQ(physical_to_kernel(0x00020000, 128), 0xB1120000u);
    EXPECT_EQ(physical_to_kernel(0x04000000, 0x100), 0xA9000000u);
    // The offset within the window is kept: 0x200 past 0x04900000 becomes 0x200 past 0xA9900000.
    EXPECT_EQ(physical_to_kernel(0x04900000 + 0x200, 2), 0xA9900200u);
    EXPECT_EQ(physical_to_kernel(0x40D00000, 0x20), 0xA6F00000u);
    EXPECT_EQ(physical_to_kernel(0x41300008, 4), 0xA7500008u);
    EXPECT_EQ(physical_to_kernel(0x40000000, 0x100), 0xA6200000u);  // DMA controller
    EXPECT_EQ(physical_to_kernel(0x40100000, 0x24), 0xA6300000u);   // FFUART
    EXPECT_EQ(physical_to_kernel(0x41600014, 4), 0xA7800014u);      // HWUART
    EXPECT_EQ(physical_to_kernel(0x41000010, 4), 0xA7200010u);      // SSP data register
    // 0 means no kernel view. The start is known here, but the length has to fit as well.
    EXPECT_EQ(physical_to_kernel(0x04000000, 0x20000), 0u);         // larger than the window
    EXPECT_EQ(physical_to_kernel(0x30000000, 4), 0u);
}

// The layout checks themselves: a record with a field one byte off fails
// the predicate that PEKU_CHECK_OFFSET asserts.
namespace {
struct PEKU_RECORD good_record {
    u8 command;
    u8 length_code;
    u16 length;
};
PEKU_CHECK_SIZE(good_record, 4);
PEKU_CHECK_OFFSET(good_record, length, 2);

// Packing leaves no gap after command, so length lands at byte 1 and the record is 3 bytes long.
struct PEKU_RECORD off_by_one_record {
    u8 command;
    u16 length;  // meant to be at byte 2
};
// The predicate is tested directly, because the check macro itself would stop the build.
static_assert(!PEKU_OFFSET_IS(off_by_one_record, length, 2),
              "a misplaced field must fail its check");
static_assert(!PEKU_SIZE_IS(off_by_one_record, 4), "a short record must fail its size check");
}  // namespace

TEST(SharedHeaders, ErrorCodesVersionsAndText) {
    // The number goes in the high byte and the class in the low one: 9 with 0xE0 gives 0x09E0, and
    // parameter 22 (0x16) gives 0x16DE.
    EXPECT_EQ(make_error(9, ERRC_DRIVER), 0x09E0);
    EXPECT_EQ(param_error(22), 0x16DE);
    EXPECT_EQ(error_class_of(0x0BE0), 0xE0);
    EXPECT_EQ(error_number_of(0x0BE0), 0x0B);
    char buf[32];
    format_version(buf, sizeof buf, {1, 'G', 3});
    EXPECT_STREQ(buf, "1.G.003");
    // The last character needs four bytes in UTF-8 and a surrogate pair in UTF-16, so the round
    // trip covers both long forms.
    std::u16string w = peku::to_wide("\\Windows\\pekuiisr.dll \xC3\xA4\xF0\x9F\x98\x80");
    EXPECT_EQ(peku::to_utf8(w), "\\Windows\\pekuiisr.dll \xC3\xA4\xF0\x9F\x98\x80");
    EXPECT_TRUE(peku::wequal_nocase(u"\\windows\\PEKUIST.DLL", u"\\Windows\\pekuist.dll"));
    // A string is not equal to a longer one that starts with it.
    EXPECT_FALSE(peku::wequal_nocase(u"a", u"ab"));
}
