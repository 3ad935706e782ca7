// The host driver against a scripted kernel: initialisation with its
// registry reads and failures, the cause word's fan-out, service-request
// clients, the console ring, the NI runner's parking and the profile ring.
#include <pkfuncs.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/scripted_kernel.h"
#include "pkd.h"
#include "sim/board_image.h"

namespace {

const bool booted =
    testsupport::boot_once(testsupport::BootOptions().with_rom(PEKU_SCRIPTED_ROM_DIR).capture());

DWORD g_ctx;

BOOL fake(u32 code, void* in, u32 in_size, void* out = nullptr, u32 out_size = 0) {
    DWORD returned = 0;
    return KernelLibIoControl(g_pkd.kernel, code, in, in_size, out, out_size, &returned);
}
fake_state state() {
    fake_state s{};
    fake(FAKE_GET_STATE, nullptr, 0, &s, sizeof s);
    return s;
}
void set_fake_init(u32 count) { fake(FAKE_SET_INIT, &count, 4); }

template <typename F>
bool eventually(F done, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
        if (done()) return true;
        Sleep(1);
    }
    return done();
}

// One cause word through system interrupt 37, waited for until polled.
void cause(u32 word) {
    fake(FAKE_PUSH_CAUSE, &word, 4);
    sim::raise_sysintr(PKD_SYSINTR);
    ASSERT_TRUE(eventually([] { return state().queued == 0; }));
}

BOOL ioctl(u32 code, void* in, u32 in_size, void* out, u32 out_size, DWORD* returned = nullptr) {
    DWORD dummy = 0;
    return PKD_IOControl(g_ctx, code, static_cast<PBYTE>(in), in_size, static_cast<PBYTE>(out),
                         out_size, returned ? returned : &dummy);
}

HKEY peku_key() {
    HKEY k;
    DWORD disposition;
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARNEK\\PEKU", 0, nullptr, 0, 0,
                              nullptr, &k, &disposition),
              ERROR_SUCCESS);
    return k;
}
void set_dword(HKEY k, const WCHAR* name, DWORD v) {
    RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
}
bool query(HKEY k, const WCHAR* name, DWORD* type, std::vector<u8>* data) {
    u8 buf[64];
    DWORD size = sizeof buf;
    if (RegQueryValueExW(k, name, nullptr, type, buf, &size) != ERROR_SUCCESS) return false;
    data->assign(buf, buf + size);
    return true;
}

// Takes system interrupt 37 so that the driver's interrupt thread cannot.
struct Sysintr37Taken {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    Sysintr37Taken() { EXPECT_TRUE(InterruptInitialize(PKD_SYSINTR, event, nullptr, 0)); }
    ~Sysintr37Taken() {
        InterruptDisable(PKD_SYSINTR);
        CloseHandle(event);
    }
};

