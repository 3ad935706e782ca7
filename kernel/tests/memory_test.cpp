// Kernel memory: the bump allocator, the address views, the address check,
// the checked copy and the page pool with its kernel-RAM fall-back.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "memory.h"
#include "sim/device.h"
#include "task_fixture.h"

using namespace ktest;

namespace {

using Memory = KernelFixture;

constexpr u32 RAM_CACHED_START = RAM_START - board::CACHED_ALIAS_DELTA;

u32 request(u16 kind, u16 exponent) { return kind | (u32{exponent} << 16); }

struct alloc_result {
    u32 status, size, address;
};
alloc_result alloc(u16 kind, u16 exponent, u32 size) {
    const u32 req = request(kind, exponent);
    u8 sz[4], ad[4] = {0xCC, 0xCC, 0xCC, 0xCC};
    k_put32(sz, size);
    const u32 status = os(OS_ALLOC_MEMORY, w(&req), w(sz), w(ad));
    return {status, k_get32(sz), k_get32(ad)};
}

struct pages_result {
    u32 status, address, view;
};
pages_result pages(u32 owner, u32 count) {
    u8 a[4] = {}, v[4] = {};
    const u32 status = os(OS_ALLOC_PAGES, w(a), w(v), owner, count);
    return {status, k_get32(a), k_get32(v)};
}

u8 owner_byte(u32 page) { return board::reg_read8(board::SHARED_AREA + SHA_PAGE_OWNERS + page); }
u32 page_address(u32 page) { return board::PAGE_POOL + page * K_PAGE_SIZE; }

}  // namespace

TEST_F(Memory, QueryAfterInitReportsTheWholeRamInTheCachedView) {
    alloc_result r = alloc(0, 0, 0);
    EXPECT_EQ(r.status, 0u);
    EXPECT_EQ(r.size, RAM_END - RAM_START);
    EXPECT_EQ(r.address, RAM_CACHED_START);
    EXPECT_EQ(spb_get32(SPB_RAM_START), RAM_CACHED_START);
    EXPECT_EQ(spb_get32(SPB_RAM_END), RAM_END - board::CACHED_ALIAS_DELTA);
    EXPECT_EQ(alloc(6, 0, 4).status, 0x00DEu);
}

TEST_F(Memory, AllOrNothingAndTakeWhatIsLeft) {
    const u32 total = RAM_END - RAM_START;
    alloc_result a = alloc(5, 2, 0x100);
    EXPECT_EQ(a.status, 0u);
    EXPECT_EQ(a.address, RAM_CACHED_START);
    EXPECT_EQ(a.size, 0x100u);
    for (u16 kind : {1, 3, 5}) {
        alloc_result big = alloc(kind, 0, total);
        EXPECT_EQ(big.status, 0x0EE0u) << kind;
        EXPECT_EQ(big.address, 0xCCCCCCCCu);
    }
    EXPECT_EQ(alloc(0, 0, 0).size, total - 0x100);  // the rest stays
    alloc_result rest = alloc(2, 0, total);
    EXPECT_EQ(rest.status, 0u);
    EXPECT_EQ(rest.address, RAM_CACHED_START + 0x100);
    EXPECT_EQ(rest.size, total - 0x100);
    EXPECT_EQ(alloc(0, 0, 0).size, 0u);
    EXPECT_EQ(alloc(4, 0, 16).status, 0x0EE0u);  // nothing left: no address results
    EXPECT_EQ(alloc(3, 0, 16).status, 0x0EE0u);
}

TEST_F(Memory, AlignmentRoundsOnlyWhenNeeded) {
    ASSERT_EQ(alloc(1, 0, 0x24).status, 0u);
    alloc_result r = alloc(1, 5, 8);  // next free ...0x24
    EXPECT_EQ(r.address, RAM_CACHED_START + 0x40);
    r = alloc(1, 3, 8);  // ...0x48 is already a multiple of 8
    EXPECT_EQ(r.address, RAM_CACHED_START + 0x48);
    EXPECT_EQ(spb_get32(SPB_RAM_NEXT), RAM_CACHED_START + 0x50);
}

