// What the board image and the system's code agree on beyond the address
// map (the hook words are in board/addrmap.h).
#pragma once

#include "board/ost.h"
#include "peku/types.h"

namespace board {

// Images above this version call the kernel's FIQ hook (HOOK_FIQ).
constexpr u32 IMAGE_FIQ_VERSION = 0x014B0000;

// The system interrupt the image raises when the kernel asks for the host
// (the IRQ hook's request word set to 1); the host driver's interrupt thread
// binds it.
constexpr u32 SYSINTR_HOST = 37;

// Windows CE's scheduler tick: OS-timer match 0 (source 26), one period of
// OS-timer counts from boot on. Every IRQ passes through the kernel's hook,
// this one too.
constexpr u32 SYSTEM_TICK_OST = OST_TICKS_PER_MS;  // 1 ms

}  // namespace board
