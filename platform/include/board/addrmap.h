// The board's kernel virtual address map: the shared RAM in its two views,
// the areas the board image keeps in it, and the device windows.
#pragma once

#include "board/ethernet.h"
#include "peku/types.h"

namespace board {

// Shared RAM, 32 MB, one backing store seen through two views.
constexpr u32 RAM_SIZE = 0x02000000;
constexpr u32 RAM_UNCACHED = 0xA0000000;  // also the address DMA uses
constexpr u32 RAM_CACHED = 0x80000000;
constexpr u32 CACHED_ALIAS_DELTA = 0x20000000;  // cached view = uncached view - delta

// Words the board image and the kernel exchange, at the start of the RAM.
constexpr u32 HOOK_AREA = 0xA0000000;
constexpr u32 HOOK_PAGE_SIZE = 0x1000;
constexpr u32 HOOK_SOFT_LINES = 0xA0000000;     // bits 0-15 module lines raised in software
constexpr u32 HOOK_OS_CALL_TABLE = 0xA000001C;  // address of the os_call_table
constexpr u32 HOOK_WORD_24 = 0xA0000024;
constexpr u32 HOOK_IRQ = 0xA0000028;       // IRQ hook
constexpr u32 HOOK_FIQ = 0xA0000050;       // FIQ hook (images above 0x014B0000)
constexpr u32 HOOK_FIQ_GPIO = 0xA0000054;  // GPIO lines the FIQ hook serves
constexpr u32 HOOK_FIQ_TICK = 0xA0000060;  // bit 0: OS-timer match 3 routed to FIQ

// The shared area the board image prepares for the kernel and the drivers.
constexpr u32 SHARED_AREA = 0xA1E32000;
constexpr u32 SHARED_AREA_POOL_OFFSET_WORD = 0xB8;
constexpr u32 SHARED_AREA_POOL_OFFSET = 0x5B000;
constexpr u32 PAGE_POOL = SHARED_AREA + SHARED_AREA_POOL_OFFSET;  // 0xA1E8D000
constexpr u32 PAGE_POOL_PAGES = 128;
constexpr u32 PAGE_POOL_PAGE_SIZE = 8192;
constexpr u32 PAGE_POOL_END = PAGE_POOL + PAGE_POOL_PAGES * PAGE_POOL_PAGE_SIZE;  // exclusive
static_assert(PAGE_POOL_END - 1 == 0xA1F8CFFF);

// Device windows (uncached kernel views); each has a cached alias
// CACHED_ALIAS_DELTA lower. No memory lies behind them: every access goes
// through the access layer to a device model.
struct window {
    u32 base;
    u32 size;
    const char* name;
};
constexpr u32 ETHERNET_BASE = 0xA8900000;  // the Ethernet controller's kernel view
constexpr window DEVICE_WINDOWS[] = {
    {0xA6100000, 0x02700000, "processor peripherals"},
    {ETHERNET_BASE, 0x00100000, "Ethernet controller"},
    {0xA9000000, 0x04000000, "carrier, module registers and module I/O"},
    {0xB1000000, 0x02200000, "onboard flash"},
};

// Fixed register blocks inside the windows.
constexpr u32 DMA_BASE = 0xA6200000;
constexpr u32 RTC_BASE = 0xA6B00000;
constexpr u32 OST_BASE = 0xA6C00000;
constexpr u32 INTC_BASE = 0xA6F00000;
constexpr u32 GPIO_BASE = 0xA7000000;
constexpr u32 CLOCK_BASE = 0xA7500000;
constexpr u32 FFUART_BASE = 0xA6300000;
constexpr u32 BTUART_BASE = 0xA6400000;
constexpr u32 STUART_BASE = 0xA6900000;
constexpr u32 HWUART_BASE = 0xA7800000;
constexpr u32 CARRIER_BASE = 0xA9000000;
constexpr u32 MODULE_REG16_BASE = 0xA9900000;
constexpr u32 MODULE_REG8_BASE = 0xA9A00000;
constexpr u32 MODULE_IO32_BASE = 0xAA880000;
constexpr u32 MODULE_IO16_BASE = 0xAA900000;
constexpr u32 MODULE_IO8_BASE = 0xAAA00000;
constexpr u32 FLASH_BASE = 0xB1100000;
constexpr u32 FLASH_SIZE = 0x02000000;

// True for an address inside shared RAM, in either view.
constexpr bool in_ram(u32 a) {
    return (a - RAM_UNCACHED) < RAM_SIZE || (a - RAM_CACHED) < RAM_SIZE;
}

// The uncached view of an address of a cached alias (RAM or device); other
// addresses unchanged.
constexpr u32 to_uncached(u32 a) {
    if ((a - RAM_CACHED) < RAM_SIZE) return a + CACHED_ALIAS_DELTA;
    for (const window& w : DEVICE_WINDOWS)
        if ((a - (w.base - CACHED_ALIAS_DELTA)) < w.size) return a + CACHED_ALIAS_DELTA;
    return a;
}

// The window of a device address in either view, or nullptr.
constexpr const window* device_window_of(u32 a) {
    u32 u = to_uncached(a);
    for (const window& w : DEVICE_WINDOWS)
        if ((u - w.base) < w.size) return &w;
    return nullptr;
}

// Physical windows of the board and their kernel views, so that a
// user-mode mapping by physical address reaches the same place.
struct physical_view {
    u32 physical;
    u32 size;
    u32 kernel;
};
constexpr physical_view PHYSICAL_VIEWS[] = {
    {0x00000000, 0x02000000, 0xB1100000},       // onboard flash (its header at 0x00020000)
    {0x04000000, 0x00010000, 0xA9000000},       // carrier logic
    {ETH_PHYSICAL, ETH_WINDOW, ETHERNET_BASE},  // Ethernet controller
    {0x04900000, 0x00100000, 0xA9900000},       // module registers, 16-bit
    {0x04A00000, 0x00100000, 0xA9A00000},       // module registers, 8-bit
    {0x05880000, 0x00080000, 0xAA880000},       // module I/O, 32-bit
    {0x05900000, 0x00100000, 0xAA900000},       // module I/O, 16-bit
    {0x05A00000, 0x00100000, 0xAAA00000},       // module I/O, 8-bit
    // Processor peripherals: physical 0x40000000 is kernel 0xA6200000 for the
    // whole block (DMA 0x40000000, FFUART 0x40100000 at 0xA6300000, BTUART
    // 0x40200000, STUART 0x40700000, RTC 0x40900000, OS timer 0x40A00000,
    // interrupt controller 0x40D00000, GPIO 0x40E00000, SSP 0x41000000,
    // clock registers 0x41300000, NSSP 0x41400000, HWUART 0x41600000).
    {0x40000000, 0x02600000, 0xA6200000},
    {0xA0000000, 0x02000000, 0xA0000000},  // shared RAM
};

// The kernel view of [physical, physical + size), or 0 when no single
// window holds the whole range.
constexpr u32 physical_to_kernel(u32 physical, u32 size) {
    for (const physical_view& v : PHYSICAL_VIEWS)
        if (physical >= v.physical && (physical - v.physical) < v.size &&
            size <= v.size - (physical - v.physical))
            return v.kernel + (physical - v.physical);
    return 0;
}

}  // namespace board
