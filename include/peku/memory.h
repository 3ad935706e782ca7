// The records of the kernel's memory services that drivers and the library
// share with the kernel: the allocation request, the header in front of every
// page block taken from kernel RAM, and the layout of the board_shared_area.
#pragma once

#include "peku/record.h"
#include "peku/types.h"

// os_alloc_memory and os_create_buffer. Kind 0 queries; kinds 1, 3 and 5
// allocate all or nothing; kinds 2 and 4 take what is left when the request
// does not fit. Drivers pass 0x20005 (kind 5, exponent 2), and 0x20003 for
// buffers.
struct PEKU_RECORD alloc_request {
    u16 kind;
    u16 align_exponent;  // the address is a multiple of 1 << exponent
};
PEKU_CHECK_SIZE(alloc_request, 4);
PEKU_CHECK_OFFSET(alloc_request, align_exponent, 2);

constexpr u16 ALLOC_QUERY = 0;
constexpr u16 ALLOC_KIND_MAX = 5;

// In front of every page block taken from kernel RAM by os_alloc_pages.
struct PEKU_RECORD page_block_header {
    u32 magic;  // PAGE_BLOCK_ALLOCATED or PAGE_BLOCK_FREED
    u32 size;   // bytes, pages x K_PAGE_SIZE
    u8 owner;   // owner + 1
    u8 unused_9[3];
    u32 next;  // next block in the free list
    u8 unused_16[16];
};
PEKU_CHECK_SIZE(page_block_header, 32);
PEKU_CHECK_OFFSET(page_block_header, owner, 8);
PEKU_CHECK_OFFSET(page_block_header, next, 12);

constexpr u32 PAGE_BLOCK_ALLOCATED = 0xA5A55A5A;
constexpr u32 PAGE_BLOCK_FREED = 0x5A5AA5A5;

constexpr u32 K_PAGE_SIZE = 8192;
constexpr u32 K_PAGE_SHIFT = 13;
constexpr u32 K_POOL_PAGES = 128;
constexpr u32 K_PAGE_OWNERS = 16;  // owners 0-15

// board_shared_area offsets.
constexpr u32 SHA_DMA_IN_USE = 0;      // 16 x u8
constexpr u32 SHA_PAGE_OWNERS = 16;    // 128 x u8: 0 free, else owner + 1
constexpr u32 SHA_POOL_OFFSET = 0xB8;  // u32 offset of page 0 from the area
constexpr u32 SHA_LOCK = 0xBC;         // u32 try-lock of drivers; not used by the kernel