TEST_F(Memory, AlignmentExponentsFromOutsideAreBounded) {
    const u32 next = spb_get32(SPB_RAM_NEXT);
    for (u16 exponent : {17, 31, 32, 33, 0xFFFF}) {
        for (u16 kind : {1, 2}) {
            EXPECT_EQ(alloc(kind, exponent, 8).status, 0x00DEu) << exponent;
            EXPECT_EQ(spb_get32(SPB_RAM_NEXT), next);
        }
    }
    u32 size = 8;
    EXPECT_EQ(k_alloc_kernel_ram(false, 32, &size), 0u);
    EXPECT_EQ(alloc(1, 16, 8).status, 0u);

    // A rounded address past the end leaves nothing: no wrapped rest.
    const u32 end = spb_get32(SPB_RAM_ALLOC_END);
    spb_set32(SPB_RAM_NEXT, end - 0x10);
    alloc_result r = alloc(2, 16, 8);
    EXPECT_EQ(r.status, 0x0EE0u);
    EXPECT_EQ(spb_get32(SPB_RAM_NEXT), end - 0x10);
}

TEST_F(Memory, ConcurrentAllocationsNeverOverlap) {
    // Callers in several threads at once (the host service, the library,
    // the macro server) each get storage of their own.
    constexpr u32 THREADS = 6, EACH = 3000, SIZE = 12;
    std::vector<std::vector<u32>> got(THREADS);
    std::vector<std::thread> threads;
    for (u32 t = 0; t < THREADS; ++t)
        threads.emplace_back([&got, t] {
            for (u32 i = 0; i < EACH; ++i) {
                const alloc_result r = alloc(1, 2, SIZE);
                if (r.status == 0) got[t].push_back(r.address);
            }
        });
    for (std::thread& t : threads) t.join();
    std::vector<u32> all;
    for (const auto& v : got) all.insert(all.end(), v.begin(), v.end());
    ASSERT_EQ(all.size(), THREADS * EACH);
    std::sort(all.begin(), all.end());
    for (size_t i = 1; i < all.size(); ++i)
        ASSERT_GE(all[i] - all[i - 1], SIZE) << std::hex << all[i];
    EXPECT_EQ(spb_get32(SPB_RAM_NEXT), all.back() + SIZE);
}

TEST_F(Memory, NothingToAllocateBeforeInit) {
    load_kernel();
    EXPECT_EQ(alloc(0, 0, 0).size, 0u);
    EXPECT_EQ(alloc(1, 0, 4).status, 0x0EE0u);
    EXPECT_EQ(alloc(2, 0, 4).status, 0x0EE0u);
}

TEST_F(Memory, CacheControlModes) {
    struct mode_case {
        u16 mode;
        u32 status;
        u16 view_after;  // what a query reports next
    };
    const mode_case cases[] = {{0, 0, 2}, {1, 0, 1}, {0, 0, 1},      {2, 0, 2},
                               {1, 0, 1}, {3, 0, 2}, {4, 0x00DE, 2}, {0xFFFF, 0x00DE, 2}};
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.mode);
        u8 m[2];
        k_put16(m, c.mode);
        EXPECT_EQ(os(OS_CACHE_CONTROL, w(m)), c.status);
        k_put16(m, 0);
        ASSERT_EQ(os(OS_CACHE_CONTROL, w(m)), 0u);
        EXPECT_EQ(k_get16(m), c.view_after);
    }
    // The views convert only shared-RAM addresses.
    g_cache_view = K_VIEW_CACHED;
    EXPECT_EQ(k_to_view_address(0xA1000000), 0x81000000u);
    EXPECT_EQ(k_to_view_address(0xA9000000), 0xA9000000u);
    EXPECT_EQ(k_to_uncached(0x81FFFFFF), 0xA1FFFFFFu);
    EXPECT_EQ(k_to_uncached(0x82000000), 0x82000000u);
    g_cache_view = K_VIEW_UNCACHED;
    EXPECT_EQ(k_to_view_address(0xA1000000), 0xA1000000u);
}

