// The access layer: one table entry per MB says whether an address is plain
// memory or belongs to a device window or a user-mode mapping; the slow path
// finds the model or the mapped target in an immutable snapshot of that MB's
// ranges. Registration builds new snapshots under a mutex and publishes them
// atomically, so accesses never lock.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "sim/device.h"

namespace board::detail {
// One slot for each MB of the 32-bit address space, indexed by address >> 20, so 0x00212345 uses
// slot 2. Null means plain memory; anything else points to a Snapshot, held as const void* because
// that type is local to this file.
std::atomic<const void*> g_region[4096];
}

namespace {

using board::detail::g_region;

struct Entry {
    u32 base;  // device: uncached kernel address; alias: user address
    u32 size;
    sim::Device* device;  // null for an alias
    u32 target;           // alias target
};

// Not changed once published. Entries are stored whole, not clipped to the MB, so a range that
// spans several MBs is repeated in the snapshot of each. A snapshot without entries is still
// meaningful: it marks a device window that no model claims.
struct Snapshot {
    std::vector<Entry> entries;
    bool aliases = false;  // an entry is a user-mode mapping
};

// The lock guards all the other members. The two lists are the master copy from which rebuild
// derives snapshots; the access paths read only g_region and the snapshots behind it.
struct State {
    std::mutex lock;
    std::vector<Entry> devices;
    std::vector<Entry> aliases;
    // Every snapshot ever published stays alive until exit: a reader may
    // still hold an old one.
    std::vector<std::unique_ptr<Snapshot>> snapshots;
    std::unordered_set<u32> logged;
};

State& state() {
    static State* s = new State;  // never destroyed: accesses may run during exit
    return *s;
}

std::atomic<sim::access_hook> g_hook{nullptr};
std::atomic<u32> g_unclaimed{0};
std::atomic<u32> g_last_unclaimed{0};
std::atomic<bool> g_log_unclaimed{true};
// A class of accesses that models report: counted every time, logged once
// per model and offset.
struct reported_accesses {
    const char* what;
    std::atomic<u32> count{0};
    std::atomic<bool> log{true};
    std::mutex lock;
    std::set<std::pair<std::string, u32>> logged;

