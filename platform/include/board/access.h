// The one road to device registers. Kernel, drivers, library and tools read
// and write every register through these calls, in either view; a RAM
// address (or any ordinary memory) is plain memory, a device address goes to
// the model registered for its range.
#pragma once

#include <atomic>

#include "peku/types.h"

namespace board {
namespace detail {
// One entry per MB of address space: null for plain memory, else the
// descriptor of a device or mapped range (owned by the access layer).
extern std::atomic<const void*> g_region[4096];
u32 slow_read(u32 addr, unsigned width);
void wait_in_model(u32 addr, u32 start, u32 ticks);
void slow_write(u32 addr, unsigned width, u32 value);
}  // namespace detail

inline bool is_plain(u32 a) {
    return detail::g_region[a >> 20].load(std::memory_order_acquire) == nullptr;
}

inline u8 reg_read8(u32 a) {
    if (is_plain(a)) return *reinterpret_cast<volatile const u8*>(a);
    return static_cast<u8>(detail::slow_read(a, 1));
}
inline u16 reg_read16(u32 a) {
    if (is_plain(a)) return *reinterpret_cast<volatile const u16*>(a);
    return static_cast<u16>(detail::slow_read(a, 2));
}
inline u32 reg_read32(u32 a) {
    if (is_plain(a)) return *reinterpret_cast<volatile const u32*>(a);
    return detail::slow_read(a, 4);
}
inline void reg_write8(u32 a, u8 v) {
    if (is_plain(a))
        *reinterpret_cast<volatile u8*>(a) = v;
    else
        detail::slow_write(a, 1, v);
}
inline void reg_write16(u32 a, u16 v) {
    if (is_plain(a))
        *reinterpret_cast<volatile u16*>(a) = v;
    else
        detail::slow_write(a, 2, v);
}
inline void reg_write32(u32 a, u32 v) {
    if (is_plain(a))
        *reinterpret_cast<volatile u32*>(a) = v;
    else
        detail::slow_write(a, 4, v);
}

// Pointer forms, for code that keeps register addresses as pointers.
inline u8 reg_read8(const volatile void* p) { return reg_read8(addr_of(p)); }
inline u16 reg_read16(const volatile void* p) { return reg_read16(addr_of(p)); }
inline u32 reg_read32(const volatile void* p) { return reg_read32(addr_of(p)); }
inline void reg_write8(volatile void* p, u8 v) { reg_write8(addr_of(p), v); }
inline void reg_write16(volatile void* p, u16 v) { reg_write16(addr_of(p), v); }
inline void reg_write32(volatile void* p, u32 v) { reg_write32(addr_of(p), v); }

// A busy wait on a free-running 32-bit counter register: returns once the
// count at a has moved on by at least ticks from start (modulo 2^32), or
// after max_reads reads of it, so that a counter that does not count cannot
// hold the caller; the last count read. Where the board's clock drives the
// counter, the time passes in the clock instead of in register reads.
inline u32 reg_wait_count32(u32 a, u32 start, u32 ticks, u32 max_reads) {
    if (!is_plain(a)) detail::wait_in_model(a, start, ticks);
    u32 c = reg_read32(a);
    for (u32 reads = 1; reads < max_reads && c - start < ticks; ++reads) c = reg_read32(a);
    return c;
}

// True when [a, a + n) touches anything but plain memory.
bool touches_device(u32 a, u32 n);

// Copies n bytes; where either range touches a device window the copy runs
// through the layer with word, half-word or byte moves chosen by the
// alignment of both addresses, else it is a plain memmove.
void reg_copy(u32 dst, u32 src, u32 n);
// Fills n bytes with a byte value, through the layer where needed.
void reg_fill(u32 dst, u8 value, u32 n);

}  // namespace board
