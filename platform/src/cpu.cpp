// The processor's interrupt mask: one board-wide recursive lock. Interrupt
// delivery takes it for the whole hook call, so code that turns interrupts
// off is never interrupted, and code in interrupt context nests on it.

#include <mutex>

#include "board/cpu.h"

namespace board {

namespace {
std::recursive_mutex& mask_lock() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}
}  // namespace

u32 cpu_interrupts_off() {
    mask_lock().lock();
    return 1;
}

void cpu_interrupts_restore(u32) { mask_lock().unlock(); }

}  // namespace board