TEST(HostDriverInit, FailuresStopBeforeTheKernelAndTheRegistryIsReadWithDefaults) {
    {
        // No PEKU key: the defaults, nothing written. Binding system interrupt
        // 37 fails, and so does the initialisation.
        Sysintr37Taken taken;
        EXPECT_EQ(PKD_Init(0), 0u);
        fake_state s = state();
        ASSERT_EQ(s.init_calls, 1u);
        const kernel_init_record& r = s.record;
        EXPECT_EQ(r.stack_size, 32u * 4096);
        EXPECT_EQ(r.ram_end - r.ram_start, 200u * 4096);
        EXPECT_EQ(r.irq_stack_top, r.ram_start);
        EXPECT_EQ(r.image_version, 0u);
        EXPECT_NE(r.host_mailbox, 0u);
        EXPECT_TRUE(r.host_mailbox >= r.ram_end ||
                    r.host_mailbox + 6 * 4096 <= r.ram_start - 2 * r.stack_size);
        HKEY k;
        EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARNEK\\PEKU", 0, 0, &k),
                  ERROR_SUCCESS);
        EXPECT_NE(g_pkd.host_mailbox, 0u);
    }
    {
        // A kernel already initialised keeps its memory; its mailbox address
        // stays unknown.
        Sysintr37Taken taken;
        EXPECT_EQ(PKD_Init(0), 0u);
        EXPECT_EQ(state().init_calls, 1u);
        EXPECT_EQ(g_pkd.host_mailbox, 0u);
    }
    set_fake_init(0);
    {
        // Memory the board cannot give: the kernel never sees an address.
        HKEY k = peku_key();
        set_dword(k, u"RAMAllocation", 100000);
        EXPECT_EQ(PKD_Init(0), 0u);
        EXPECT_EQ(state().init_calls, 1u);
        DWORD type;
        std::vector<u8> d;
        ASSERT_TRUE(query(k, u"StackAllocation", &type, &d));  // written back when missing
        EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
        EXPECT_EQ(d, (std::vector<u8>{32, 0, 0, 0}));
        RegCloseKey(k);
    }
    {
        // A string and a binary value are not DWORDs: defaults, left as they are.
        HKEY k = peku_key();
        const char16_t text[] = u"512";
        RegSetValueExW(k, u"RAMAllocation", 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       sizeof text);
        set_dword(k, u"NI_ExecPriority", 100);
        const u8 bin[4] = {1, 2, 3, 4};
        RegSetValueExW(k, u"NI_IdlePriority", 0, REG_BINARY, bin, 4);
        HKEY platform;
        DWORD disposition;
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Platform", 0, nullptr, 0, 0, nullptr, &platform,
                        &disposition);
        set_dword(platform, u"ImageVersion", 0x014C0000);
        RegCloseKey(platform);

        // Two initialisations at once: one of them initialises the kernel,
        // the other fails and changes nothing.
        DWORD ctx[2] = {};
        std::thread second([&ctx] { ctx[1] = PKD_Init(0); });
        ctx[0] = PKD_Init(0);
        second.join();
        ASSERT_NE(ctx[0] != 0, ctx[1] != 0) << ctx[0] << " " << ctx[1];
        g_ctx = ctx[0] ? ctx[0] : ctx[1];
        fake_state s = state();
        EXPECT_EQ(s.init_calls, 2u);
        EXPECT_NE(g_pkd.host_mailbox, 0u);
        // Every opener reads the kernel's handle.
        for (int i = 0; i < 2; ++i) {
            const DWORD open = PKD_Open(g_ctx, 0, 0);
            ASSERT_EQ(open, g_ctx);
            u32 handle = 0;
            EXPECT_EQ(PKD_Read(open, &handle, 4), 4u);
            EXPECT_EQ(handle, addr_of(g_pkd.kernel));
            EXPECT_NE(handle, 0u);
            PKD_Close(open);
        }
        EXPECT_EQ(s.record.ram_end - s.record.ram_start, 200u * 4096);
        EXPECT_EQ(s.record.image_version, 0x014C0000u);
        EXPECT_EQ(g_pkd.ni_exec_priority, 100u);
        EXPECT_EQ(g_pkd.ni_idle_priority, 251u);
        DWORD type;
        std::vector<u8> d;
        ASSERT_TRUE(query(k, u"RAMAllocation", &type, &d));
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(d.size(), sizeof text);
        ASSERT_TRUE(query(k, u"NI_IdlePriority", &type, &d));
        EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
        RegCloseKey(k);
    }
    EXPECT_EQ(PKD_Init(0), 0u);  // once per boot
}

TEST(HostDriverEntries, OpenCloseAndTheContext) {
    ASSERT_NE(g_ctx, 0u);
    auto* c = ptr_at<device_context>(g_ctx);
    EXPECT_EQ(c->tag, 24u);
    EXPECT_EQ(PKD_Open(0, 0, 0), 0u);
    EXPECT_EQ(PKD_Open(g_ctx, 0, 0), g_ctx);
    EXPECT_EQ(PKD_Open(g_ctx, 0, 0), g_ctx);
    EXPECT_EQ(c->open_count, 2);
    EXPECT_TRUE(PKD_Close(g_ctx));
    EXPECT_TRUE(PKD_Close(g_ctx));
    EXPECT_TRUE(PKD_Close(g_ctx));
    EXPECT_EQ(c->open_count, 0);
    EXPECT_FALSE(PKD_Close(0));
    u32 fake_ctx[6] = {23, 0, 0, 0, 0, 0};
    EXPECT_FALSE(PKD_Close(addr_of(fake_ctx)));
    EXPECT_EQ(PKD_Write(g_ctx, "x", 1), 0u);
    EXPECT_EQ(PKD_Seek(g_ctx, 5, 0), 0u);
}

