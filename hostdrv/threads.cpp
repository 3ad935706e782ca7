// The host driver's threads: the interrupt thread that fans the kernel's
// cause word out, the NI runner, the service-request clients, the console
// thread with its ring, and the profile ring.
#include <cstring>

#include "peku/error_code.h"
#include "pkd.h"

namespace {

// Sets bits of the NI flag word by compare-exchange; the previous word.
LONG ni_set(LONG bits) {
    for (;;) {
        LONG old = g_pkd.ni_flags;
        if (InterlockedCompareExchange(&g_pkd.ni_flags, old | bits, old) == old) return old;
    }
}

LONG ni_clear(LONG bits) {
    for (;;) {
        LONG old = g_pkd.ni_flags;
        if (InterlockedCompareExchange(&g_pkd.ni_flags, old & ~bits, old) == old) return old;
    }
}

LONG ni_flags() { return InterlockedCompareExchange(&g_pkd.ni_flags, 0, 0); }

// Yields a resume makes while the runner has not yet suspended itself,
// before it sleeps between tries.
constexpr u32 NI_RESUME_YIELDS = 100;

// After a requested park (a forwarded macro frame) the runner stays parked
// a while before its next step, so that a frame that follows at once finds
// it parked and need not wait out a whole step: it lingers while parks
// keep coming, each within NI_FRAME_GAP_NS of the last one, but between two
// steps for at most three quarters of the last step's length, so that the
// NI work keeps more than half of the time while frames keep coming. The yields bound it where board
// time stands still while nothing blocks (test mode).
constexpr u64 NI_FRAME_GAP_NS = 500'000;
constexpr u32 NI_LINGER_YIELDS = 2000;

u64 now_ns() {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return static_cast<u64>(c.QuadPart);
}

// Called parked (bit 1 set, so that a park asked meanwhile returns at
// once), for at most budget_ns; the time it lingered.
u64 linger_for_frames(u64 budget_ns) {
    InterlockedExchange(&g_pkd.ni_lingering, 1);
    const u64 start = now_ns();
    u64 now = start, last = start;
    for (u32 yields = 0; yields < NI_LINGER_YIELDS; ++yields) {
        now = now_ns();
        if (now - start >= budget_ns) break;
        if (ni_flags() & NI_PARK_ASKED)
            last = now;  // a frame is being served
        else if (now - last >= NI_FRAME_GAP_NS)
            break;
        Sleep(0);
    }
    InterlockedExchange(&g_pkd.ni_lingering, 0);
    return now - start;
}

void tell_ni_busy(u32 busy) {
    pkd_kernel_call(IOCTL_K_NI_BUSY, &busy, sizeof busy, nullptr, 0, nullptr);
}

HANDLE ni_thread_handle() {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(g_pkd.ni_thread_id));
}

}  // namespace

// --- Interrupt thread ------------------------------------------------------

void pkd_dispatch_cause(u32 cause) {
    if (cause & KCAUSE_SRQ_MASK) pkd_deliver_srq(cause & KCAUSE_SRQ_MASK);
    if (cause & KCAUSE_HOST_REQUEST) SetEvent(g_pkd.host_request_event);
    if (cause & KCAUSE_CONSOLE_TEXT) SetEvent(g_pkd.console_event);
    if ((cause & KCAUSE_PROFILE_DATA) && g_pkd.profile_event) SetEvent(g_pkd.profile_event);
    if (cause & KCAUSE_NI_READY) pkd_resume_ni_runner(NI_NO_WORK);
}

