// Kernel memory: the address views of the shared RAM, kernel RAM and pages.
#pragma once

#include "kernel.h"

// 1 = addresses are handed out uncached, any other value = cached.
extern u16 g_cache_view;
// Head of the list of freed page blocks (0 = empty).
extern u32 g_page_free_list;

constexpr u16 K_VIEW_UNCACHED = 1;

// An uncached shared-RAM address in the view the kernel hands out.
u32 k_to_view_address(u32 a);
// A cached shared-RAM address in the uncached view.
u32 k_to_uncached(u32 a);

// Attach steps.
void k_cache_view_reset();  // view cached
void k_pages_reset();       // free list empty
