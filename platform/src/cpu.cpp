// The processor's I and F bits: one board-wide lock that nests. Interrupt
// delivery holds it for the whole hook call, so code that turns interrupts
// off is never interrupted, and code in interrupt context nests on it. The
// thread's nesting depth tells the delivery whether this thread may take an
// interrupt at an access point.

#include <atomic>
#include <mutex>

#include "board/cpu.h"
#include "sim/interrupts.h"

namespace {

// A plain mutex: nesting is counted in the holder's own depth, so only the
// outermost off and restore touch the lock. Constant-initialised (usable
// before any constructor runs) and with nothing to destroy, so threads may
// still take it while the process ends.
std::mutex g_mask_lock;

// Initial-exec: read on every lock and restore, without the dynamic TLS
// lookup of a shared library.
__attribute__((tls_model("initial-exec"))) thread_local u32 tl_depth = 0;
std::atomic<u32> g_holders{0};  // threads holding the lock (0 or 1)

constexpr u32 PSR_IF = 0xC0;  // I and F bits as the state word carries them

}  // namespace

namespace board {

u32 cpu_interrupts_off() {
    if (tl_depth != 0) {
        ++tl_depth;
        return PSR_IF;
    }
    g_mask_lock.lock();
    tl_depth = 1;
    g_holders.store(1, std::memory_order_release);
    return 0;
}

void cpu_interrupts_restore(u32) {
    if (tl_depth == 0) return;  // unbalanced restore: nothing to release
    if (--tl_depth != 0) return;
    g_holders.store(0, std::memory_order_release);
    g_mask_lock.unlock();
    sim::detail::interrupts_restored();
}

bool cpu_interrupts_are_off() { return tl_depth != 0; }

}  // namespace board

namespace sim {

bool interrupts_off_in_this_thread() { return tl_depth != 0; }
bool interrupts_excluded() { return g_holders.load(std::memory_order_acquire) != 0; }

namespace detail {
// For the delivery: takes the lock without blocking when no other thread
// holds it.
bool try_interrupts_off() {
    if (tl_depth != 0) {
        ++tl_depth;
        return true;
    }
    if (!g_mask_lock.try_lock()) return false;
    tl_depth = 1;
    g_holders.store(1, std::memory_order_release);
    return true;
}
}  // namespace detail

}  // namespace sim