TEST_F(Memory, CopyCheckedAtEachWindowsBounds) {
    struct window_case {
        u32 first, last;
    };
    const window_case windows[] = {
        {0xA0000000, 0xA1FFFFFF}, {0x80000000, 0x81FFFFFF}, {0xA6100000, 0xA87FFFFF},
        {0x86100000, 0x887FFFFF}, {0xA9000000, 0xACFFFFFF}, {0x89000000, 0x8CFFFFFF},
        {0xB1000000, 0xB31FFFFF}, {0x91000000, 0x931FFFFF},
    };
    for (const window_case& c : windows) {
        SCOPED_TRACE(testing::Message() << std::hex << c.first);
        EXPECT_EQ(k_check_address(c.first), 1u);
        EXPECT_EQ(k_check_address(c.last), 1u);
        EXPECT_EQ(k_check_address(c.first - 1), 0u);
        EXPECT_EQ(k_check_address(c.last + 1), 0u);
        EXPECT_TRUE(k_check_range(c.last - 3, 4));
        EXPECT_FALSE(k_check_range(c.last - 3, 5));  // runs past the window
        EXPECT_FALSE(k_check_range(c.first - 1, 2));
    }
    EXPECT_FALSE(k_check_range(0xFFFFFFF0, 0x20));  // wraps

    const u32 src = RAM_START + 0x1000, dst = RAM_START + 0x2000;
    for (u32 i = 0; i < 16; ++i) board::reg_write8(src + i, static_cast<u8>(i + 1));
    EXPECT_EQ(os(OS_COPY_CHECKED, 16, 0x00001000, dst), 0x02E0u);
    EXPECT_EQ(os(OS_COPY_CHECKED, 16, src, 0x00001000), 0x02E0u);
    EXPECT_EQ(os(OS_COPY_CHECKED, 16, 0xA1FFFFF8, dst), 0x02E0u);  // source runs out of the RAM
    EXPECT_EQ(os(OS_COPY_CHECKED, 16, src, 0xA1FFFFF8), 0x02E0u);  // so does the destination
    EXPECT_EQ(board::reg_read8(dst), 0);
    EXPECT_EQ(os(OS_COPY_CHECKED, 16, src, dst - board::CACHED_ALIAS_DELTA), 0u);
    EXPECT_EQ(board::reg_read8(dst), 1);
    EXPECT_EQ(board::reg_read8(dst + 15), 16);
    EXPECT_EQ(os(OS_COPY_CHECKED, 8, 0xA1FFFFF8, dst), 0u);  // the last bytes of the window
}

namespace {
// A device in the flash window's surroundings, past the flash itself,
// that records its accesses.
struct Recorder : sim::Device {
    u8 mem[0x100] = {};
    std::vector<unsigned> widths;
    u32 read(u32 o, unsigned width) override {
        widths.push_back(width);
        u32 v = 0;
        std::memcpy(&v, mem + o, width);
        return v;
    }
    void write(u32 o, unsigned width, u32 v) override {
        widths.push_back(width);
        std::memcpy(mem + o, &v, width);
    }
};
constexpr u32 DEVICE = 0xB3100000;
}  // namespace

