// The host driver's stream entries: initialisation (loading and starting the
// kernel, creating the events and threads), open, close, read and the
// PKD1: I/O-control codes.
#include <cstring>

#include "peku/error_code.h"
#include "pkd.h"

// Brings the host driver up and routes its calls. PKD_Init claims the one initialisation and lets
// init_claimed load the kernel, give it memory if it has none yet, start the threads and return a
// context, whose address is the handle for open and close. Nearly all state sits in g_pkd, which
// the threads share, so fields and events are set before the thread that uses them starts.
// PKD_IOControl checks buffer sizes and passes most requests on to functions declared in pkd.h.
pkd_state g_pkd;

namespace {

constexpr WCHAR PLATFORM_KEY[] = u"Platform";
constexpr WCHAR PEKU_KEY[] = u"Software\\TARNEK\\PEKU";

void debug_text(const WCHAR* text) { OutputDebugStringW(text); }

// Returns 0 for a missing key, a missing value, a type other than REG_DWORD or a size other than
// 4, so the caller cannot tell these from a stored 0.
u32 read_image_version() {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, PLATFORM_KEY, 0, 0, &key) != ERROR_SUCCESS) return 0;
    DWORD type = 0, value = 0, size = sizeof value;
    LONG r = RegQueryValueExW(key, u"ImageVersion", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                              &size);
    RegCloseKey(key);
    return (r == ERROR_SUCCESS && type == REG_DWORD && size == 4) ? value : 0;
}

struct peku_config {
    u32 ram_pages = PKD_DEFAULT_RAM_PAGES;
    u32 stack_pages = PKD_DEFAULT_STACK_PAGES;
    u32 ni_exec = PKD_DEFAULT_NI_PRIORITY;
    u32 ni_idle = PKD_DEFAULT_NI_PRIORITY;
};

// Without the key the defaults apply and nothing is written. With it, each missing value is also
// stored by pkd_reg_dword_default, so the key ends up listing the settings in use.
peku_config read_peku_config() {
    peku_config c;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, PEKU_KEY, 0, 0, &key) != ERROR_SUCCESS) return c;
    c.ram_pages = pkd_reg_dword_default(key, u"RAMAllocation", PKD_DEFAULT_RAM_PAGES);
    c.stack_pages = pkd_reg_dword_default(key, u"StackAllocation", PKD_DEFAULT_STACK_PAGES);
    c.ni_exec = pkd_reg_dword_default(key, u"NI_ExecPriority", PKD_DEFAULT_NI_PRIORITY);
    c.ni_idle = pkd_reg_dword_default(key, u"NI_IdlePriority", PKD_DEFAULT_NI_PRIORITY);
    RegCloseKey(key);
    return c;
}

// Success needs both the call and a nonzero kernel address. The result is cleared first, so a call
// that reports success without filling it still counts as a failure.
bool alloc_shared(u32 pages, CE_SHARED_PAGES* out) {
    DWORD count = pages, returned = 0;
    *out = {};
    return KernelLibIoControl(reinterpret_cast<HANDLE>(KMOD_CORE), IOCTL_KLIB_ALLOCSHAREMEM, &count,
                              sizeof count, out, sizeof *out, &returned) &&
           out->kernel_address != 0;
}

// Reads the configuration, allocates the kernel's memory and mailbox and
// hands them over. Any allocation that fails ends here, before the kernel
// sees an address.
bool start_kernel() {
    const u32 image_version = read_image_version();
    const peku_config c = read_peku_config();
    // The sum is 64 bits wide because the page counts come from the registry and could wrap 32
    // bits. The limit below then keeps the size in bytes within 32 bits, which the u32 products
    // further down rely on.
    const u64 pages = u64(c.ram_pages) + 2 * u64(c.stack_pages);
    if (pages == 0 || pages > 0xFFFFFFFFull / CE_SHARED_PAGE_SIZE) {
        debug_text(u"PKD: kernel memory size out of range\n");
        return false;
    }
    CE_SHARED_PAGES block, mailbox;
    if (!alloc_shared(static_cast<u32>(pages), &block)) {
        debug_text(u"PKD: no shared memory for the kernel\n");
        return false;
    }
    if (!alloc_shared(PKD_MAILBOX_PAGES, &mailbox)) {
        debug_text(u"PKD: no shared memory for the host mailbox\n");
        return false;
    }
    // The driver keeps the process address of the mailbox while the kernel gets the kernel address
    // of the same pages. A nonzero value here is also what makes create_threads start the host
    // service thread.
    g_pkd.host_mailbox = mailbox.process_address;
    g_pkd.ni_exec_priority = c.ni_exec;
    g_pkd.ni_idle_priority = c.ni_idle;

    const u32 stack_bytes = c.stack_pages * CE_SHARED_PAGE_SIZE;
    kernel_init_record r{};
    // Room for two stacks lies at the bottom of the block and the RAM follows. With 2 stack pages
    // and 16 RAM pages the block has 20 pages: RAM starts at page 4 and ends before page 20, and
    // the interrupt stack's top is the start of page 4.
    r.ram_start = block.kernel_address + 2 * stack_bytes;
    r.ram_end = r.ram_start + c.ram_pages * CE_SHARED_PAGE_SIZE;
    r.host_mailbox = mailbox.kernel_address;
    r.irq_stack_top = r.ram_start;
    r.stack_size = stack_bytes;
    r.image_version = image_version;
    u32 result = 0;
    DWORD returned = 0;
    pkd_kernel_call(IOCTL_K_INIT, &r, sizeof r, &result, sizeof result, &returned);
    return true;
}

