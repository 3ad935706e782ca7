// What the board image and the system's code agree on beyond the address
// map (the hook words are in board/addrmap.h).
#pragma once

#include "peku/types.h"

namespace board {

// Images above this version call the kernel's FIQ hook (HOOK_FIQ).
constexpr u32 IMAGE_FIQ_VERSION = 0x014B0000;

// The system interrupt the image raises when the kernel asks for the host
// (the IRQ hook's request word set to 1); the host driver's interrupt thread
// binds it.
constexpr u32 SYSINTR_HOST = 37;

}  // namespace board
