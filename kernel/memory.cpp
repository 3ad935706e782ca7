// Kernel memory.
#include "memory.h"

#include "board/access.h"
#include "board/addrmap.h"

// Hands out shared RAM in two ways and checks address ranges before a copy. Kernel RAM is taken by
// moving a next-free mark in the system parameter block forward, and that mark is not moved back
// here. Pages come from the owner-marked pool first, then from the list of freed blocks, and last
// from kernel RAM with a header in front; os_free_pages tells pool pages and blocks apart by
// address alone. Blocks are listed under their uncached address, whatever g_cache_view holds.
// Allocating and freeing change the owner bytes and the free list with interrupts off.
u16 g_cache_view;
u32 g_page_free_list;

// The subtraction is unsigned, so an address below RAM_UNCACHED wraps to a large number and fails
// the compare; one test covers both ends of the RAM. Other addresses pass through unchanged.
u32 k_to_view_address(u32 a) {
    if (g_cache_view != K_VIEW_UNCACHED && (a - board::RAM_UNCACHED) < board::RAM_SIZE)
        return a - board::CACHED_ALIAS_DELTA;
    return a;
}

u32 k_to_uncached(u32 a) {
    if ((a - board::RAM_CACHED) < board::RAM_SIZE) return a + board::CACHED_ALIAS_DELTA;
    return a;
}

// 0 is not K_VIEW_CACHED but acts the same, because the view is tested against K_VIEW_UNCACHED
// only.
void k_cache_view_reset() { g_cache_view = 0; }

void k_pages_reset() { g_page_free_list = 0; }

// ---- kernel RAM ----------------------------------------------------------------

namespace {
// The caller must have interrupts off and have limited the exponent. The sums are in 64 bits, so
// rounding near the top of the address space cannot wrap.
u32 alloc_locked(bool all_or_nothing, u32 exponent, u32* size) {
    const u64 next = spb_get32(SPB_RAM_NEXT);
    const u64 end = spb_get32(SPB_RAM_ALLOC_END);
    const u64 align = u64{1} << exponent;
    // With next 0x1005 and exponent 4, align is 16 and the result 0x1010; the skipped bytes are
    // lost.
    const u64 rounded = (next + align - 1) & ~(align - 1);
    // A rounded address at or past the end leaves nothing, not a wrapped rest.
    const u64 left = rounded < end ? end - rounded : 0;
    if (*size <= left) {
        spb_set32(SPB_RAM_NEXT, static_cast<u32>(rounded + *size));
        return static_cast<u32>(rounded);
    }
    if (all_or_nothing || left == 0) return 0;
    *size = static_cast<u32>(left);
    // The mark moves to the end, so the next request for one byte or more finds nothing left.
    spb_set32(SPB_RAM_NEXT, static_cast<u32>(end));
    return static_cast<u32>(rounded);
}
}  // namespace

u32 k_alloc_kernel_ram(bool all_or_nothing, u32 exponent, u32* size) {
    if (exponent > K_ALIGN_EXPONENT_MAX) return 0;
    // Several threads allocate at once: rounding and advancing next-free
    // are one step.
    const u32 s = k_irq_off();
    const u32 a = alloc_locked(all_or_nothing, exponent, size);
    k_irq_restore(s);
    return a;
}

// The request holds the kind in its first two bytes and the exponent in the next two. size_out
// carries the wanted size in, except for ALLOC_QUERY, which only writes it and ignores the
// exponent.
u32 os_alloc_memory(const u8* request, u8* size_out, u8* address_out) {
    const u16 kind = k_get16(request);
    const u16 exponent = k_get16(request + 2);
    if (kind > ALLOC_KIND_MAX) return K_ERR_PARAM;
    if (kind == ALLOC_QUERY) {
        const u32 next = spb_get32(SPB_RAM_NEXT);
        const u32 end = spb_get32(SPB_RAM_ALLOC_END);
        k_put32(size_out, end > next ? end - next : 0);
        k_put32(address_out, next);
        return 0;
    }
    if (exponent > K_ALIGN_EXPONENT_MAX) return K_ERR_PARAM;
    const bool all_or_nothing = (kind & 1) != 0;  // 1, 3, 5
    u32 size = k_get32(size_out);
    const u32 a = k_alloc_kernel_ram(all_or_nothing, exponent, &size);
    if (a == 0) return K_ERR_NO_MEMORY;
    // Only a partial grant can change the size; all or nothing leaves the caller's value as it
    // was.
    if (!all_or_nothing) k_put32(size_out, size);
    k_put32(address_out, a);
    return 0;
}