TEST_F(Memory, CopyCheckedReachesDevicesThroughTheAccessLayer) {
    Recorder dev;
    sim::map_device(DEVICE, 0x1000, &dev);
    const u32 src = RAM_START + 0x3000;
    for (u32 i = 0; i < 8; ++i) board::reg_write8(src + i, static_cast<u8>(0x10 + i));
    EXPECT_EQ(os(OS_COPY_CHECKED, 8, src, DEVICE), 0u);
    EXPECT_EQ(dev.mem[0], 0x10);
    EXPECT_EQ(dev.mem[7], 0x17);
    EXPECT_EQ(dev.widths, (std::vector<unsigned>{4, 4}));  // word moves on aligned addresses
    dev.widths.clear();
    EXPECT_EQ(os(OS_COPY_CHECKED, 2, DEVICE + 1, src + 0x101), 0u);  // odd: byte moves
    EXPECT_EQ(dev.widths, (std::vector<unsigned>{1, 1}));
    EXPECT_EQ(board::reg_read8(src + 0x101), 0x11);
    sim::unmap_device(&dev);
}

TEST_F(Memory, PoolRunsAndOwners) {
    EXPECT_EQ(pages(16, 1).status, 0x14E0u);
    EXPECT_EQ(pages(0x101, 1).status, 0u);  // the owner is the argument's low byte
    EXPECT_EQ(owner_byte(0), 2);
    ASSERT_EQ(os(OS_FREE_PAGES, page_address(0), 1), 0u);

    // Three 2-page requests of owner 1: pages 0, 2 and 4.
    for (u32 i = 0; i < 3; ++i) {
        pages_result r = pages(1, 2);
        EXPECT_EQ(r.status, 0u);
        EXPECT_EQ(r.address, page_address(2 * i));
        EXPECT_EQ(r.view, r.address);
    }
    EXPECT_EQ(owner_byte(5), 2);
    EXPECT_EQ(owner_byte(6), 0);
    // Another owner's address: refused, nothing freed.
    EXPECT_EQ(os(OS_FREE_PAGES, page_address(2), 3), 0x14E0u);
    EXPECT_EQ(os(OS_FREE_PAGES, page_address(2), 16), 0x14E0u);
    EXPECT_EQ(owner_byte(2), 2);
    EXPECT_EQ(os(OS_FREE_PAGES, page_address(7), 1), 0x14E0u);  // a free page is nobody's
    // Freeing page 2 frees pages 2 to 5: the run goes on through the owner's next run.
    EXPECT_EQ(os(OS_FREE_PAGES, page_address(2) + 100, 1), 0u);
    for (u32 p = 2; p < 6; ++p) EXPECT_EQ(owner_byte(p), 0) << p;
    EXPECT_EQ(owner_byte(1), 2);

    EXPECT_EQ(owner_byte(6), 0);

    // A used page restarts the search just behind it.
    u8* owners = ptr_at<u8>(board::SHARED_AREA + SHA_PAGE_OWNERS);
    std::memset(owners, 0, K_POOL_PAGES);
    owners[3] = 1;
    EXPECT_EQ(pages(4, 4).address, page_address(4));
    EXPECT_EQ(pages(4, 3).address, page_address(0));
    // Runs start at 128 - count at the latest.
    std::memset(owners, 1, 126);
    EXPECT_EQ(pages(5, 2).address, page_address(126));
    EXPECT_EQ(owner_byte(127), 6);
    pages_result r = pages(5, 1);  // pool full: kernel RAM
    EXPECT_EQ(r.status, 0u);
    EXPECT_TRUE(r.address > RAM_START && r.address < RAM_END);
}

