// Loaders, stream devices, kernel-mode libraries, mappings and the board
// image hand-over of the simulated Windows CE.

#include <gtest/gtest.h>

#include <pkfuncs.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/ost.h"
#include "peku/wtext.h"
#include "sim/board_image.h"
#include "sim/wince.h"
#include "testsupport/board.h"

namespace {

// Loads small test drivers, libraries and programs into the simulated Windows CE and checks what
// they report about themselves: the process they run in, how often they were attached, opened or
// called, and the globals they see. Where two processes matter, the test makes them with
// create_process and moves its own thread between them with enter_process, going back to process 0
// before it ends them. The later tests cover memory mapped onto devices and RAM, and the interrupt
// and power calls that reach the board. The initialiser boots the system during static
// initialisation.
const bool booted = testsupport::boot_once();

TEST(WinceDevices, StreamDriverRoundTrip) {
    // The prefix and the index form the name TST1:. The last argument is a context value for the
    // driver, which hands it back through control code 1 below.
    HANDLE dev = RegisterDevice(u"TST", 1, u"\\Windows\\tst_stream.dll", 0x1234);
    ASSERT_NE(dev, nullptr) << GetLastError();
    EXPECT_EQ(RegisterDevice(u"TST", 1, u"tst_stream.dll", 1), nullptr) << "the name is taken";
    // Opened in lower case although registered in upper case: device names ignore case.
    HANDLE h =
        CreateFileW(u"tst1:", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(WriteFile(h, "abcdef", 6, &n, nullptr));
    EXPECT_EQ(n, 6u);
    EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
    char buf[16] = {};
    // Six bytes were written and the position is 2, so a request for 16 yields the four that are
    // left. The buffer starts zeroed, which ends the string for the comparison.
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 4u);
    EXPECT_STREQ(buf, "cdef");
    DWORD info[5] = {};
    // The driver answers with five double words, 20 bytes in all, among them its context, its
    // counts of opens and closes, and the process it runs in.
    EXPECT_TRUE(DeviceIoControl(h, 1, nullptr, 0, info, sizeof info, &n, nullptr));
    EXPECT_EQ(n, 20u);
    EXPECT_EQ(info[0], 0x1234u) << "the context given to RegisterDevice";
    EXPECT_EQ(info[1], 1u) << "opens";
    EXPECT_NE(info[4], GetCurrentProcessId()) << "the driver runs as the device manager";
    char rev[4];
    EXPECT_TRUE(DeviceIoControl(h, 2, const_cast<char*>("wxyz"), 4, rev, 4, &n, nullptr));
    // The driver returns the bytes in reverse order without a terminator, so the length has to be
    // given.
    EXPECT_EQ(std::string(rev, 4), "zyxw");
    EXPECT_FALSE(DeviceIoControl(h, 99, nullptr, 0, nullptr, 0, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // Opened while the first handle is still in use. It stays usable after that one is closed, and
    // through it the driver reports two opens and one close.
    HANDLE h2 = CreateFileW(u"TST1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_TRUE(DeviceIoControl(h2, 1, nullptr, 0, info, sizeof info, &n, nullptr));
    EXPECT_EQ(info[1], 2u);
    EXPECT_EQ(info[2], 1u) << "close reached the driver";
    EXPECT_TRUE(CloseHandle(h2));
    EXPECT_TRUE(DeregisterDevice(dev));
    // With the registration gone the name no longer opens, although the driver's file is still
    // there.
    EXPECT_EQ(CreateFileW(u"TST1:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DEV_NOT_EXIST));
}

TEST(WinceDevices, InitAnsweringZeroFailsTheRegistration) {
    // The driver's initialisation refuses this context value, so no handle is returned and, as the
    // open below shows, no name is left behind.
    EXPECT_EQ(RegisterDevice(u"TST", 2, u"tst_stream.dll", 0xDEAD), nullptr);
    EXPECT_EQ(CreateFileW(u"TST2:", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DEV_NOT_EXIST));
}

TEST(WinceDevices, UnregisteredNameFailsWith55) {
    EXPECT_EQ(CreateFileW(u"PKD1:", GENERIC_READ | GENERIC_WRITE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    // The number of ERROR_DEV_NOT_EXIST, written out because callers see it as a plain 55.
    EXPECT_EQ(GetLastError(), 55u);
    EXPECT_EQ(RegisterDevice(u"TST", 3, u"no_such.dll", 0), nullptr);
    // A missing driver file is reported as a missing module, not as a missing device.
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST(WinceKernelLibraries, LoadedOnceAndCalledFromTwoProcesses) {
    u32 procs[2] = {sim::wince::create_process(u"a"), sim::wince::create_process(u"b")};
    HANDLE handles[2];
    DWORD calls[2] = {};
    for (int i = 0; i < 2; ++i) {
        sim::wince::enter_process(procs[i]);
        handles[i] = LoadIntChainHandler(u"\\Windows\\tst_klib.dll", u"ISRHandler", 0);
        ASSERT_NE(handles[i], nullptr);
        DWORD in = 100 + i, out[4] = {}, got = 0;
        // The test library answers code 7 with four double words, 16 bytes: its attach count, its
        // call count, the current process, and the input plus one. The input differs per process,
        // so an answer left from the first call cannot pass for the second.
        ASSERT_TRUE(KernelLibIoControl(handles[i], 7, &in, 4, out, sizeof out, &got));
        EXPECT_EQ(got, 16u);
        EXPECT_EQ(out[0], 1u) << "one attach for the whole board";
        calls[i] = out[1];
        EXPECT_EQ(out[2], procs[i]) << "runs in the caller's thread and process";
        EXPECT_EQ(out[3], in + 1);
    }
    EXPECT_EQ(handles[0], handles[1]);
    // The counter goes on from the first process's call. With an instance per process, both calls
    // would have returned the same number.
    EXPECT_EQ(calls[1], calls[0] + 1) << "one instance counts the calls of both processes";
    // Found by its file and not by the entry name, which does not exist in it. This load, too,
    // gives the handle that is already known.
    EXPECT_EQ(LoadIntChainHandler(u"tst_klib.dll", u"NoSuchEntry", 0), handles[0])
        << "a loaded file is the same instance";
    DWORD in = 0, out[4];
    EXPECT_FALSE(KernelLibIoControl(handles[0], 8, &in, 4, out, sizeof out, nullptr));
    EXPECT_FALSE(
        KernelLibIoControl(reinterpret_cast<HANDLE>(0x77), 7, &in, 4, out, sizeof out, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The file exists and loads as an ordinary library, but without an IOControl export it cannot
    // serve as a kernel library.
    EXPECT_EQ(LoadIntChainHandler(u"\\Windows\\tst_user.dll", u"ISRHandler", 0), nullptr)
        << "no IOControl";
    sim::wince::enter_process(0);
    for (u32 p : procs) sim::wince::end_process(p, 0);
}

TEST(WinceKernelLibraries, AttachAnsweringFalseFailsTheLoad) {
    // A copy under a name of its own is a file not loaded yet, so the load really attaches.
    // Loading tst_klib.dll itself could find the instance left by another test.
    ASSERT_TRUE(CopyFileW(u"\\Windows\\tst_klib.dll", u"\\Windows\\tst_refuse.dll", FALSE));
    // Makes the library's attach answer FALSE. The variable belongs to the whole test process, so
    // it is removed right after the refused load.
    setenv("TST_KLIB_REFUSE", "1", 1);
    EXPECT_EQ(LoadIntChainHandler(u"\\Windows\\tst_refuse.dll", u"ISRHandler", 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DLL_INIT_FAILED));
    unsetenv("TST_KLIB_REFUSE");
    // The same file loads once the refusal is lifted, so the failed attempt kept neither a broken
    // instance nor a claim on the name.
    HANDLE h = LoadIntChainHandler(u"\\Windows\\tst_refuse.dll", u"ISRHandler", 0);
    ASSERT_NE(h, nullptr) << "a refused load leaves nothing behind";
    EXPECT_TRUE(FreeIntChainHandler(h));
    // One load, one free: the library is gone and its handle is no longer accepted.
    EXPECT_FALSE(KernelLibIoControl(h, 7, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    DeleteFileW(u"\\Windows\\tst_refuse.dll");
}

TEST(WinceKernelLibraries, CloseHandleReleasesNothingAndEachFreeDropsOneLoad) {
    ASSERT_TRUE(CopyFileW(u"\\Windows\\tst_klib.dll", u"\\Windows\\tst_kept.dll", FALSE));
    HANDLE first = LoadIntChainHandler(u"\\Windows\\tst_kept.dll", u"ISRHandler", 0);
    ASSERT_NE(first, nullptr);
    HANDLE second = LoadIntChainHandler(u"\\Windows\\tst_kept.dll", u"ISRHandler", 0);
    ASSERT_EQ(second, first);
    DWORD in = 1, out[4] = {};
    // The handle is closed but not counted down. The loads so far are two, the one below makes
    // three, and only the third free unloads the library.
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_TRUE(KernelLibIoControl(first, 7, &in, 4, out, sizeof out, nullptr))
        << "closing the handle leaves the library loaded";
    EXPECT_EQ(LoadIntChainHandler(u"\\Windows\\tst_kept.dll", u"ISRHandler", 0), first)
        << "and the next load of the file returns the same, working handle";
    EXPECT_TRUE(FreeIntChainHandler(first));
    EXPECT_TRUE(FreeIntChainHandler(first));
    // After two frees one load is left, so the library still has to answer.
    EXPECT_TRUE(KernelLibIoControl(first, 7, &in, 4, out, sizeof out, nullptr))
        << "one of three loads left";
    EXPECT_TRUE(FreeIntChainHandler(first));
    EXPECT_FALSE(KernelLibIoControl(first, 7, &in, 4, out, sizeof out, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    DeleteFileW(u"\\Windows\\tst_kept.dll");
}

TEST(WinceKernelLibraries, SharedPagesComeFromRamOutsideTheImageAreas) {
    // The end of the block before, so the check below also requires each block to lie above the
    // earlier one.
    DWORD prev_end = 0;
    for (DWORD pages : {64u, 6u, 8u}) {
        CE_SHARED_PAGES sp{};
        DWORD got = 0;
        // The request is a page count of 4 bytes; the answer is a pair of addresses, 8 bytes,
        // which are equal here.
        ASSERT_TRUE(KernelLibIoControl(reinterpret_cast<HANDLE>(KMOD_CORE),
                                       IOCTL_KLIB_ALLOCSHAREMEM, &pages, 4, &sp, sizeof sp, &got));
        EXPECT_EQ(got, 8u);
        EXPECT_EQ(sp.kernel_address, sp.process_address);
        // The end is exclusive: 64 pages take 0x40000 bytes, and the last byte of the block is at
        // end - 1.
        u32 a = sp.kernel_address, end = a + pages * 4096;
        EXPECT_EQ(a % 4096, 0u);
        EXPECT_TRUE(board::in_ram(a) && board::in_ram(end - 1));
        // The allowed range begins just past the hook page and ends where the shared area starts;
        // a block reaching either would overwrite memory that already has a use.
        EXPECT_GE(a, board::HOOK_AREA + board::HOOK_PAGE_SIZE);
        EXPECT_LE(end, board::SHARED_AREA);
        EXPECT_GE(a, prev_end) << "blocks do not overlap";
        prev_end = end;
        // Fills the whole block, which needs each page to be writable and would damage anything
        // that overlapped it.
        std::memset(ptr_at(a), 0x5A, pages * 4096);
    }
    // Read after the fills, so it also shows that none of them ran into the shared area.
    EXPECT_EQ(board::reg_read32(board::SHARED_AREA + board::SHARED_AREA_POOL_OFFSET_WORD),
              board::SHARED_AREA_POOL_OFFSET);
    // 65536 pages of 4096 bytes are 256 MB, and the allocation has to fail.
    DWORD huge = 0x10000;
    CE_SHARED_PAGES sp;
    EXPECT_FALSE(KernelLibIoControl(reinterpret_cast<HANDLE>(KMOD_CORE), 0, &huge, 4, &sp,
                                    sizeof sp, nullptr));
}

TEST(WinceLibraries, TwoProcessesSeeTheirOwnGlobals) {
    u32 procs[2] = {sim::wince::create_process(u"a"), sim::wince::create_process(u"b")};
    HMODULE mods[2];
    for (int i = 0; i < 2; ++i) {
        sim::wince::enter_process(procs[i]);
        // The module handle belongs to the process the thread is in at that moment, so
        // enter_process has to come first.
        mods[i] = LoadLibraryW(u"tst_user.dll");
        ASSERT_NE(mods[i], nullptr);
        auto set = reinterpret_cast<void (*)(int)>(GetProcAddressW(mods[i], u"tst_set"));
        auto get = reinterpret_cast<int (*)()>(GetProcAddressW(mods[i], u"tst_get"));
        auto pid = reinterpret_cast<DWORD (*)()>(GetProcAddressW(mods[i], u"tst_attach_pid"));
        ASSERT_TRUE(set && get && pid);
        // The first process has stored 10 by the time the second asks; a shared copy of the
        // library would answer that instead of 0.
        EXPECT_EQ(get(), 0) << "process " << i << " sees the other's global";
        set(10 + i);
        EXPECT_EQ(pid(), procs[i]);
        EXPECT_EQ(LoadLibraryW(u"\\WINDOWS\\TST_USER.DLL"), mods[i]) << "loaded once per process";
        // Gives back only the second load, made in the line above. The library stays loaded, and
        // its functions are used again after the loop.
        FreeLibrary(mods[i]);
    }
    // A function from the first process's copy still reads that copy's 10, although the second has
    // stored 11 since and is the current process.
    auto get0 = reinterpret_cast<int (*)()>(GetProcAddressW(mods[0], u"tst_get"));
    EXPECT_EQ(get0(), 10);
    EXPECT_EQ(GetProcAddressW(mods[0], u"no_such_export"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    sim::wince::enter_process(0);
    for (u32 p : procs) sim::wince::end_process(p, 0);
}

TEST(WinceLibraries, ProgramsLinkingOneLibraryKeepTheirOwnGlobals) {
    PROCESS_INFORMATION a{}, b{};
    WCHAR la[] = u"tst_prog global 3", lb[] = u"tst_prog global 4";
    // Without a program name the first word of the command line selects the program. Both are
    // started before either is waited for, so they can overlap.
    ASSERT_TRUE(
        CreateProcessW(nullptr, la, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &a));
    ASSERT_TRUE(
        CreateProcessW(nullptr, lb, nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr, &b));
    for (HANDLE h : {a.hProcess, b.hProcess})
        ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    DWORD ca = 0, cb = 0;
    GetExitCodeProcess(a.hProcess, &ca);
    GetExitCodeProcess(b.hProcess, &cb);
    // Each program returns the library's global as its exit code, so its own number shows that the
    // other did not overwrite it.
    EXPECT_EQ(ca, 3u);
    EXPECT_EQ(cb, 4u);
    for (HANDLE h : {a.hProcess, a.hThread, b.hProcess, b.hThread}) CloseHandle(h);
}

TEST(WinceLibraries, ProgramsWritingAtOnceKeepEachLineWhole) {
    std::mutex m;
    std::string text;
    // The lock protects the string only. Whether a line stays whole depends on how the output is
    // handed over, and that is what the test looks at.
    sim::wince::set_output(0, [&](std::string_view t) {
        std::lock_guard<std::mutex> g(m);
        text += t;
    });
    const std::string lines[2] = {std::string(40, 'a'), std::string(40, 'b')};
    PROCESS_INFORMATION pi[2]{};
    for (int i = 0; i < 2; ++i) {
        // Each program writes 2000 lines of 40 equal letters, so a line cut into by the other
        // would hold both letters or have the wrong length.
        std::u16string cmd = u"tst_prog lines 2000 " + peku::to_wide(lines[i]);
        ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, nullptr, &pi[i]));
    }
    for (const PROCESS_INFORMATION& p : pi) {
        EXPECT_EQ(WaitForSingleObject(p.hProcess, 5000), WAIT_OBJECT_0);
        CloseHandle(p.hProcess);
        CloseHandle(p.hThread);
    }
    sim::wince::set_output(0, nullptr);
    size_t count = 0;
    // Cuts the text at the line ends and counts a line per turn; text left without a line end
    // fails the test.
    for (size_t at = 0; at < text.size(); ++count) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        ASSERT_TRUE(line == lines[0] || line == lines[1]) << line;
        at = end + 1;
    }
    // Two programs with 2000 lines each: no line may be missing or appear twice.
    EXPECT_EQ(count, 4000u);
}

HANDLE g_release;
// Tells the test how many threads have reached their function. Several threads raise it at once,
// hence the interlocked increment.
LONG g_running = 0;
DWORD wait_release(LPVOID) {
    InterlockedIncrement(&g_running);
    WaitForSingleObject(g_release, INFINITE);
    return 0;
}

TEST(WinceLibraries, ThreadNotificationsOnlyForThreadsMadeAfterTheLoad) {
    u32 p = sim::wince::create_process(u"notify");
    sim::wince::enter_process(p);
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_running = 0;
    // Created before the library is loaded; this thread must show up in neither of the two counts.
    HANDLE before = CreateThread(nullptr, 0, wait_release, nullptr, 0, nullptr);
    HMODULE m = LoadLibraryW(u"tst_user.dll");
    ASSERT_NE(m, nullptr);
    auto attaches = reinterpret_cast<LONG (*)()>(GetProcAddressW(m, u"tst_thread_attaches"));
    auto detaches = reinterpret_cast<LONG (*)()>(GetProcAddressW(m, u"tst_thread_detaches"));
    HANDLE after[2];
    for (auto& h : after) h = CreateThread(nullptr, 0, wait_release, nullptr, 0, nullptr);
    // Each thread counts itself on entry to its function, so at 3 they have all started and the
    // attach count is ready to be compared.
    for (int i = 0; i < 5000 && g_running < 3; ++i) Sleep(1);
    EXPECT_EQ(attaches(), 2);
    SetEvent(g_release);
    HANDLE all[3] = {before, after[0], after[1]};
    for (HANDLE h : all) EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    // Checked again once the threads have ended, so that an attach delivered late would be
    // noticed. Three threads ended, but only the two made after the load are counted as detached.
    EXPECT_EQ(attaches(), 2);
    EXPECT_EQ(detaches(), 2);
    for (HANDLE h : all) CloseHandle(h);
    CloseHandle(g_release);
    sim::wince::enter_process(0);
    sim::wince::end_process(p, 0);
}

TEST(WinceMapping, VirtualCopyReachesDevicesAndRam) {
    // The OS timer's match register 1, by its physical address.
    void* va = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(va, nullptr);
    // With PAGE_PHYSICAL the source is the physical address divided by 256, so 0x40A00000 is
    // passed as 0x40A000. Without the flag the source is an ordinary address, as in the RAM case
    // further down.
    ASSERT_TRUE(VirtualCopy(va, reinterpret_cast<void*>(0x40A00000 >> 8), 0x1000,
                            PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL));
    // Register 1 lies 4 bytes into the page. It is written through the mapping and read at its
    // usual address, then the other way round, so both must reach the same register.
    board::reg_write32(static_cast<char*>(va) + 4, 0x12345678);
    EXPECT_EQ(board::reg_read32(board::OSMR1), 0x12345678u);
    board::reg_write32(board::OSMR1, 0x0BADF00D);
    EXPECT_EQ(board::reg_read32(static_cast<char*>(va) + 4), 0x0BADF00Du);
    EXPECT_TRUE(VirtualFree(va, 0, MEM_RELEASE));

    // Kernel views copy as well (no PAGE_PHYSICAL), and RAM is the same memory.
    CE_SHARED_PAGES sp;
    DWORD one = 1;
    ASSERT_TRUE(KernelLibIoControl(reinterpret_cast<HANDLE>(KMOD_CORE), 0, &one, 4, &sp, sizeof sp,
                                   nullptr));
    void* ram = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    // The source is another view of the shared page, CACHED_ALIAS_DELTA below its kernel address.
    // The value written through the new mapping must appear at the kernel address.
    ASSERT_TRUE(VirtualCopy(ram, ptr_at(sp.kernel_address - board::CACHED_ALIAS_DELTA), 0x1000,
                            PAGE_READWRITE));
    *static_cast<volatile u32*>(ram) = 0x600DF00D;
    EXPECT_EQ(*ptr_at<volatile u32>(sp.kernel_address), 0x600DF00Du);
    VirtualFree(ram, 0, MEM_RELEASE);

    // A chosen mapping fails; a range no window holds fails.
    void* va2 = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
    // Arms a single failure for this device: the first copy fails, and the same call made again
    // succeeds.
    sim::wince::fail_mapping(board::OST_BASE);
    EXPECT_FALSE(VirtualCopy(va2, reinterpret_cast<void*>(0x40A00000 >> 8), 0x1000,
                             PAGE_READWRITE | PAGE_PHYSICAL));
    EXPECT_TRUE(VirtualCopy(va2, reinterpret_cast<void*>(0x40A00000 >> 8), 0x1000,
                            PAGE_READWRITE | PAGE_PHYSICAL));
    // No device or RAM window holds this address, so the failure comes from the address itself and
    // not from the armed one, which is used up by now.
    EXPECT_FALSE(VirtualCopy(va2, reinterpret_cast<void*>(0x30000000 >> 8), 0x1000,
                             PAGE_READWRITE | PAGE_PHYSICAL));
    VirtualFree(va2, 0, MEM_RELEASE);
}

TEST(WinceBoardImage, SystemInterruptSignalsItsEventUntilDone) {
    // Auto reset: each successful wait takes the signal, so a later success needs a new delivery.
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(InterruptInitialize(37, e, nullptr, 0));
    // The interrupt number already has an event, so a second registration is refused.
    EXPECT_FALSE(InterruptInitialize(37, e, nullptr, 0));
    sim::raise_sysintr(37);
    EXPECT_EQ(WaitForSingleObject(e, 1000), WAIT_OBJECT_0);
    sim::raise_sysintr(37);  // masked until InterruptDone, then delivered
    EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
    // Lets the interrupt raised in the meantime through: it was held back, not lost.
    InterruptDone(37);
    EXPECT_EQ(WaitForSingleObject(e, 1000), WAIT_OBJECT_0);
    InterruptDone(37);
    sim::raise_sysintr(37);
    EXPECT_EQ(WaitForSingleObject(e, 1000), WAIT_OBJECT_0);
    // From here on nothing may be delivered, so the last wait runs into its time-out.
    InterruptDisable(37);
    sim::raise_sysintr(37);
    EXPECT_EQ(WaitForSingleObject(e, 20), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(WinceBoardImage, KernelIoControlKernelModeAndPower) {
    // The board image answers.
    DWORD two = 2;
    EXPECT_TRUE(KernelIoControl(0x010100F4, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_TRUE(KernelIoControl(0x01013E8C, &two, 4, nullptr, 0, nullptr));
    EXPECT_FALSE(KernelIoControl(0x01013E8C, nullptr, 0, nullptr, 0, nullptr));
    // SetKMode returns the mode from before the call: FALSE at first, then TRUE, which also leaves
    // the thread in the mode it started in.
    EXPECT_FALSE(SetKMode(TRUE));
    EXPECT_TRUE(SetKMode(FALSE));
    // A copy taken before the calls, because the record covers the whole program; the checks below
    // look only at what this test adds.
    auto before = sim::wince::recorded();
    std::vector<sim::power_event> events;
    // The handler refers to a local vector, so it is removed again before the test ends.
    sim::set_power_handler([&](sim::power_event e, const std::string&) { events.push_back(e); });
    FileSystemPowerFunction(FSNOTIFY_POWER_OFF);
    PowerOffSystem();
    FileSystemPowerFunction(FSNOTIFY_POWER_ON);
    sim::set_power_handler(nullptr);
    // Only PowerOffSystem raises a board event; the file system notifications before and after it
    // are recorded but add none.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], sim::power_event::power_off);
    auto r = sim::wince::recorded();
    EXPECT_EQ(r.power_off, before.power_off + 1);
    ASSERT_EQ(r.file_system_power.size(), before.file_system_power.size() + 2);
    // The last two entries keep the order of the calls: 2 for power off, then 1 for power on.
    EXPECT_EQ(r.file_system_power[r.file_system_power.size() - 2], 2u);
    EXPECT_EQ(r.file_system_power.back(), 1u);
}

}  // namespace