DWORD pkd_interrupt_thread(LPVOID arg) {
    auto* report = static_cast<pkd_bind_report*>(arg);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const bool bound = event && InterruptInitialize(PKD_SYSINTR, event, nullptr, 0);
    report->bound = bound;
    SetEvent(report->done);  // report is not touched after this
    if (!bound) {
        if (event) CloseHandle(event);
        return 0;
    }
    // The first poll clears what is pending, and hands on what it took, so
    // that a service-request word taken by it is not lost.
    u32 cause = 0;
    DWORD returned = 0;
    if (pkd_kernel_call(IOCTL_K_POLL_STATUS, nullptr, 0, &cause, sizeof cause, &returned) &&
        returned == 4)
        pkd_dispatch_cause(cause);
    WaitForSingleObject(event, INFINITE);
    InterruptDone(PKD_SYSINTR);
    for (;;) {
        cause = 0;
        if (!pkd_kernel_call(IOCTL_K_POLL_STATUS, nullptr, 0, &cause, sizeof cause, &returned))
            break;
        if (returned == 4) pkd_dispatch_cause(cause);
        WaitForSingleObject(event, INFINITE);
        InterruptDone(PKD_SYSINTR);
    }
    CloseHandle(event);
    return 0;
}

// --- NI runner -------------------------------------------------------------

DWORD pkd_ni_runner_thread(LPVOID) {
    InterlockedExchange(&g_pkd.ni_thread_id, static_cast<LONG>(GetCurrentThreadId()));
    HANDLE self = ni_thread_handle();
    ni_set(NI_STARTED);
    CeSetThreadPriority(self, static_cast<int>(g_pkd.ni_idle_priority));
    // What is left of the time the frames may hold the runner between two
    // steps: three quarters of the last step's length.
    u64 linger_ns = 0;
    for (;;) {
        Sleep(0);
        if (!(ni_flags() & (NI_NO_WORK | NI_PARK_ASKED))) {
            CeSetThreadPriority(self, static_cast<int>(g_pkd.ni_exec_priority));
            u32 more = 0;
            DWORD returned = 0;
            const u64 started = now_ns();
            BOOL ok = pkd_kernel_call(IOCTL_K_RUN_NI, nullptr, 0, &more, sizeof more, &returned);
            linger_ns = (now_ns() - started) / 4 * 3;
            if (!ok || (returned == 4 && more == 0)) ni_set(NI_NO_WORK);
            CeSetThreadPriority(self, static_cast<int>(g_pkd.ni_idle_priority));
        }
        Sleep(0);
        while (ni_flags() & (NI_NO_WORK | NI_PARK_ASKED)) {
            const bool idle = ni_flags() & NI_NO_WORK;
            ni_set(NI_PARKED);
            // While the runner waits the kernel asks for system interrupt 37
            // when NI work arises.
            if (idle) tell_ni_busy(0);
            SetEvent(g_pkd.ni_park_event);
            SuspendThread(self);
            ResetEvent(g_pkd.ni_park_event);
            if (idle && !(ni_flags() & NI_NO_WORK)) tell_ni_busy(1);
            if (!idle && linger_ns) {
                const u64 lingered = linger_for_frames(linger_ns);
                linger_ns = lingered < linger_ns ? linger_ns - lingered : 0;
            }
            ni_clear(NI_PARKED);
        }
    }
    return 0;
}

void pkd_park_ni_runner(LONG bit) {
    if (!(ni_flags() & NI_STARTED)) return;
    const LONG old = ni_set(bit);
    if (old & NI_PARKED) return;
    while (!(ni_flags() & NI_PARKED)) WaitForSingleObject(g_pkd.ni_park_event, 10);
}

void pkd_resume_ni_runner(LONG bit) {
    if (!(ni_flags() & NI_STARTED)) return;
    ni_clear(bit);
    // The runner sets its parked bit just before it suspends itself: a
    // resume that comes in between finds it not yet suspended, so this waits
    // until the runner has really run again (its parked bit cleared), unless
    // someone parks it anew meanwhile. The runner is then only steps away
    // from its suspend: yields first, so that a short park (one forwarded
    // macro frame) costs microseconds, not a tick; then sleeps, so that a
    // runner of lower priority than the caller gets the processor.
    for (u32 tries = 0;; ++tries) {
        const LONG f = ni_flags();
        if ((f & (NI_NO_WORK | NI_PARK_ASKED)) || !(f & NI_PARKED)) return;
        // Lingering for the next frame: awake, it steps on by itself.
        if (InterlockedCompareExchange(&g_pkd.ni_lingering, 0, 0)) return;
        const DWORD previous = ResumeThread(ni_thread_handle());
        if (previous == 0xFFFFFFFFu) return;
        if (previous == 0) Sleep(tries < NI_RESUME_YIELDS ? 0 : 1);
    }
}

