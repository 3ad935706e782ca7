// Memory services: the local heap with per-process accounting, address-space
// reservations and user-mode mappings of physical or kernel ranges, guarded
// pointer checks and the kernel's shared-page allocation.
//
// Shared pages are 4 KB pages of board RAM handed out upwards from
// 0xA0001000 (just above the board image's hook page) and never above the
// board image's shared area at 0xA1E32000; they are never given back.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <pkfuncs.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "board/addrmap.h"
#include "ce.h"
#include "sim/board_memory.h"
#include "sim/device.h"

namespace ce {

namespace {

// Every local block carries its size and owner ahead of the caller's bytes;
// 16 bytes keep the caller's alignment.
struct LocalHeader {
    u32 magic;
    u32 size;
    u32 pid;
    u32 reserved;
};
constexpr u32 LOCAL_MAGIC = 0x4C4D454D;
std::atomic<u32> g_alloc_failures{0};
std::atomic<u32> g_alloc_successes{0};  // allocations that succeed before the failures

LocalHeader* header_of(HLOCAL mem) {
    if (!mem) return nullptr;
    auto* h = reinterpret_cast<LocalHeader*>(static_cast<char*>(mem) - sizeof(LocalHeader));
    return h->magic == LOCAL_MAGIC ? h : nullptr;
}

bool forced_failure() {
    u32 s = g_alloc_successes.load();
    while (s > 0)
        if (g_alloc_successes.compare_exchange_weak(s, s - 1)) return false;
    u32 n = g_alloc_failures.load();
    while (n > 0)
        if (g_alloc_failures.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

void account(u32 pid, i64 delta) {
    if (auto p = process_by_id(pid)) p->heap_bytes += u32(delta);
}

// Address-space reservations, each a whole number of MB on an MB boundary so
// that a mapping through the access layer owns its MB entries alone.
struct Reservation {
    u32 size;
    std::vector<u32> aliases;  // user addresses mapped through the access layer
};
std::mutex g_vm_lock;
std::map<u32, Reservation> g_reservations;
std::set<u32> g_fail_mappings;

constexpr u32 MB = 0x100000;

u32 reserve(u32 size) {
    u32 len = (size + MB - 1) & ~(MB - 1);
    void* p =
        mmap(nullptr, len + MB, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return 0;
    u32 a = addr_of(p);
    u32 base = (a + MB - 1) & ~(MB - 1);
    if (base > a) munmap(p, base - a);
    u32 tail = (a + len + MB) - (base + len);
    if (tail) munmap(ptr_at(base + len), tail);
    g_reservations[base] = {len, {}};
    return base;
}

Reservation* reservation_of(u32 a, u32 size, u32* base) {
    for (auto& [b, r] : g_reservations)
        if (a >= b && u64(a) + size <= u64(b) + r.size) {
            *base = b;
            return &r;
        }
    return nullptr;
}

u32 g_next_shared_page = board::HOOK_AREA + board::HOOK_PAGE_SIZE;
std::mutex g_shared_lock;

}  // namespace

void reset_shared_pages() {
    Guard g(g_shared_lock);
    g_next_shared_page = board::HOOK_AREA + board::HOOK_PAGE_SIZE;
}

}  // namespace ce

using namespace ce;

extern "C" {

// The heap's calls count as kernel calls: a thread is not stopped while it
// holds the host heap's lock.
HLOCAL LocalAlloc(UINT flags, UINT bytes) {
    KernelScope scope;
    if (forced_failure() || bytes > 0x7FFFFFF0u) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* h = static_cast<LocalHeader*>((flags & LMEM_ZEROINIT)
                                            ? std::calloc(1, sizeof(LocalHeader) + bytes)
                                            : std::malloc(sizeof(LocalHeader) + bytes));
    if (!h) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    h->magic = LOCAL_MAGIC;
    h->size = bytes;
    Process* p = current_process();
    h->pid = p->id;
    p->heap_bytes += bytes;
    return h + 1;
}

HLOCAL LocalFree(HLOCAL mem) {
    KernelScope scope;
    if (!mem) return nullptr;
    LocalHeader* h = header_of(mem);
    if (!h) {
        fail(ERROR_INVALID_HANDLE);
        return mem;
    }
    account(h->pid, -i64(h->size));
    h->magic = 0;
    std::free(h);
    return nullptr;
}

HLOCAL LocalReAlloc(HLOCAL mem, UINT bytes, UINT flags) {
    KernelScope scope;
    LocalHeader* h = header_of(mem);
    if (!h) {
        fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    u32 old = h->size;
    if (bytes > old && !(flags & LMEM_MOVEABLE)) {
        // A fixed block may not move, and the heap cannot grow one in place.
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (forced_failure() || bytes > 0x7FFFFFF0u) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto* n = static_cast<LocalHeader*>(std::realloc(h, sizeof(LocalHeader) + bytes));
    if (!n) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (bytes > old && (flags & LMEM_ZEROINIT))
        std::memset(reinterpret_cast<char*>(n + 1) + old, 0, bytes - old);
    n->size = bytes;
    account(n->pid, i64(bytes) - i64(old));
    return n + 1;
}

UINT LocalSize(HLOCAL mem) {
    LocalHeader* h = header_of(mem);
    if (!h) {
        fail(ERROR_INVALID_HANDLE);
        return 0;
    }
    return h->size;
}

UINT CompactAllHeaps(void) {
    BasicGuard g(g_records_lock);
    records_locked().compact_heaps++;
    return 0;
}

}  // extern "C"

namespace {

// Whether the host kernel can read (or write) the byte at a: it copies the
// byte itself, so an unmapped or protected address fails the copy instead of
// faulting. Where process_vm_readv is not allowed, a pipe does the same.
// Which of the two the host allows is settled when the board program loads,
// so that the pipe's descriptors, where it is needed, are the board's from
// its start and not from the first pointer check.
struct byte_checker {
    bool vm_ok = true;
    int fds[2] = {-1, -1};
    std::mutex m;
    byte_checker() {
        char c = 0, probe = 0;
        iovec local{&c, 1}, remote{&probe, 1};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != 1 &&
            (errno == EPERM || errno == ENOSYS)) {
            vm_ok = false;
            if (pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
        }
    }
};
byte_checker g_byte_checker;

bool byte_ok(u32 a, bool write) {
    byte_checker& k = g_byte_checker;
    char c;
    if (k.vm_ok) {
        iovec local{&c, 1}, remote{ptr_at(a), 1};
        ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
        if (n == 1 && write) {
            // Writes the byte back as it is.
            n = process_vm_writev(getpid(), &local, 1, &remote, 1, 0);
        }
        return n == 1;
    }
    std::lock_guard<std::mutex> g(k.m);
    int* fds = k.fds;
    if (fds[0] < 0) return false;
    if (::write(fds[1], ptr_at(a), 1) != 1) return false;
    if (write && ::read(fds[0], ptr_at(a), 1) == 1) return true;
    // Drains the byte that a refused write left in the pipe.
    bool ok = ::read(fds[0], &c, 1) == 1 && !write;
    return ok;
}

bool range_ok(const void* p, UINT_PTR bytes, bool write) {
    if (bytes == 0) return true;
    u32 a = addr_of(p);
    if (u64(a) + bytes - 1 > 0xFFFFFFFFull) return false;
    u32 last = a + u32(bytes) - 1;
    for (u32 page = a & ~0xFFFu;; page += 0x1000) {
        if (!byte_ok(page < a ? a : page, write)) return false;
        if (page >= (last & ~0xFFFu)) break;
    }
    return true;
}

}  // namespace

extern "C" {

BOOL IsBadReadPtr(const void* p, UINT_PTR bytes) { return !range_ok(p, bytes, false); }
BOOL IsBadWritePtr(LPVOID p, UINT_PTR bytes) { return !range_ok(p, bytes, true); }

LPVOID VirtualAlloc(LPVOID address, DWORD size, DWORD type, DWORD protect) {
    if (size == 0) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Guard g(g_vm_lock);
    u32 base = addr_of(address);
    if (!address) {
        base = reserve(size);
        if (!base) {
            fail(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    } else {
        u32 rb;
        if (!reservation_of(base, size, &rb)) {
            fail(ERROR_INVALID_ADDRESS);
            return nullptr;
        }
    }
    if (type & MEM_COMMIT) {
        int prot = (protect & (PAGE_READWRITE | PAGE_EXECUTE_READWRITE)) ? PROT_READ | PROT_WRITE
                   : (protect & PAGE_READONLY)                           ? PROT_READ
                                                                         : PROT_NONE;
        u32 lo = base & ~0xFFFu, hi = (base + size + 0xFFF) & ~0xFFFu;
        if (mprotect(ptr_at(lo), hi - lo, prot) != 0) {
            fail(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
    }
    return ptr_at(base);
}

BOOL VirtualFree(LPVOID address, DWORD size, DWORD type) {
    u32 a = addr_of(address);
    Guard g(g_vm_lock);
    auto it = g_reservations.find(a);
    if (type & MEM_RELEASE) {
        if (it == g_reservations.end() || size != 0) return fail(ERROR_INVALID_PARAMETER);
        for (u32 va : it->second.aliases) sim::unmap_alias(va);
        munmap(ptr_at(a), it->second.size);
        g_reservations.erase(it);
        return TRUE;
    }
    if (type & MEM_DECOMMIT) {
        u32 rb;
        if (!reservation_of(a, size, &rb)) return fail(ERROR_INVALID_PARAMETER);
        mmap(ptr_at(a & ~0xFFFu), ((a + size + 0xFFF) & ~0xFFFu) - (a & ~0xFFFu), PROT_NONE,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
        return TRUE;
    }
    return fail(ERROR_INVALID_PARAMETER);
}

// Maps [dest, dest + size) of a reservation onto a kernel range: with
// PAGE_PHYSICAL src is the physical address shifted right by 8, else a
// kernel address. RAM becomes ordinary memory at dest (the same pages);
// device windows are reached through the access layer.
BOOL VirtualCopy(LPVOID dest, LPVOID src, DWORD size, DWORD protect) {
    u32 d = addr_of(dest);
    if (!dest || size == 0) return fail(ERROR_INVALID_PARAMETER);
    u32 kernel;
    if (protect & PAGE_PHYSICAL) {
        u64 phys = u64(addr_of(src)) << 8;
        kernel = phys > 0xFFFFFFFFull ? 0 : board::physical_to_kernel(u32(phys), size);
    } else {
        kernel = addr_of(src);
        if (!board::in_ram(kernel) && !board::device_window_of(kernel)) kernel = 0;
    }
    if (!kernel) return fail(ERROR_INVALID_PARAMETER);
    Guard g(g_vm_lock);
    for (auto it = g_fail_mappings.begin(); it != g_fail_mappings.end(); ++it)
        if (*it - kernel < size) {
            g_fail_mappings.erase(it);
            return fail(ERROR_INVALID_PARAMETER);
        }
    u32 rb;
    Reservation* r = reservation_of(d, size, &rb);
    if (!r) return fail(ERROR_INVALID_PARAMETER);
    if (board::in_ram(kernel)) {
        u32 u = board::to_uncached(kernel);
        if (!board::in_ram(u + size - 1) || (d & 0xFFF) != (u & 0xFFF))
            return fail(ERROR_INVALID_PARAMETER);
        u32 lo = d & ~0xFFFu, len = ((d + size + 0xFFF) & ~0xFFFu) - lo;
        void* m = mmap(ptr_at(lo), len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED,
                       sim::ram_fd(), off_t((u & ~0xFFFu) - board::RAM_UNCACHED));
        if (m == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY);
        return TRUE;
    }
    if (!board::device_window_of(kernel + size - 1)) return fail(ERROR_INVALID_PARAMETER);
    sim::map_alias(d, size, kernel);
    r->aliases.push_back(d);
    return TRUE;
}

}  // extern "C"

BOOL ce::core_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                         LPDWORD returned) {
    if (returned) *returned = 0;
    if (code != IOCTL_KLIB_ALLOCSHAREMEM) return fail(ERROR_NOT_SUPPORTED);
    if (!in || in_size < 4 || !out || out_size < sizeof(CE_SHARED_PAGES))
        return fail(ERROR_INVALID_PARAMETER);
    u32 pages;
    std::memcpy(&pages, in, 4);
    u32 limit = board::SHARED_AREA;
    Guard g(g_shared_lock);
    if (pages == 0 || pages > (limit - g_next_shared_page) / CE_SHARED_PAGE_SIZE)
        return fail(ERROR_NOT_ENOUGH_MEMORY);
    CE_SHARED_PAGES r{g_next_shared_page, g_next_shared_page};
    g_next_shared_page += pages * CE_SHARED_PAGE_SIZE;
    std::memset(ptr_at(r.kernel_address), 0, pages * CE_SHARED_PAGE_SIZE);
    std::memcpy(out, &r, sizeof r);
    if (returned) *returned = sizeof r;
    return TRUE;
}

namespace sim::wince {

void fail_mapping(u32 kernel_address) {
    ce::Guard g(ce::g_vm_lock);
    ce::g_fail_mappings.insert(board::to_uncached(kernel_address));
}

void fail_local_allocs(u32 count, u32 after) {
    ce::g_alloc_successes = after;
    ce::g_alloc_failures = count;
}

}  // namespace sim::wince