// Mode 0 is a query answered in the same two bytes. Mode 3 is stored as 3 but reads back as
// K_VIEW_CACHED, since only 1 counts as uncached.
u32 os_cache_control(u8* mode_io) {
    const u16 mode = k_get16(mode_io);
    switch (mode) {
        case 0:
            k_put16(mode_io, g_cache_view == K_VIEW_UNCACHED ? K_VIEW_UNCACHED : K_VIEW_CACHED);
            return 0;
        case 1:
        case 2:
        case 3: g_cache_view = mode; return 0;
        default: return K_ERR_PARAM;
    }
}

// ---- the address check -----------------------------------------------------------

namespace {

struct address_window {
    u32 first;
    u32 last;
};
// Each window in its uncached and its cached view.
constexpr address_window PERMITTED[] = {
    {0xA0000000, 0xA1FFFFFF}, {0x80000000, 0x81FFFFFF},  // shared RAM
    {0xA6100000, 0xA87FFFFF}, {0x86100000, 0x887FFFFF},  // processor peripherals
    {0xA9000000, 0xACFFFFFF}, {0x89000000, 0x8CFFFFFF},  // carrier, module registers and module I/O
    {0xB1000000, 0xB31FFFFF}, {0x91000000, 0x931FFFFF},  // onboard flash and its surroundings
};

}  // namespace

bool k_check_range(u32 address, u32 length) {
    // Computed in 64 bits so that address plus length cannot wrap. Length 0 is checked as one
    // byte. Address 0xA1FFFFFF with length 2 ends at 0xA2000000, past its window, and is refused.
    const u64 last = u64{address} + (length ? length : 1) - 1;
    for (const address_window& w : PERMITTED)
        if (address >= w.first && last <= w.last) return true;
    return false;
}

u32 k_check_address(u32 address) { return k_check_range(address, 1) ? 1 : 0; }

u32 os_copy_checked(u32 length, u32 source, u32 destination) {
    // Both ranges must lie wholly inside one window each, not just their
    // first bytes.
    if (!k_check_range(source, length) || !k_check_range(destination, length)) return K_ERR_ADDRESS;
    board::reg_copy(destination, source, length);
    return 0;
}

// ---- pages -------------------------------------------------------------------------

namespace {

// One byte for each pool page: 0 is free, otherwise the owner number plus 1.
u8* owner_bytes() { return ptr_at<u8>(g_shared_area + SHA_PAGE_OWNERS); }
u32 page0() { return g_shared_area + *ptr_at<u32>(g_shared_area + SHA_POOL_OFFSET); }
page_block_header* block_at(u32 a) { return ptr_at<page_block_header>(a); }

// The first run of count free pages, or -1.
i32 find_pool_run(const volatile u8* owners, u32 count) {
    // The count must be at least 1: with 0, an occupied first page would already satisfy run ==
    // count. os_alloc_pages refuses 0 beforehand.
    if (count > K_POOL_PAGES) return -1;
    u32 run = 0;
    for (u32 i = 0; i < K_POOL_PAGES; ++i) {
        run = owners[i] == 0 ? run + 1 : 0;
        // For count 3 with page 0 taken and pages 1 to 3 free, run reaches 3 at i = 3 and the
        // result is 1.
        if (run == count) return static_cast<i32>(i + 1 - count);
    }
    return -1;
}

// Unlinks and returns the first freed block of exactly size bytes, else the
// first at least that large; 0 when none.
u32 take_free_block(u32 size) {
    // The caller has interrupts off. The exact match is sought first so that larger blocks are not
    // spent on small requests. A larger block is handed out whole, not split.
    u32 found = 0;
    for (u32 b = g_page_free_list; b; b = block_at(b)->next)
        if (block_at(b)->size == size) {
            found = b;
            break;
        }
    if (!found)
        for (u32 b = g_page_free_list; b; b = block_at(b)->next)
            if (block_at(b)->size >= size) {
                found = b;
                break;
            }
    if (!found) return 0;
    if (g_page_free_list == found) {
        g_page_free_list = block_at(found)->next;
    } else {
        // The list is singly linked, so the predecessor has to be searched. The walk needs no end
        // test because found came from this list.
        u32 p = g_page_free_list;
        while (block_at(p)->next != found) p = block_at(p)->next;
        block_at(p)->next = block_at(found)->next;
    }
    return found;
}

}  // namespace