// --- Service requests ------------------------------------------------------

srq_client* pkd_find_srq_client(u32 thread_id, bool create) {
    EnterCriticalSection(&g_pkd.srq_lock);
    srq_client* c = g_pkd.srq_active;
    while (c && c->owner != thread_id) c = c->next;
    if (!c && create) {
        if (g_pkd.srq_free) {
            c = g_pkd.srq_free;
            g_pkd.srq_free = c->next;
            c->read = 0;
            c->write = 0;
            c->mask = 0;
            c->released = 0;
            while (WaitForSingleObject(c->semaphore, 0) == WAIT_OBJECT_0) {}
        } else if ((c = static_cast<srq_client*>(LocalAlloc(LPTR, sizeof(srq_client))))) {
            c->semaphore = CreateSemaphoreW(nullptr, 0, 256, nullptr);
            if (!c->semaphore) {
                LocalFree(c);
                c = nullptr;
            }
        }
        if (c) {
            c->owner = thread_id;
            c->next = g_pkd.srq_active;
            g_pkd.srq_active = c;
        }
    }
    LeaveCriticalSection(&g_pkd.srq_lock);
    return c;
}

void pkd_free_srq_client(srq_client* client) {
    EnterCriticalSection(&g_pkd.srq_lock);
    for (srq_client** p = &g_pkd.srq_active; *p; p = &(*p)->next)
        if (*p == client) {
            *p = client->next;
            client->next = g_pkd.srq_free;
            g_pkd.srq_free = client;
            break;
        }
    LeaveCriticalSection(&g_pkd.srq_lock);
}

void pkd_push_srq_value(srq_client* client, srq_value value, u32 class_bit) {
    if (client->mask && !(client->mask & class_bit)) return;
    const u32 n = static_cast<u32>(InterlockedIncrement(&client->write));
    client->ring[(n - 1) & 0xFF] = value;
    if ((n & 0xFF) == (static_cast<u32>(client->read) & 0xFF)) {
        InterlockedIncrement(&client->read);  // 255 waited already: the oldest goes
    } else {
        ReleaseSemaphore(client->semaphore, 1, nullptr);
    }
}

void pkd_deliver_srq(srq_value value) {
    const u32 cls = srq_class_of(value);
    const u32 class_bit = cls < 32 ? 1u << cls : 0;
    EnterCriticalSection(&g_pkd.srq_lock);
    // A released client takes nothing after its release's 0.
    for (srq_client* c = g_pkd.srq_active; c; c = c->next)
        if (!c->released) pkd_push_srq_value(c, value, class_bit);
    LeaveCriticalSection(&g_pkd.srq_lock);
}

BOOL pkd_wait_srq(const u8* in, u32 in_size, u8* out, u32 out_size, DWORD* returned) {
    *returned = 0;
    if (out_size < 4) return pkd_refuse(ERROR_INSUFFICIENT_BUFFER);
    // The client gets its mask under the lock that deliveries take: made
    // without it, a new client (mask 0: every class) would take the words of
    // any class posted before its mask is set.
    EnterCriticalSection(&g_pkd.srq_lock);
    srq_client* c = pkd_find_srq_client(GetCurrentThreadId(), true);
    if (c && in_size >= 4) c->mask |= pkd_get32(in);
    LeaveCriticalSection(&g_pkd.srq_lock);
    if (!c) return pkd_refuse(ERROR_NOT_ENOUGH_MEMORY);
    if (WaitForSingleObject(c->semaphore, INFINITE) != WAIT_OBJECT_0) {
        pkd_put32(out, 0);
        return FALSE;
    }
    // A released client hands out what was queued before its release and
    // then the release's 0; it goes to the free list only with that 0, the
    // last value it holds.
    EnterCriticalSection(&g_pkd.srq_lock);
    const u32 r = static_cast<u32>(InterlockedIncrement(&c->read));
    const srq_value v = c->ring[(r - 1) & 0xFF];
    if (c->released && r == static_cast<u32>(c->write)) pkd_free_srq_client(c);
    LeaveCriticalSection(&g_pkd.srq_lock);
    pkd_put32(out, v);
    *returned = 4;
    return TRUE;
}