    explicit reported_accesses(const char* w) : what(w) {}
    // The key is model and offset only, so a read and a later write of the same offset print one
    // line. With logging off nothing is recorded, so the offset can still be printed once logging
    // is on again.
    void report(const char* model, u32 offset, unsigned width, bool write) {
        count.fetch_add(1, std::memory_order_relaxed);
        if (!log.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> g(lock);
        if (logged.emplace(model, offset).second)
            std::fprintf(stderr, "%s: %s%u of offset 0x%X, %s\n", model, write ? "write" : "read",
                         width * 8, offset, what);
    }
    void reset() {
        count.store(0);
        std::lock_guard<std::mutex> g(lock);
        logged.clear();
    }
};
// Never destroyed: exit races.
reported_accesses& unimplemented() {
    static auto* r = new reported_accesses("which the model does not implement");
    return *r;
}
reported_accesses& driver_errors() {
    static auto* r = new reported_accesses("a driver's error (read-only or write-only register)");
    return *r;
}

// The ends are 64-bit so that a range reaching the top of the address space does not wrap:
// 0xFFF00000 + 0x100000 gives 0x100000000, not 0. Ranges that merely touch do not overlap.
bool overlaps(u32 b1, u32 s1, u32 b2, u32 s2) {
    u64 e1 = u64(b1) + s1, e2 = u64(b2) + s2;
    return b1 < e2 && b2 < e1;
}

// Rebuilds the snapshots of every MB in [base, base + size) and, for device
// windows, of their cached aliases. Called with the lock held.
void rebuild(State& s, u32 base, u32 size) {
    u32 first = base >> 20;
    // The last MB is inclusive: base 0x000FF000 with size 0x2000 ends at 0x00100FFF, so MBs 0 and
    // 1 are rebuilt. The size must not be 0.
    u32 last = static_cast<u32>((u64(base) + size - 1) >> 20);
    for (u32 mb = first; mb <= last; ++mb) {
        u32 lo = mb << 20;
        // True only for the uncached address of a device window. Such an MB gets a snapshot even
        // when it has no entries; any other MB without entries goes back to null and so to direct
        // access.
        bool window = board::device_window_of(lo) != nullptr && board::to_uncached(lo) == lo;
        auto snap = std::make_unique<Snapshot>();
        for (const Entry& e : s.devices)
            if (overlaps(e.base, e.size, lo, 0x100000)) snap->entries.push_back(e);
        for (const Entry& e : s.aliases)
            if (overlaps(e.base, e.size, lo, 0x100000)) {
                snap->entries.push_back(e);
                snap->aliases = true;
            }
        const void* publish = nullptr;
        if (window || !snap->entries.empty()) {
            publish = snap.get();
            // Moving the unique_ptr leaves the Snapshot where it is, so the publish pointer stays
            // good, also when the vector grows.
            s.snapshots.push_back(std::move(snap));
        }
        // The release store pairs with the acquire loads of the readers: whoever sees the pointer
        // also sees the finished entries.
        g_region[mb].store(publish, std::memory_order_release);
        if (window)
            g_region[(lo - board::CACHED_ALIAS_DELTA) >> 20].store(publish,
                                                                   std::memory_order_release);
    }
}

// Marks every device window (and its cached alias) as non-plain at start,
// so that an access no model claims is reported instead of faulting.
struct InitWindows {
    InitWindows() {
        State& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        for (const board::window& w : board::DEVICE_WINDOWS) rebuild(s, w.base, w.size);
    }
};
// Models or aliases registered earlier by another static constructor are not lost, because rebuild
// works from the lists in State.
InitWindows g_init_windows;

// The subtraction is unsigned, so one comparison checks both ends: for base 0x2000, address 0x1FFF
// gives 0xFFFFFFFF, which is not below the size. The first match wins. The result points into the
// snapshot, which is never freed.
const Entry* find(const Snapshot* snap, u32 a, bool alias) {
    for (const Entry& e : snap->entries)
        if ((e.device == nullptr) == alias && (a - e.base) < e.size) return &e;
    return nullptr;
}

// Answers all ones, which slow_read cuts to the access width (0xFF for a byte); slow_write ignores
// it. With logging on this takes the State lock, so code that holds the lock must not make an
// access that could end here.
u32 unclaimed(u32 a, unsigned width, bool write) {
    g_unclaimed.fetch_add(1, std::memory_order_relaxed);
    g_last_unclaimed.store(a, std::memory_order_relaxed);
    if (g_log_unclaimed.load(std::memory_order_relaxed)) {
        State& s = state();
        std::lock_guard<std::mutex> g(s.lock);
        if (s.logged.insert(a).second)
            std::fprintf(stderr, "access: unclaimed %s%u at 0x%08X\n", write ? "write" : "read",
                         width * 8, a);
    }
    return 0xFFFFFFFFu;
}

// Resolves a user-mode alias to its target; returns the address unchanged
// when it is not an alias.
u32 through_alias(u32 a, const Snapshot* snap) {
    // The flag spares MBs that hold only devices a search. For an alias at 0x10000 with target
    // 0x50000, address 0x10004 becomes 0x50004. Callers take an unchanged address to mean that
    // there is no alias.
    if (!snap->aliases) return a;
    if (const Entry* e = find(snap, a, true)) return e->target + (a - e->base);
    return a;
}

// Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Widths 1 and 2 give
// 0xFF and 0xFFFF.
u32 mask(unsigned width) { return width == 4 ? 0xFFFFFFFFu : ((1u << (width * 8)) - 1); }

}  // namespace

namespace board::detail {

// An alias restarts the access at its target, which may be memory or a device; a null slot is read
// directly. What remains is a device access, looked up by its uncached address because entries
// hold uncached bases.
u32 slow_read(u32 a, unsigned width) {
    const Snapshot* snap =
        static_cast<const Snapshot*>(g_region[a >> 20].load(std::memory_order_acquire));
    if (snap) {
        u32 t = through_alias(a, snap);
        if (t != a) {
            switch (width) {
                case 1: return reg_read8(t);
                case 2: return reg_read16(t);
                default: return reg_read32(t);
            }
        }
    } else {
        return width == 1   ? *reinterpret_cast<volatile const u8*>(a)
               : width == 2 ? *reinterpret_cast<volatile const u16*>(a)
                            : *reinterpret_cast<volatile const u32*>(a);
    }
    u32 u = to_uncached(a);
    const Entry* e = find(snap, u, false);
    // The model gets an offset from its own base, and bits above the width are dropped from its
    // answer. An unclaimed access is reported with the address as the caller gave it, before
    // conversion.
    u32 v = e ? (e->device->read(u - e->base, width) & mask(width))
              : (unclaimed(a, width, false) & mask(width));
    // The hook runs after the access, with the uncached address, for claimed and unclaimed
    // accesses alike. Plain memory and aliases have returned before this point.
    if (auto h = g_hook.load(std::memory_order_acquire)) h(u, width, false);
    return v;
}

// Passes a wait on a register to the model that owns it, following aliases as the reads do. Plain
// memory is ignored, and so is an address without a model, which is not counted as unclaimed here.
void wait_in_model(u32 a, u32 start, u32 ticks) {
    const Snapshot* snap =
        static_cast<const Snapshot*>(g_region[a >> 20].load(std::memory_order_acquire));
    if (!snap) return;
    const u32 t = through_alias(a, snap);
    if (t != a) {
        if (!is_plain(t)) wait_in_model(t, start, ticks);
        return;
    }
    const u32 u = to_uncached(a);
    if (const Entry* e = find(snap, u, false)) e->device->wait_count(u - e->base, start, ticks);
}

// Takes the same route as slow_read. The value is cut to the access width before the model sees
// it, so models need not mask it.
void slow_write(u32 a, unsigned width, u32 value) {
    const Snapshot* snap =
        static_cast<const Snapshot*>(g_region[a >> 20].load(std::memory_order_acquire));
    if (!snap) {
        if (width == 1)
            *reinterpret_cast<volatile u8*>(a) = static_cast<u8>(value);
        else if (width == 2)
            *reinterpret_cast<volatile u16*>(a) = static_cast<u16>(value);
        else
            *reinterpret_cast<volatile u32*>(a) = value;
        return;
    }
    u32 t = through_alias(a, snap);
    if (t != a) {
        if (width == 1)
            reg_write8(t, static_cast<u8>(value));
        else if (width == 2)
            reg_write16(t, static_cast<u16>(value));
        else
            reg_write32(t, value);
        return;
    }
    u32 u = to_uncached(a);
    const Entry* e = find(snap, u, false);
    if (e)
        e->device->write(u - e->base, width, value & mask(width));
    else
        unclaimed(a, width, true);
    if (auto h = g_hook.load(std::memory_order_acquire)) h(u, width, true);
}

}  // namespace board::detail

namespace board {

// Works by whole MBs: true means that some MB in the range has a snapshot, not that a model owns
// the bytes. The end is clamped so that a range running past 4 GB stays inside the table.
bool touches_device(u32 a, u32 n) {
    if (n == 0) return false;
    u64 end = u64(a) + n - 1;
    if (end > 0xFFFFFFFFull) end = 0xFFFFFFFFull;
    for (u64 mb = a >> 20; mb <= (end >> 20); ++mb)
        if (detail::g_region[mb].load(std::memory_order_acquire) != nullptr) return true;
    return false;
}

void reg_copy(u32 dst, u32 src, u32 n) {
    if (n == 0) return;
    if (!touches_device(dst, n) && !touches_device(src, n)) {
        std::memmove(reinterpret_cast<void*>(dst), reinterpret_cast<const void*>(src), n);
        return;
    }
    // The common alignment of both addresses picks the widest access. With dst 0x1000, src 0x2002
    // and n 7, three 16-bit copies cover 6 bytes and the last loop copies the seventh.
    u32 i = 0;
    if (((dst | src) & 3) == 0) {
        for (; i + 4 <= n; i += 4) reg_write32(dst + i, reg_read32(src + i));
    } else if (((dst | src) & 1) == 0) {
        for (; i + 2 <= n; i += 2) reg_write16(dst + i, reg_read16(src + i));
    }
    for (; i < n; ++i) reg_write8(dst + i, reg_read8(src + i));
}

void reg_fill(u32 dst, u8 value, u32 n) {
    if (n == 0) return;
    if (!touches_device(dst, n)) {
        std::memset(reinterpret_cast<void*>(dst), value, n);
        return;
    }
    for (u32 i = 0; i < n; ++i) reg_write8(dst + i, value);
}

}  // namespace board

namespace sim {

// Device ranges must not overlap, since find would only ever return the first. The base is made
// uncached before the check, so a cached and an uncached address of the same registers collide as
// they should.
void map_device(u32 base, u32 size, Device* model) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    base = board::to_uncached(base);
    for (const Entry& e : s.devices) {
        if (overlaps(e.base, e.size, base, size)) {
            std::fprintf(stderr, "access: device range 0x%08X+0x%X overlaps 0x%08X+0x%X\n", base,
                         size, e.base, e.size);
            std::abort();
        }
    }
    s.devices.push_back({base, size, model, 0});
    rebuild(s, base, size);
}

// A model may own several ranges; all are removed, and copied first because rebuild needs them
// after the erase. Readers are not waited for, so the model must outlive accesses already under
// way.
void unmap_device(Device* model) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    std::vector<Entry> gone;
    for (const Entry& e : s.devices)
        if (e.device == model) gone.push_back(e);
    s.devices.erase(std::remove_if(s.devices.begin(), s.devices.end(),
                                   [&](const Entry& e) { return e.device == model; }),
                    s.devices.end());
    for (const Entry& e : gone) rebuild(s, e.base, e.size);
}