// Unnamed, auto-reset and not signalled at first: one SetEvent releases one waiter, and a signal
// sent before the wait is kept.
HANDLE make_event() { return CreateEventW(nullptr, FALSE, FALSE, nullptr); }

// The thread is not created suspended, so it may already run for a moment at the default priority
// before the new one is set. Returns null if the thread cannot be created.
HANDLE make_thread(LPTHREAD_START_ROUTINE body, void* arg, bool set_priority) {
    HANDLE h = CreateThread(nullptr, 0, body, arg, 0, nullptr);
    if (h && set_priority) CeSetThreadPriority(h, PKD_THREAD_PRIORITY);
    return h;
}

// Creates the events and threads in their order; false at the first failure.
bool create_threads() {
    // Made before the host service thread, so that the thread never finds the event missing.
    if (!(g_pkd.host_request_event = make_event())) return false;
    if (g_pkd.host_mailbox) {
        if (!make_thread(pkd_host_service_thread, nullptr, true)) return false;
    } else {
        // A kernel that was initialised before this driver keeps its mailbox,
        // whose address this driver never learnt: nobody serves host commands.
        debug_text(
            u"PKD: kernel initialised before; host mailbox unknown, host commands are not "
            u"served\n");
    }

    // The interrupt thread reports whether it could bind system interrupt
    // 37; without it no cause bit would ever be served.
    pkd_bind_report report{make_event(), FALSE};
    if (!report.done) return false;
    HANDLE irq = make_thread(pkd_interrupt_thread, &report, true);
    // The report lives on this stack frame, so the function must not go on before the thread is
    // finished with it. The thread has to signal done on failure as well as on success, or this
    // wait never ends.
    if (irq) WaitForSingleObject(report.done, INFINITE);
    CloseHandle(report.done);
    if (!irq) return false;
    if (!report.bound) {
        debug_text(u"PKD: cannot bind system interrupt 37\n");
        return false;
    }

    if (!(g_pkd.ni_park_event = make_event())) return false;
    // The flags are cleared before the runner thread exists, so it starts without a park request
    // left from an earlier attempt.
    InterlockedExchange(&g_pkd.ni_flags, 0);
    InterlockedExchange(&g_pkd.ni_lingering, 0);
    if (!(g_pkd.ni_thread = make_thread(pkd_ni_runner_thread, nullptr, false))) return false;
    // Both console events must exist before the console thread starts.
    if (!(g_pkd.console_text_event = make_event())) return false;
    if (!(g_pkd.console_event = make_event())) return false;
    if (!make_thread(pkd_console_thread, nullptr, true)) return false;
    return true;
}

// Turns a handle back into the context whose address it is. Zero is refused before the tag is
// read, and a wrong tag gives null.
device_context* context_of(DWORD handle) {
    auto* c = ptr_at<device_context>(handle);
    return (c && c->tag == PKD_CONTEXT_TAG) ? c : nullptr;
}

// Accepts a request only if the whole structure is present, the answer has room for the 4-byte
// instance and the path ends within its array. The request is copied out because the byte buffer
// need not be aligned.
bool check_load_request(const u8* in, u32 in_size, u32 out_size) {
    if (!in || in_size < sizeof(pkd_load_request) || out_size < 4) return false;
    pkd_load_request r;
    std::memcpy(&r, in, sizeof r);
    for (u32 i = 0; i < PKD_LOAD_PATH_CHARS; ++i)
        if (r.path[i] == 0) return true;
    return false;  // a path without its terminator
}

}  // namespace

