// Kernel memory: the address views of the shared RAM, the bump allocator of
// kernel RAM, the address check, and the 8 KB pages of the board_shared_area
// with kernel RAM as their fall-back.
#pragma once

#include "kernel.h"
#include "peku/memory.h"

// 1 = addresses are handed out uncached, any other value = cached.
extern u16 g_cache_view;
// Head of the list of freed page blocks (uncached address, 0 = empty).
extern u32 g_page_free_list;

constexpr u16 K_VIEW_UNCACHED = 1;
constexpr u16 K_VIEW_CACHED = 2;

// Largest alignment exponent the allocator accepts (64 KB); larger ones come
// only from bad requests and would overflow the rounding.
constexpr u16 K_ALIGN_EXPONENT_MAX = 16;
// The exponent of a buffer whose id is above K_ALIGN_EXPONENT_MAX: a word.
constexpr u16 K_BUFFER_ALIGN_WORD = 2;

constexpr error_code K_ERR_NO_MEMORY = ERR_NOT_ENOUGH_MEMORY;  // kernel RAM exhausted
constexpr error_code K_ERR_NO_PAGES = ERR_NO_MEMORY;
constexpr error_code K_ERR_OWNER =
    ERR_HANDLE_INVALID;  // owner out of range or not the block's owner
constexpr error_code K_ERR_ADDRESS =
    0x02E0;  // address outside the permitted windows / not a page or block

// An uncached shared-RAM address in the view the kernel hands out.
u32 k_to_view_address(u32 a);
// A cached shared-RAM address in the uncached view.
u32 k_to_uncached(u32 a);

// Bump allocator: rounds the next free byte up to a multiple of
// 1 << exponent and takes *size bytes. All or nothing returns 0 when they do
// not fit; otherwise what is left is taken and its size written to *size.
// Returns the address, 0 when nothing results (also for an exponent above
// K_ALIGN_EXPONENT_MAX).
u32 k_alloc_kernel_ram(bool all_or_nothing, u32 exponent, u32* size);

// 1 when the address lies in one of the permitted windows (shared RAM,
// processor peripherals, carrier and modules, flash), in either view.
u32 k_check_address(u32 address);
// True when [address, address + length) lies wholly inside one window.
bool k_check_range(u32 address, u32 length);

// Services (os_call_table slots 32, 40, 103, 147, 148). Out words are
// written byte by byte.
u32 os_alloc_memory(const u8* request, u8* size, u8* address);
u32 os_cache_control(u8* mode);
u32 os_copy_checked(u32 length, u32 source, u32 destination);
u32 os_alloc_pages(u8* address, u8* view_address, u32 owner, u32 count);
u32 os_free_pages(u32 address, u32 owner);

// Attach steps.
void k_cache_view_reset();  // view cached
void k_pages_reset();       // free list empty
