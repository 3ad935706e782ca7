// Kernel memory.
#include "memory.h"

#include "board/addrmap.h"

u16 g_cache_view;
u32 g_page_free_list;

u32 k_to_view_address(u32 a) {
    if (g_cache_view != K_VIEW_UNCACHED && (a - board::RAM_UNCACHED) < board::RAM_SIZE)
        return a - board::CACHED_ALIAS_DELTA;
    return a;
}

u32 k_to_uncached(u32 a) {
    if ((a - board::RAM_CACHED) < board::RAM_SIZE) return a + board::CACHED_ALIAS_DELTA;
    return a;
}

void k_cache_view_reset() { g_cache_view = 0; }

void k_pages_reset() { g_page_free_list = 0; }