// The null device marks the entry as an alias. Overlaps are not checked; the mapping registered
// first wins.
void map_alias(u32 va, u32 size, u32 target) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.aliases.push_back({va, size, nullptr, target});
    rebuild(s, va, size);
}

void unmap_alias(u32 va) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    for (auto it = s.aliases.begin(); it != s.aliases.end(); ++it) {
        if (it->base == va) {
            // Copied because erase invalidates the iterator, while rebuild must run after the
            // erase to leave the mapping out. Only the exact start address matches; an unknown one
            // changes nothing.
            Entry e = *it;
            s.aliases.erase(it);
            rebuild(s, e.base, e.size);
            return;
        }
    }
}

void set_access_hook(access_hook hook) { g_hook.store(hook, std::memory_order_release); }
u32 unclaimed_count() { return g_unclaimed.load(); }
u32 last_unclaimed_address() { return g_last_unclaimed.load(); }
// Addresses already logged will be printed again after this. The last unclaimed address is kept,
// so the count alone tells whether a new one has occurred.
void reset_unclaimed() {
    g_unclaimed.store(0);
    State& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    s.logged.clear();
}
void set_unclaimed_logging(bool on) { g_log_unclaimed.store(on); }

void unimplemented_access(const char* model, u32 offset, unsigned width, bool write) {
    unimplemented().report(model, offset, width, write);
}
u32 unimplemented_count() { return unimplemented().count.load(); }
void reset_unimplemented() { unimplemented().reset(); }
void set_unimplemented_logging(bool on) { unimplemented().log.store(on); }

void driver_error_access(const char* model, u32 offset, unsigned width, bool write) {
    driver_errors().report(model, offset, width, write);
}
u32 driver_error_count() { return driver_errors().count.load(); }
void reset_driver_errors() { driver_errors().reset(); }
void set_driver_error_logging(bool on) { driver_errors().log.store(on); }

}  // namespace sim