BOOL pkd_release_srq(const u8* in, u32 in_size, u8* out, u32 out_size, DWORD* returned) {
    *returned = 0;
    if (in_size < 4 || out_size < 4) return pkd_refuse(ERROR_INVALID_PARAMETER);
    EnterCriticalSection(&g_pkd.srq_lock);
    if (srq_client* c = pkd_find_srq_client(pkd_get32(in), false)) {
        c->released = 1;
        pkd_push_srq_value(c, 0, c->mask);
    }
    LeaveCriticalSection(&g_pkd.srq_lock);
    pkd_put32(out, 0);
    *returned = 4;
    return TRUE;
}

// --- Console ---------------------------------------------------------------

void pkd_console_append(const u8* text, u32 count) {
    console_ring& ring = g_pkd.console;
    EnterCriticalSection(&g_pkd.console_lock);
    bool full = false;
    for (u32 i = 0; i < count; ++i) {
        ring.data[ring.write] = text[i];
        ring.write = (ring.write + 1) & PKD_CONSOLE_MASK;
        if (ring.write == ring.read) full = true;
    }
    if (full) ring.read = (ring.write + 1) & PKD_CONSOLE_MASK;  // the oldest text is lost
    LeaveCriticalSection(&g_pkd.console_lock);
}

DWORD pkd_console_thread(LPVOID) {
    static u8 batch[PKD_CONSOLE_BATCH];
    for (;;) {
        if (WaitForSingleObject(g_pkd.console_event, INFINITE) != WAIT_OBJECT_0) return 0;
        for (;;) {
            u32 count = 0;
            DWORD returned = 0;
            if (!pkd_kernel_call(IOCTL_K_READ_DEBUG, batch, sizeof batch, &count, sizeof count,
                                 &returned) ||
                returned != 4 || count == 0)
                break;
            if (count > sizeof batch) count = sizeof batch;
            pkd_console_append(batch, count);
            SetEvent(g_pkd.console_text_event);
        }
    }
}

BOOL pkd_read_console(const u8* in, u32 in_size) {
    if (in_size < sizeof(pkd_console_request)) return pkd_refuse(ERROR_INVALID_PARAMETER);
    pkd_console_request req;
    std::memcpy(&req, in, sizeof req);
    if (req.wait && WaitForSingleObject(g_pkd.console_text_event, INFINITE) != WAIT_OBJECT_0)
        return FALSE;
    u8* dest = ptr_at<u8>(req.buffer);
    if (req.capacity && (!dest || IsBadWritePtr(dest, req.capacity)))
        return pkd_refuse(ERROR_INVALID_PARAMETER);
    console_ring& ring = g_pkd.console;
    u32 count = 0;
    EnterCriticalSection(&g_pkd.console_lock);
    while (count < req.capacity && ring.read != ring.write) {
        const u8 c = ring.data[ring.read];
        if (c == '\n' && !ring.after_cr) {
            dest[count++] = '\r';  // the line feed follows, in this call or the next
            ring.after_cr = 1;
            continue;
        }
        dest[count++] = c;
        ring.read = (ring.read + 1) & PKD_CONSOLE_MASK;
        ring.after_cr = c == '\r';
    }
    const bool more = ring.read != ring.write;
    LeaveCriticalSection(&g_pkd.console_lock);
    pkd_put32(const_cast<u8*>(in) + offsetof(pkd_console_request, capacity), count);
    if (more) SetEvent(g_pkd.console_text_event);
    return TRUE;
}

// --- Profile records -------------------------------------------------------