u32 os_alloc_pages(u8* address_out, u8* view_out, u32 owner_arg, u32 count) {
    const u32 owner = owner_arg & 0xFF;
    if (owner >= K_PAGE_OWNERS) return K_ERR_OWNER;
    // A run of no pages, or one whose size overflows, is no request.
    if (count == 0 || count > (0xFFFFFFFFu - sizeof(page_block_header)) / K_PAGE_SIZE)
        return K_ERR_PARAM;
    // The added 1 keeps owner 0 distinct from a free page.
    const u8 mark = static_cast<u8>(owner + 1);

    // Searching and marking are one step; otherwise two callers could find the same run.
    u32 s = k_irq_off();
    volatile u8* owners = owner_bytes();
    const i32 run = find_pool_run(owners, count);
    if (run >= 0) {
        for (u32 i = 0; i < count; ++i) owners[run + i] = mark;
        k_irq_restore(s);
        const u32 a = page0() + static_cast<u32>(run) * K_PAGE_SIZE;
        k_put32(address_out, a);
        k_put32(view_out, a);
        return 0;
    }
    const u32 block = take_free_block(count * K_PAGE_SIZE);
    if (block) {
        page_block_header* h = block_at(block);
        // The size field is left alone: it may exceed this request, and the block must return to
        // the list with its full size.
        h->magic = PAGE_BLOCK_ALLOCATED;
        h->owner = mark;
        h->next = 0;
        k_irq_restore(s);
        k_put32(address_out, block + sizeof(page_block_header));
        k_put32(view_out, k_to_view_address(block + sizeof(page_block_header)));
        return 0;
    }
    k_irq_restore(s);

    u32 size = count * K_PAGE_SIZE + sizeof(page_block_header);
    // Exponent 5 aligns the header to 32 bytes. os_free_pages accepts only multiples of 32, so the
    // header's own size must be a multiple of 32 too.
    const u32 ram = k_alloc_kernel_ram(true, 5, &size);
    if (!ram) return K_ERR_NO_PAGES;
    const u32 b = k_to_uncached(ram);
    page_block_header* h = block_at(b);
    *h = {};
    h->magic = PAGE_BLOCK_ALLOCATED;
    // The size excludes the header, because take_free_block compares it with count * K_PAGE_SIZE.
    h->size = count * K_PAGE_SIZE;
    h->owner = mark;
    k_put32(address_out, b + sizeof(page_block_header));
    k_put32(view_out, b + sizeof(page_block_header));
    return 0;
}

// The caller gives no page count. In the pool the owner bytes decide how far the release goes, and
// for a block the header holds the size. Starting inside a run leaves the pages before it taken.
u32 os_free_pages(u32 address, u32 owner_arg) {
    const u32 owner = owner_arg & 0xFF;
    if (owner >= K_PAGE_OWNERS) return K_ERR_OWNER;
    const u8 mark = static_cast<u8>(owner + 1);

    const u32 p0 = page0();
    if (address >= p0 && address <= board::PAGE_POOL_END - 1) {
        const u32 index = (address - p0) >> K_PAGE_SHIFT;
        if (index >= K_POOL_PAGES) return K_ERR_ADDRESS;
        volatile u8* owners = owner_bytes();
        if (owners[index] != mark) return K_ERR_OWNER;
        // The run and every following page of the same owner are freed.
        u32 s = k_irq_off();
        for (u32 i = index; i < K_POOL_PAGES && owners[i] == mark; ++i) owners[i] = 0;
        k_irq_restore(s);
        return 0;
    }

    // A block from kernel RAM: header and bounds compared in the uncached
    // view, the view the blocks are kept in.
    const u64 header = u64{k_to_uncached(address)} - sizeof(page_block_header);
    const u64 start = k_to_uncached(spb_get32(SPB_RAM_START));
    const u64 next = k_to_uncached(spb_get32(SPB_RAM_NEXT));
    // An address smaller than the header would make the 64-bit subtraction wrap, hence its own
    // test. At least one whole page must also lie below the next-free mark.
    if (address % 32 != 0 || address < sizeof(page_block_header) || header < start ||
        header + sizeof(page_block_header) + K_PAGE_SIZE > next)
        return K_ERR_ADDRESS;
    page_block_header* h = block_at(static_cast<u32>(header));
    // Freeing a block twice ends here, since the first call changed the magic to PAGE_BLOCK_FREED.
    if (h->magic != PAGE_BLOCK_ALLOCATED || h->owner != mark) return K_ERR_OWNER;
    h->owner = 0;
    h->magic = PAGE_BLOCK_FREED;
    u32 s = k_irq_off();
    h->next = g_page_free_list;
    g_page_free_list = static_cast<u32>(header);
    k_irq_restore(s);
    return 0;
}

K_OS_CALL(OS_ALLOC_MEMORY, os_alloc_memory);
K_OS_CALL(OS_CACHE_CONTROL, os_cache_control);
K_OS_CALL(OS_COPY_CHECKED, os_copy_checked);
K_OS_CALL(OS_ALLOC_PAGES, os_alloc_pages);
K_OS_CALL(OS_FREE_PAGES, os_free_pages);