TEST(HostDriverEntries, LoadRequestsAreCheckedBeforeUse) {
    pkd_load_request req{};
    req.key_a = 0x800E;
    u32 instance = 0;
    EXPECT_FALSE(ioctl(IOCTL_PKD_LOAD_HANDLER, &req, 100, &instance, 4));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(ioctl(IOCTL_PKD_LOAD_SHARED, &req, sizeof req, &instance, 2));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    for (u32 i = 0; i < PKD_LOAD_PATH_CHARS; ++i) req.path[i] = u'a';  // no terminator anywhere
    EXPECT_FALSE(ioctl(IOCTL_PKD_LOAD_HANDLER, &req, sizeof req, &instance, 4));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// A thread that waits in IOCTL_PKD_WAIT_SRQ: first with a mask (when given),
// then again without one.
struct Waiter {
    u32 mask = 0;
    bool with_mask = false;
    int waits = 1;
    srq_value got[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    BOOL ok[2] = {FALSE, FALSE};
    volatile LONG done = 0;
    DWORD tid = 0;
    HANDLE thread = nullptr;

    static DWORD body(LPVOID p) {
        auto* w = static_cast<Waiter*>(p);
        for (int i = 0; i < w->waits; ++i) {
            u32 m = w->mask;
            bool masked = w->with_mask && i == 0;
            w->ok[i] =
                ioctl(IOCTL_PKD_WAIT_SRQ, masked ? &m : nullptr, masked ? 4 : 0, &w->got[i], 4);
            InterlockedIncrement(&w->done);
        }
        return 0;
    }
    void start() {
        thread = CreateThread(nullptr, 0, body, this, 0, &tid);
        ASSERT_TRUE(eventually([&] { return pkd_find_srq_client(tid, false) != nullptr; }));
        // The mask is ORed in before the wait begins.
        if (with_mask) {
            ASSERT_TRUE(eventually([&] { return pkd_find_srq_client(tid, false)->mask == mask; }));
        }
    }
    void join() {
        WaitForSingleObject(thread, 5000);
        CloseHandle(thread);
    }
};

TEST(HostDriverSrq, ClassMasksSelectAndReleaseWakesWithZero) {
    Waiter class5;
    class5.mask = 0x20;
    class5.with_mask = true;
    class5.start();
    Waiter every;
    every.start();

    cause((3u << 16) | 0x11);
    ASSERT_TRUE(eventually([&] { return every.done == 1; }));
    EXPECT_EQ(every.got[0], 0x00030011u);
    EXPECT_EQ(class5.done, 0);
    cause((5u << 16) | 0x22 | KCAUSE_CONSOLE_TEXT);
    ASSERT_TRUE(eventually([&] { return class5.done == 1; }));
    EXPECT_EQ(class5.got[0], 0x00050022u);
    class5.join();
    every.join();

    // Mask 0 takes classes of 32 and more too.
    Waiter high;
    high.start();
    cause((40u << 16) | 7);
    ASSERT_TRUE(eventually([&] { return high.done == 1; }));
    EXPECT_EQ(high.got[0], 0x00280007u);
    high.join();

    // A released wait returns 0; the next wait has a fresh client, mask 0.
    Waiter released;
    released.mask = 0x20;
    released.with_mask = true;
    released.waits = 2;
    released.start();
    u32 tid = released.tid, out = 0xFFFF;
    DWORD returned = 0;
    ASSERT_TRUE(ioctl(IOCTL_PKD_RELEASE_SRQ, &tid, 4, &out, 4, &returned));
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(returned, 4u);
    ASSERT_TRUE(eventually([&] { return released.done == 1; }));
    EXPECT_TRUE(released.ok[0]);
    EXPECT_EQ(released.got[0], 0u);
    ASSERT_TRUE(eventually([&] { return pkd_find_srq_client(tid, false) != nullptr; }));
    EXPECT_EQ(pkd_find_srq_client(tid, false)->mask, 0u);
    cause((3u << 16) | 0x33);
    ASSERT_TRUE(eventually([&] { return released.done == 2; }));
    EXPECT_EQ(released.got[1], 0x00030033u);
    released.join();

    // Releasing a thread that never waited changes nothing.
    tid = 0x5A5A5A;
    EXPECT_TRUE(ioctl(IOCTL_PKD_RELEASE_SRQ, &tid, 4, &out, 4));
}

TEST(HostDriverSrq, AReleasedClientHandsOutItsQueuedValuesThenZero) {
    const u32 tid = GetCurrentThreadId();
    srq_client* c = pkd_find_srq_client(tid, true);
    ASSERT_NE(c, nullptr);
    pkd_deliver_srq(make_srq_value(1, 0x11));
    pkd_deliver_srq(make_srq_value(1, 0x12));
    u32 id = tid, out = 0xFFFF;
    ASSERT_TRUE(ioctl(IOCTL_PKD_RELEASE_SRQ, &id, 4, &out, 4));
    pkd_deliver_srq(make_srq_value(1, 0x13));  // after the release: not for this client
    for (u32 expect : {make_srq_value(1, 0x11), make_srq_value(1, 0x12)}) {
        ASSERT_EQ(pkd_find_srq_client(tid, false), c) << "freed before its 0";
        u32 v = 0xFFFF;
        DWORD returned = 0;
        ASSERT_TRUE(ioctl(IOCTL_PKD_WAIT_SRQ, nullptr, 0, &v, 4, &returned));
        EXPECT_EQ(v, expect);
    }
    ASSERT_EQ(pkd_find_srq_client(tid, false), c);
    u32 v = 0xFFFF;
    ASSERT_TRUE(ioctl(IOCTL_PKD_WAIT_SRQ, nullptr, 0, &v, 4));
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(pkd_find_srq_client(tid, false), nullptr);
}

TEST(HostDriverSrq, AFullRingKeepsTheNewest255) {
    srq_client* c = pkd_find_srq_client(0xABCDE, true);
    ASSERT_NE(c, nullptr);
    for (u32 i = 0; i < 300; ++i) pkd_push_srq_value(c, make_srq_value(0, static_cast<u16>(i)), 1);
    EXPECT_EQ(static_cast<u32>(c->write - c->read), 255u);
    EXPECT_EQ(c->ring[static_cast<u32>(c->read) & 0xFF], 45u);
    int signalled = 0;
    while (WaitForSingleObject(c->semaphore, 0) == WAIT_OBJECT_0) ++signalled;
    EXPECT_EQ(signalled, 255);
    pkd_free_srq_client(c);
}

std::string read_console(u32 capacity, bool wait) {
    std::string buf(capacity, '\0');
    pkd_console_request r{addr_of(buf.data()), capacity, wait ? 1u : 0u};
    EXPECT_TRUE(ioctl(IOCTL_PKD_READ_CONSOLE, &r, sizeof r, nullptr, 0));
    buf.resize(r.capacity);
    return buf;
}

TEST(HostDriverConsole, LineFeedsBecomeCrLfAndAFullRingKeepsTheNewest) {
    const char text[] = "a\nb";
    fake(FAKE_SET_TEXT, const_cast<char*>(text), 3);
    cause(KCAUSE_CONSOLE_TEXT);
    EXPECT_EQ(read_console(16, true), "a\r\nb");
    pkd_console_request shortreq{0, 0, 0};
    EXPECT_FALSE(ioctl(IOCTL_PKD_READ_CONSOLE, &shortreq, 8, nullptr, 0));

    std::string big;
    for (int i = 0; i < 9000; ++i) big.push_back(static_cast<char>('A' + i % 26));
    pkd_console_append(reinterpret_cast<const u8*>(big.data()), static_cast<u32>(big.size()));
    EXPECT_EQ(read_console(9000, false), big.substr(9000 - 8191));
    EXPECT_EQ(read_console(9000, false), "");
}

LONG ni_flags() { return InterlockedCompareExchange(&g_pkd.ni_flags, 0, 0); }
bool idle_parked() {
    return (ni_flags() & (NI_PARKED | NI_NO_WORK)) == (NI_PARKED | NI_NO_WORK) &&
           state().ni_busy == 0;
}
void park(u32 on) { ASSERT_TRUE(ioctl(IOCTL_PKD_PARK_NI, &on, 4, nullptr, 0)); }
void add_work(u32 steps) { fake(FAKE_ADD_NI_WORK, &steps, 4); }

TEST(HostDriverNi, RunsWhenWokenAndStopsWhenParked) {
    // Without work the runner parks and tells the kernel it is not busy.
    ASSERT_TRUE(eventually(idle_parked));
    const u32 runs = state().ni_runs;

    add_work(3);
    cause(KCAUSE_NI_READY);
    ASSERT_TRUE(eventually([&] { return state().ni_runs == runs + 3 && idle_parked(); }));
    EXPECT_GE(state().ni_busy_calls, 3u);  // 0, 1 on waking, 0 again

    // Parked on request: NI work waits until the park is lifted; the park is
    // one flag, not a count.
    park(1);
    park(1);
    add_work(2);
    cause(KCAUSE_NI_READY);
    Sleep(50);
    EXPECT_EQ(state().ni_runs, runs + 3);
    park(0);
    ASSERT_TRUE(eventually([&] { return state().ni_runs == runs + 5 && idle_parked(); }));

    // Lifting the request park while the runner has no work leaves it parked.
    park(1);
    park(0);
    Sleep(50);
    EXPECT_EQ(state().ni_runs, runs + 5);
    EXPECT_TRUE(idle_parked());
    u32 bad[2] = {1, 1};
    EXPECT_FALSE(ioctl(IOCTL_PKD_PARK_NI, bad, 8, nullptr, 0));
}

// Frames that follow each other at once (a park and a resume each) while
// the runner has work whose every step computes 200 us: no step runs inside
// a park, the runner lingers parked between them for at most about a step,
// so that the NI work still gets its steps while the frames keep coming, and
// it goes on by itself after the last one.
TEST(HostDriverNi, BackToBackParksNeitherRunInsideAParkNorStarveTheWork) {
    ASSERT_TRUE(eventually(idle_parked));
    u32 step_ns = 200'000;
    fake(FAKE_SET_NI_STEP, &step_ns, 4);
    add_work(2000);
    cause(KCAUSE_NI_READY);
    ASSERT_TRUE(eventually([&] { return state().ni_runs > 2; }));
    const u32 first = state().ni_runs;
    u32 inside = 0;
    // Host time only ends a hang: a runner that lingered for as long as
    // frames come would never step here.
    const DWORD give_up = GetTickCount() + 20000;
    while (state().ni_runs < first + 5 && GetTickCount() < give_up) {
        park(1);
        // A frame's kernel call would run here: no step may begin meanwhile.
        const u32 at = state().ni_runs;
        LARGE_INTEGER t0, t;
        QueryPerformanceCounter(&t0);
        do QueryPerformanceCounter(&t);
        while (t.QuadPart - t0.QuadPart < 20'000);
        if (state().ni_runs != at) ++inside;
        park(0);
    }
    EXPECT_GE(state().ni_runs, first + 5);
    EXPECT_EQ(inside, 0u);
    const u32 after = state().ni_runs;
    EXPECT_TRUE(eventually([&] { return state().ni_runs > after + 2; }));
    step_ns = 0;
    fake(FAKE_SET_NI_STEP, &step_ns, 4);
    ASSERT_TRUE(eventually(idle_parked));
}

TEST(HostDriverProfile, RecordsAreCopiedAcrossTheRingsEnd) {
    trace_record recs[4] = {};
    pkd_profile_request req{0, 4, addr_of(recs)};
    EXPECT_FALSE(ioctl(IOCTL_PKD_READ_PROFILE, &req, sizeof req, nullptr, 0));

    u32 sel = 5, answer = 0;
    ASSERT_TRUE(ioctl(IOCTL_PKD_PROFILE_BUFFER, &sel, 4, &answer, 4));
    EXPECT_EQ(answer, 0x8000007Bu);
    trace_buffer_header* h = g_pkd.profile;
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(state().trace_header, addr_of(h));
    const u32 first = addr_of(h) + 16;
    EXPECT_EQ(h->read, first);
    EXPECT_EQ(h->write, first);
    EXPECT_EQ(h->end, addr_of(h) + 32768);
    EXPECT_EQ(h->interval, 5u);

    // Two records as the kernel writes them, the second after the wrap.
    h->read = h->end - 8;
    *ptr_at<trace_record>(h->end - 8) = {0x80010005, 100};
    *ptr_at<trace_record>(first) = {0x00010005, 200};
    h->write = first + 8;
    cause(KCAUSE_PROFILE_DATA);
    pkd_profile_request one{1000, 1, addr_of(recs)};
    ASSERT_TRUE(ioctl(IOCTL_PKD_READ_PROFILE, &one, sizeof one, nullptr, 0));
    ASSERT_EQ(one.capacity, 1u);
    EXPECT_EQ(recs[0].event, 0x80010005u);
    pkd_profile_request rest{0, 4, addr_of(recs)};
    ASSERT_TRUE(ioctl(IOCTL_PKD_READ_PROFILE, &rest, sizeof rest, nullptr, 0));
    ASSERT_EQ(rest.capacity, 1u);
    EXPECT_EQ(recs[0].event, 0x00010005u);
    EXPECT_EQ(recs[0].stamp, 200u);
    EXPECT_EQ(h->read, first + 8);

    sel = 0;
    ASSERT_TRUE(ioctl(IOCTL_PKD_PROFILE_BUFFER, &sel, 4, &answer, 4));
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(state().trace_header, 0u);
}

}  // namespace