namespace {

constexpr u32 PROFILE_BYTES = PKD_PROFILE_PAGES * CE_SHARED_PAGE_SIZE;

trace_buffer_header* profile_header() { return ptr_at<trace_buffer_header>(g_pkd.profile_process); }
u32 profile_first() { return addr_of(g_pkd.profile) + sizeof(trace_buffer_header); }
u32 profile_end() { return addr_of(g_pkd.profile) + PROFILE_BYTES; }
// This process's view of a record the kernel names by its kernel address.
const trace_record* profile_record(u32 kernel_address) {
    return ptr_at<const trace_record>(kernel_address - addr_of(g_pkd.profile) +
                                      g_pkd.profile_process);
}
bool in_ring(u32 a) {
    return a >= profile_first() && a < profile_end() && ((a - profile_first()) & 7) == 0;
}

void detach_trace() { pkd_kernel_call(IOCTL_K_ATTACH_TRACE, nullptr, 4, nullptr, 0, nullptr); }

}  // namespace

u32 pkd_profile_buffer(u32 selection) {
    if (!selection) {
        detach_trace();
        if (g_pkd.profile_event) SetEvent(g_pkd.profile_event);
        return 0;
    }
    if (!g_pkd.profile_event &&
        !(g_pkd.profile_event = CreateEventW(nullptr, FALSE, FALSE, nullptr)))
        return ERR_DRIVER_FAILURE;
    if (g_pkd.profile) {
        detach_trace();
    } else {
        DWORD pages = PKD_PROFILE_PAGES, returned = 0;
        CE_SHARED_PAGES sp{};
        if (!KernelLibIoControl(reinterpret_cast<HANDLE>(KMOD_CORE), IOCTL_KLIB_ALLOCSHAREMEM,
                                &pages, sizeof pages, &sp, sizeof sp, &returned) ||
            !sp.kernel_address)
            return ERR_NO_MEMORY;
        g_pkd.profile_process = sp.process_address;
        g_pkd.profile = ptr_at<trace_buffer_header>(sp.kernel_address);
    }
    trace_buffer_header* h = profile_header();
    h->end = profile_end();
    h->read = profile_first();
    h->write = profile_first();
    h->interval = selection;
    u32 cost = 0;
    DWORD returned = 0;
    if (!pkd_kernel_call(IOCTL_K_ATTACH_TRACE, g_pkd.profile, 4, &cost, sizeof cost, &returned))
        return ERR_NOT_INSTALLED;
    return cost | PKD_PROFILE_STARTED;
}

BOOL pkd_read_profile(const u8* in, u32 in_size) {
    if (in_size < sizeof(pkd_profile_request) || !g_pkd.profile)
        return pkd_refuse(ERROR_INVALID_PARAMETER);
    pkd_profile_request req;
    std::memcpy(&req, in, sizeof req);
    u8* count_field = const_cast<u8*>(in) + offsetof(pkd_profile_request, capacity);
    volatile trace_buffer_header* h = profile_header();
    const DWORD w = WaitForSingleObject(g_pkd.profile_event, req.timeout_ms);
    if (w == WAIT_FAILED || (w == WAIT_TIMEOUT && h->read == h->write)) {
        pkd_put32(count_field, 0);
        return TRUE;
    }
    auto* dest = ptr_at<trace_record>(req.buffer);
    const u64 bytes = u64(req.capacity) * sizeof(trace_record);
    if (req.capacity &&
        (!dest || bytes > 0x7FFFFFFFu || IsBadWritePtr(dest, static_cast<UINT_PTR>(bytes))))
        return pkd_refuse(ERROR_INVALID_PARAMETER);
    u32 count = 0;
    while (count < req.capacity) {
        const u32 r = h->read;
        if (r == h->write || !in_ring(r) || !in_ring(h->write)) break;
        std::memcpy(&dest[count++], profile_record(r), sizeof(trace_record));
        u32 next = r + sizeof(trace_record);
        h->read = next >= profile_end() ? profile_first() : next;
    }
    pkd_put32(count_field, count);
    if (h->read != h->write) SetEvent(g_pkd.profile_event);
    return TRUE;
}