// A value that cannot be read is created with the default, but one that exists in another form is
// left as it is. A 2-byte REG_BINARY reads successfully with size 2, so the default is returned
// and the registry stays unchanged.
u32 pkd_reg_dword_default(HKEY key, const WCHAR* name, u32 default_value) {
    DWORD type = 0, value = 0, size = sizeof value;
    const LONG r =
        RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    if (r != ERROR_SUCCESS) {
        // A value too long for a DWORD exists all the same and stays.
        if (r == ERROR_MORE_DATA) return default_value;
        DWORD d = default_value;
        RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
        return default_value;
    }
    if (type != REG_DWORD || size != sizeof value) return default_value;
    return value;
}

// Callers may pass null for returned. The count is cleared first, so it reads 0 if the call fails
// without setting it.
BOOL pkd_kernel_call(u32 code, void* in, u32 in_size, void* out, u32 out_size, DWORD* returned) {
    DWORD dummy = 0;
    if (!returned) returned = &dummy;
    *returned = 0;
    return KernelLibIoControl(g_pkd.kernel, code, in, in_size, out, out_size, returned);
}

CE_EXPORT BOOL DllMain(HANDLE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_pkd.module = static_cast<HMODULE>(module);
        DisableThreadLibraryCalls(g_pkd.module);
    }
    return TRUE;
}

namespace {
// Runs only while PKD_Init holds the claim, so it needs no lock of its own. Returns the context's
// address, or 0 on failure.
DWORD init_claimed() {
    std::memset(g_pkd.handler_table, 0, sizeof g_pkd.handler_table);
    std::memset(g_pkd.handler_file, 0, sizeof g_pkd.handler_file);
    g_pkd.srq_active = nullptr;
    g_pkd.srq_free = nullptr;
    // A failed initialisation may be tried again, and a critical section must not be initialised
    // twice, so locks_ready outlasts the attempt.
    if (!g_pkd.locks_ready) {
        InitializeCriticalSection(&g_pkd.srq_lock);
        InitializeCriticalSection(&g_pkd.console_lock);
        InitializeCriticalSection(&g_pkd.handler_lock);
        g_pkd.locks_ready = true;
    }
    // Cleared on each attempt: only start_kernel sets it, so 0 later means that this attempt did
    // not hand over a mailbox.
    g_pkd.host_mailbox = 0;
    g_pkd.ni_exec_priority = PKD_DEFAULT_NI_PRIORITY;
    g_pkd.ni_idle_priority = PKD_DEFAULT_NI_PRIORITY;

    g_pkd.kernel = LoadIntChainHandler(PKD_KERNEL_FILE, PKD_KERNEL_ENTRY, 0);
    if (!g_pkd.kernel) return 0;
    kernel_identity_record id{};
    DWORD returned = 0;
    if (!pkd_kernel_call(IOCTL_K_IDENTIFY, nullptr, 0, &id, sizeof id, &returned)) {
        debug_text(u"PKD: the kernel does not identify itself\n");
        return 0;
    }
    // A kernel with a nonzero init_count already has its memory, so it gets no second block.
    if (id.init_count == 0 && !start_kernel()) return 0;

    // LPTR zeroes the memory, so open_count starts at 0.
    auto* c = static_cast<device_context*>(LocalAlloc(LPTR, sizeof(device_context)));
    if (!c) return 0;
    c->tag = PKD_CONTEXT_TAG;
    if (!create_threads()) {
        LocalFree(c);
        return 0;
    }
    return addr_of(c);
}
}  // namespace

CE_EXPORT DWORD PKD_Init(DWORD) {
    // One initialisation at a time and once per boot: a second caller, also
    // one that comes while the first is still at work, fails as the second
    // registration of an initialised driver does, and changes nothing.
    if (InterlockedCompareExchange(&g_pkd.init_state, PKD_INIT_RUNNING, PKD_INIT_FREE) !=
        PKD_INIT_FREE)
        return 0;
    const DWORD context = init_claimed();
    // A failure gives the claim back so that a later call can try again; success keeps it for
    // good.
    InterlockedExchange(&g_pkd.init_state, context ? PKD_INIT_DONE : PKD_INIT_FREE);
    return context;
}

// Frees the context only. The threads keep running and init_state stays as it is, so a later
// PKD_Init still returns 0.
CE_EXPORT BOOL PKD_Deinit(DWORD handle) {
    if (device_context* c = context_of(handle)) {
        c->tag = 0;  // a stale handle is refused, not taken for the context
        LocalFree(c);
    }
    return TRUE;
}

// Every open shares the one context and gets the same handle back; only the count changes.
CE_EXPORT DWORD PKD_Open(DWORD handle, DWORD, DWORD) {
    device_context* c = context_of(handle);
    if (!c) return 0;
    InterlockedIncrement(&c->open_count);
    return handle;
}

