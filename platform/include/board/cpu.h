// The processor's own operations that the kernel and the drivers use beside
// register accesses.
#pragma once

#include "peku/types.h"

namespace board {

// Sets the I and F bits: no interrupt is delivered on the board until the
// matching restore. Calls nest (interrupt context nests on it too); the
// result is the state to hand back to cpu_interrupts_restore.
u32 cpu_interrupts_off();
void cpu_interrupts_restore(u32 state);
// True while the I bit is set for the calling context: it turned interrupts
// off, or it runs in interrupt context.
bool cpu_interrupts_are_off();

}  // namespace board
