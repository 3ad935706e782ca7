// The processor's I and F bits: one board-wide recursive lock. Interrupt
// delivery holds it for the whole hook call, so code that turns interrupts
// off is never interrupted, and code in interrupt context nests on it. The
// thread's nesting depth tells the delivery whether this thread may take an
// interrupt at an access point.

#include <atomic>
#include <mutex>

#include "board/cpu.h"
#include "sim/interrupts.h"

namespace {

std::recursive_mutex& mask_lock() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

thread_local u32 tl_depth = 0;
std::atomic<u32> g_holders{0};  // threads holding the lock (0 or 1)

constexpr u32 PSR_IF = 0xC0;  // I and F bits as the state word carries them

}  // namespace

namespace board {

u32 cpu_interrupts_off() {
    mask_lock().lock();
    if (tl_depth++ == 0) {
        g_holders.fetch_add(1);
        return 0;
    }
    return PSR_IF;
}

void cpu_interrupts_restore(u32) {
    if (tl_depth == 0) return;  // unbalanced restore: nothing to release
    bool last = --tl_depth == 0;
    if (last) g_holders.fetch_sub(1);
    mask_lock().unlock();
    if (last) sim::detail::interrupts_restored();
}

bool cpu_interrupts_are_off() { return tl_depth != 0; }

}  // namespace board

namespace sim {

bool interrupts_off_in_this_thread() { return tl_depth != 0; }
bool interrupts_excluded() { return g_holders.load() != 0; }

namespace detail {
// For the delivery: takes the lock without blocking when no other thread
// holds it.
bool try_interrupts_off() {
    if (!mask_lock().try_lock()) return false;
    if (tl_depth++ == 0) g_holders.fetch_add(1);
    return true;
}
}  // namespace detail

}  // namespace sim