TEST_F(Memory, KernelRamFallBackAndTheFreeList) {
    ASSERT_EQ(pages(2, 128).status, 0u);  // the whole pool

    ASSERT_EQ(alloc(1, 0, 4).status, 0u);  // next free no longer 32-aligned
    pages_result a = pages(3, 1);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.address % 32, 0u);
    EXPECT_EQ(a.view, a.address);
    EXPECT_TRUE(a.address > RAM_START && a.address < RAM_END);  // uncached
    const page_block_header* h = ptr_at<page_block_header>(a.address - 32);
    EXPECT_EQ(h->magic, PAGE_BLOCK_ALLOCATED);
    EXPECT_EQ(h->size, K_PAGE_SIZE);
    EXPECT_EQ(h->owner, 4);
    EXPECT_EQ(h->next, 0u);

    pages_result b = pages(3, 3);
    pages_result c = pages(3, 2);
    ASSERT_EQ(b.status | c.status, 0u);
    // Refusals: another owner, an address that is no block, a second free.
    EXPECT_EQ(os(OS_FREE_PAGES, b.address, 4), 0x14E0u);
    EXPECT_EQ(os(OS_FREE_PAGES, b.address + 4, 3), 0x02E0u);
    EXPECT_EQ(os(OS_FREE_PAGES, RAM_START, 3), 0x02E0u);   // header below the RAM start
    EXPECT_EQ(os(OS_FREE_PAGES, 0xA1000000, 3), 0x02E0u);  // beyond the next free byte
    EXPECT_EQ(os(OS_FREE_PAGES, 16, 3), 0x02E0u);

    // Blocks are recycled (header and bounds compared in one view): b then
    // c on the list, c at its head.
    EXPECT_EQ(os(OS_FREE_PAGES, b.address, 3), 0u);
    EXPECT_EQ(os(OS_FREE_PAGES, b.address, 3), 0x14E0u);
    EXPECT_EQ(os(OS_FREE_PAGES, c.address - board::CACHED_ALIAS_DELTA, 3), 0u);  // either view
    EXPECT_EQ(ptr_at<page_block_header>(b.address - 32)->magic, PAGE_BLOCK_FREED);
    EXPECT_EQ(ptr_at<page_block_header>(c.address - 32)->owner, 0);
    EXPECT_EQ(g_page_free_list, c.address - 32);

    // Exact fit before first fit: a 3-page request takes b although c comes first.
    const u32 next = spb_get32(SPB_RAM_NEXT);
    pages_result again = pages(7, 3);
    EXPECT_EQ(again.status, 0u);
    EXPECT_EQ(again.address, b.address);
    EXPECT_EQ(again.view, b.address - board::CACHED_ALIAS_DELTA);  // in the view handed out
    h = ptr_at<page_block_header>(b.address - 32);
    EXPECT_EQ(h->magic, PAGE_BLOCK_ALLOCATED);
    EXPECT_EQ(h->owner, 8);
    EXPECT_EQ(h->size, 3 * K_PAGE_SIZE);
    // First fit: a 1-page request takes c (2 pages; its size stays).
    pages_result small = pages(7, 1);
    EXPECT_EQ(small.address, c.address);
    EXPECT_EQ(ptr_at<page_block_header>(c.address - 32)->size, 2 * K_PAGE_SIZE);
    EXPECT_EQ(g_page_free_list, 0u);
    EXPECT_EQ(spb_get32(SPB_RAM_NEXT), next);  // no kernel RAM taken
    EXPECT_EQ(os(OS_FREE_PAGES, a.address, 3), 0u);
    // A one-page block that ends at the next free byte is freed too.
    pages_result last = pages(3, 1);
    EXPECT_EQ(last.address, a.address);  // a, back from the free list
    ASSERT_EQ(g_page_free_list, 0u);
    last = pages(3, 1);
    EXPECT_EQ(k_to_uncached(spb_get32(SPB_RAM_NEXT)), last.address + K_PAGE_SIZE);
    EXPECT_EQ(os(OS_FREE_PAGES, last.address, 3), 0u);

    // No pool run, no freed block, no RAM: 0x0102.
    spb_set32(SPB_RAM_NEXT, spb_get32(SPB_RAM_ALLOC_END) - K_PAGE_SIZE);
    EXPECT_EQ(pages(3, 2).status, 0x0102u);
    EXPECT_EQ(pages(3, 0).status, 0x00DEu);
    EXPECT_EQ(pages(3, 0x80000).status, 0x00DEu);  // its size does not fit in 32 bits
}