CE_EXPORT BOOL PKD_Close(DWORD handle) {
    device_context* c = context_of(handle);
    if (!c) return FALSE;
    // Decrements without going below 0. If two closes meet at a count of 1, one exchanges it to 0,
    // and the other fails its exchange, reads 0 and stops. A surplus close still returns TRUE.
    for (;;) {
        LONG n = c->open_count;
        if (n == 0 || InterlockedCompareExchange(&c->open_count, n - 1, n) == n) break;
    }
    return TRUE;
}

// Hands out the kernel's handle, the same value that IOCTL_PKD_GET_KERNEL gives. Failure is
// 0xFFFFFFFF, not 0.
CE_EXPORT DWORD PKD_Read(DWORD, LPVOID buffer, DWORD count) {
    // The handle is 4 bytes; a smaller buffer gets nothing.
    if (count < 4) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0xFFFFFFFFu;
    }
    if (!buffer || IsBadWritePtr(buffer, 4)) return 0xFFFFFFFFu;
    pkd_put32(static_cast<u8*>(buffer), addr_of(g_pkd.kernel));
    return 4;
}

CE_EXPORT DWORD PKD_Write(DWORD, LPCVOID, DWORD) { return 0; }
CE_EXPORT DWORD PKD_Seek(DWORD, LONG, DWORD) { return 0; }
CE_EXPORT void PKD_PowerDown(DWORD) {}
CE_EXPORT void PKD_PowerUp(DWORD) {}

CE_EXPORT BOOL PKD_IOControl(DWORD, DWORD code, PBYTE in, DWORD in_size, PBYTE out, DWORD out_size,
                             PDWORD returned) {
    DWORD dummy = 0;
    if (!returned) returned = &dummy;
    // A null buffer counts as empty, so the size checks below also cover null pointers.
    if (!in) in_size = 0;
    if (!out) out_size = 0;
    switch (code) {
        case IOCTL_PKD_GET_KERNEL:
            if (out_size < 4) return pkd_refuse(ERROR_INSUFFICIENT_BUFFER);
            pkd_put32(out, addr_of(g_pkd.kernel));
            *returned = 4;
            return TRUE;
        case IOCTL_PKD_WAIT_SRQ: return pkd_wait_srq(in, in_size, out, out_size, returned);
        case IOCTL_PKD_RELEASE_SRQ: return pkd_release_srq(in, in_size, out, out_size, returned);
        // This request and the profile read get only the input buffer, so the returned count is 0
        // even when they succeed.
        case IOCTL_PKD_READ_CONSOLE: *returned = 0; return pkd_read_console(in, in_size);
        case IOCTL_PKD_WAKE_CONSOLE: SetEvent(g_pkd.console_text_event); return TRUE;
        case IOCTL_PKD_READ_PROFILE: *returned = 0; return pkd_read_profile(in, in_size);
        // Both sizes must be exactly 4. The call then returns TRUE whatever happened, and the
        // outcome is in the answer word.
        case IOCTL_PKD_PROFILE_BUFFER:
            if (in_size != 4 || out_size != 4) return pkd_refuse(ERROR_INVALID_PARAMETER);
            pkd_put32(out, pkd_profile_buffer(pkd_get32(in)));
            *returned = 4;
            return TRUE;
        case IOCTL_PKD_PARK_NI:
            if (in_size != 4) return pkd_refuse(ERROR_INVALID_PARAMETER);
            // Nonzero parks the runner and 0 resumes it. Both name the same reason, NI_PARK_ASKED,
            // so a resume here matches a park made here.
            if (pkd_get32(in))
                pkd_park_ni_runner(NI_PARK_ASKED);
            else
                pkd_resume_ni_runner(NI_PARK_ASKED);
            return TRUE;
        case IOCTL_PKD_LOAD_HANDLER:
        case IOCTL_PKD_LOAD_SHARED: {
            if (!check_load_request(in, in_size, out_size))
                return pkd_refuse(ERROR_INVALID_PARAMETER);
            pkd_load_request r;
            std::memcpy(&r, in, sizeof r);
            u32 instance = 0;
            const BOOL ok = code == IOCTL_PKD_LOAD_HANDLER ? pkd_load_handler(&r, &instance)
                                                           : pkd_load_shared_handler(&r, &instance);
            // The instance and the count are written only on success; a failed load leaves both
            // untouched.
            if (ok) {
                pkd_put32(out, instance);
                *returned = 4;
            }
            return ok;
        }
        case IOCTL_PKD_FLASH_OPTION:
            return pkd_flash_option_ioctl(in, in_size, out, out_size, returned);
        default: return pkd_refuse(ERROR_INVALID_FUNCTION);
    }
}
