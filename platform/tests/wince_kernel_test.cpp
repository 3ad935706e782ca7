// Threads, synchronisation, thread-local storage, heap, time and the process
// model of the simulated Windows CE.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sim/clock.h"
#include "sim/wince.h"
#include "testsupport/board.h"

namespace {

// Calls the Windows CE functions as a program on the device would, and checks their results, exit
// codes and last errors. The initialiser boots the simulated system during static initialisation,
// so the tests find it running. Many tests start one of the small thread functions, hand it state
// through its pointer argument or a global atomic, and then steer it by its handle. The system is
// shared by the whole program, so a test that changes the clock mode, the output hook or the
// current process puts it back before it ends.
const bool booted = testsupport::boot_once();

// The count is volatile so that the loop loads and stores it on each turn and the test can watch
// it move. Only count_up writes it while the thread runs, so the increment need not be atomic.
struct Counter {
    volatile LONG value = 0;
    LONG limit = 0;
};

DWORD count_up(LPVOID p) {
    auto* c = static_cast<Counter*>(p);
    while (c->value < c->limit) c->value = c->value + 1;
    // A value that is neither 0 nor 1, so the exit code check cannot pass on a default.
    return 17;
}

TEST(WinceThreads, HandleIsIdAndExitCodeIsSeen) {
    Counter c;
    c.limit = 1000;
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, count_up, &c, 0, &id);
    ASSERT_NE(h, nullptr);
    // The handle's numeric value is the thread id itself, not merely something that maps to it.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h), id);
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(h, &code));
    EXPECT_EQ(code, 17u);
    EXPECT_TRUE(CloseHandle(h));
}

TEST(WinceThreads, SuspendedByAnotherThreadResumesWhereItStopped) {
    Counter c;
    // Large enough that the thread is still counting when it is suspended; a finished thread would
    // hold its value still and prove nothing.
    c.limit = 200000000;
    HANDLE h = CreateThread(nullptr, 0, count_up, &c, 0, nullptr);
    while (c.value < 1000) Sleep(0);
    // Both calls return the suspend count from before the call. It goes 0, 1, 2 with the two
    // suspensions, so the resumes answer 2 and then 1, and the thread runs again only when the
    // count is back at 0.
    EXPECT_EQ(SuspendThread(h), 0u);
    LONG stopped = c.value;
    Sleep(50);
    EXPECT_EQ(c.value, stopped) << "the thread ran on while suspended";
    EXPECT_EQ(SuspendThread(h), 1u);
    EXPECT_EQ(ResumeThread(h), 2u);
    Sleep(20);
    EXPECT_EQ(c.value, stopped) << "one resume of two ran the thread";
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
    // The count reaches its limit from where it stopped, so the loop went on with its state
    // intact.
    EXPECT_EQ(c.value, c.limit);
    CloseHandle(h);
}

// Stays 0 until park_self gets past its own suspension, which needs a resume from another thread.
std::atomic<int> g_after_park{0};
DWORD park_self(LPVOID) {
    SuspendThread(GetCurrentThread());
    g_after_park = 1;
    return 0;
}

TEST(WinceThreads, SelfSuspendedThreadResumesOnResumeThread) {
    g_after_park = 0;
    HANDLE h = CreateThread(nullptr, 0, park_self, nullptr, 0, nullptr);
    // Once the thread has suspended itself, a suspension of ours finds the
    // count at 1.
    for (int i = 0; i < 5000; ++i) {
        // A probe that undoes itself: before the thread has parked the count goes 0, 1, 0 and the
        // loop tries again; afterwards it goes 1, 2, 1, which leaves the thread's own suspension
        // in place.
        DWORD prev = SuspendThread(h);
        ResumeThread(h);
        if (prev >= 1) break;
        Sleep(1);
    }
    Sleep(20);
    EXPECT_EQ(g_after_park.load(), 0);
    // A time-out of 0 only polls: the thread has not ended, it is parked.
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(g_after_park.load(), 1);
    CloseHandle(h);
}

TEST(WinceThreads, CreatedSuspendedStartsOnResume) {
    Counter c;
    c.limit = 10;
    HANDLE h = CreateThread(nullptr, 0, count_up, &c, CREATE_SUSPENDED, nullptr);
    Sleep(20);
    EXPECT_EQ(c.value, 0);
    // CREATE_SUSPENDED starts the thread with a suspend count of 1, so a single resume is enough.
    EXPECT_EQ(ResumeThread(h), 1u);
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(c.value, 10);
    CloseHandle(h);
}

DWORD exit_early(LPVOID) {
    // Ends the thread at once with 42; the return below is not reached, so an exit code of 0 would
    // mean that the call came back.
    ExitThread(42);
    return 0;
}

TEST(WinceThreads, ExitThreadAndPriorities) {
    HANDLE h = CreateThread(nullptr, 0, exit_early, nullptr, CREATE_SUSPENDED, nullptr);
    // Still suspended, so the thread cannot end before its priority is set and read. Priorities
    // run from 0 to 255, which makes 256 the first value refused.
    EXPECT_TRUE(CeSetThreadPriority(h, 2));
    EXPECT_EQ(CeGetThreadPriority(h), 2);
    EXPECT_FALSE(CeSetThreadPriority(h, 256));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    ResumeThread(h);
    EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 42u);
    CloseHandle(h);
}

TEST(WinceSync, EventsAutoAndManual) {
    // Auto reset and initially set: the first wait takes the signal, and the second finds none.
    HANDLE a = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_TIMEOUT) << "auto reset";
    HANDLE m = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetEvent(m);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0) << "manual reset stays set";
    ResetEvent(m);
    DWORD t0 = GetTickCount();
    EXPECT_EQ(WaitForSingleObject(m, 30), WAIT_TIMEOUT);
    // Unsigned subtraction stays right when the tick count wraps. One millisecond less than the
    // time-out is accepted, as the two readings are whole ticks.
    EXPECT_GE(GetTickCount() - t0, 29u);
    CloseHandle(a);
    CloseHandle(m);
    // The first close made the handle invalid, so closing it again has to fail and set the error.
    EXPECT_FALSE(CloseHandle(m));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST(WinceSync, SemaphoreHonoursItsMaximum) {
    // Starts at 1 with a maximum of 2. One release brings it to 2; the next would make 3, so it
    // fails and adds nothing, which is why exactly two of the waits below succeed.
    HANDLE s = CreateSemaphoreW(nullptr, 1, 2, nullptr);
    LONG prev = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &prev));
    EXPECT_EQ(prev, 1);
    EXPECT_FALSE(ReleaseSemaphore(s, 1, nullptr));
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 10), WAIT_TIMEOUT);
    CloseHandle(s);
}

TEST(WinceSync, WaitForMultipleAnyAndAll) {
    HANDLE e[2] = {CreateEventW(nullptr, TRUE, FALSE, nullptr),
                   CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 10), WAIT_TIMEOUT);
    SetEvent(e[1]);
    // The result carries the index of the signalled object, here 1. The events are manual reset,
    // so this wait does not clear it.
    EXPECT_EQ(WaitForMultipleObjects(2, e, FALSE, 10), WAIT_OBJECT_0 + 1);
    // Windows CE waits for one object only: wait-all fails, whatever the
    // objects' states.
    SetEvent(e[0]);
    for (DWORD ms : {DWORD(0), DWORD(10), INFINITE}) {
        // Cleared on each turn, so an error left by the turn before cannot satisfy the check.
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(2, e, TRUE, ms), WAIT_FAILED) << ms;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER)) << ms;
    }
    HANDLE bad[1] = {reinterpret_cast<HANDLE>(0x1234)};
    EXPECT_EQ(WaitForMultipleObjects(1, bad, FALSE, 0), WAIT_FAILED);
    CloseHandle(e[0]);
    CloseHandle(e[1]);
}

// Ends while it holds the mutex two deep, so the next owner must be told that it was abandoned and
// must not inherit the depth.
DWORD take_and_end(LPVOID m) {
    WaitForSingleObject(m, INFINITE);
    WaitForSingleObject(m, INFINITE);  // held twice, released never
    return 0;
}

TEST(WinceSync, AMutexWhoseOwnerEndedIsTakenAbandoned) {
    // The event at index 0 is never set, so the wait on both can only be satisfied by the mutex,
    // and its answer must carry index 1.
    HANDLE m[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr),
                   CreateMutexW(nullptr, FALSE, nullptr)};
    for (int round = 0; round < 2; ++round) {
        HANDLE t = CreateThread(nullptr, 0, take_and_end, m[1], 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
        CloseHandle(t);
        // Through either wait; the new owner holds it once.
        if (round == 0)
            EXPECT_EQ(WaitForSingleObject(m[1], 1000), WAIT_ABANDONED);
        else
            EXPECT_EQ(WaitForMultipleObjects(2, m, FALSE, 1000), WAIT_ABANDONED + 1);
        // A second take by the same thread succeeds at once and makes the depth 2. Two releases
        // therefore work and the third fails; holds left over from the ended thread would let it
        // pass.
        EXPECT_EQ(WaitForSingleObject(m[1], 0), WAIT_OBJECT_0) << "owned now, not abandoned";
        EXPECT_TRUE(ReleaseMutex(m[1]));
        EXPECT_TRUE(ReleaseMutex(m[1]));
        EXPECT_FALSE(ReleaseMutex(m[1]));
    }
    for (HANDLE h : m) CloseHandle(h);
}

// Shows how far a thread got: 1 once it has started, and over 100 if its endless wait ever
// returned.
std::atomic<int> g_steps{0};
std::atomic<u32> g_spins{0};
DWORD wait_forever(LPVOID e) {
    g_steps++;
    WaitForSingleObject(e, INFINITE);
    g_steps += 100;  // never reached
    return 0;
}
DWORD spin_forever(LPVOID) {
    g_steps++;
    // The atomic increment gives the loop a visible effect; an endless loop without one is
    // undefined in C++, and the compiler could drop it.
    for (;;) g_spins.fetch_add(1, std::memory_order_relaxed);
}
DWORD sleep_forever(LPVOID) {
    g_steps++;
    for (;;) Sleep(1);
}

TEST(WinceThreads, TerminateThreadEndsAnotherThreadWithItsCode) {
    // Never set, so the threads blocked on it can end only by being terminated.
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Case {
        const char* what;
        LPTHREAD_START_ROUTINE fn;
        DWORD flags;
    };
    for (const Case& c :
         {Case{"blocked in a wait", wait_forever, 0}, Case{"running its own code", spin_forever, 0},
          Case{"sleeping", sleep_forever, 0},
          Case{"created suspended", wait_forever, CREATE_SUSPENDED}}) {
        SCOPED_TRACE(c.what);
        // The counter is shared by all cases and the start loop below waits for it to leave 0, so
        // it must be cleared before the thread exists.
        g_steps = 0;
        HANDLE t = CreateThread(nullptr, 0, c.fn, never, c.flags, nullptr);
        ASSERT_NE(t, nullptr);
        // Not by Sleep: the spinning thread never blocks, so board time
        // would not move for a sleep.
        if (!c.flags)
            while (g_steps == 0) std::this_thread::yield();
        EXPECT_TRUE(TerminateThread(t, 77));
        EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeThread(t, &code));
        EXPECT_EQ(code, 77u);
        // The thread created suspended is ended before it runs a single step, so it leaves 0. The
        // others counted their start and nothing after it.
        EXPECT_EQ(g_steps.load(), c.flags ? 0 : 1);
        CloseHandle(t);
    }
    CloseHandle(never);
}

// Turns the result of the wait into an exit code, 1 for a satisfied wait and 2 for anything else,
// so that the test can read it after the thread has ended.
DWORD wait_pulse(LPVOID e) { return WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0 ? 1 : 2; }

TEST(WinceSync, PulseEventReleasesTheThreadsWaitingAtThatMoment) {
    for (BOOL manual : {TRUE, FALSE}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        HANDLE e = CreateEventW(nullptr, manual, FALSE, nullptr);
        HANDLE t[3];
        for (HANDLE& h : t) h = CreateThread(nullptr, 0, wait_pulse, e, 0, nullptr);
        // A pulse reaches only threads that are already waiting, so all three must be blocked on
        // the event first. The turn limit keeps a lost thread from hanging the test, and the check
        // below reports it.
        for (int i = 0; i < 5000 && sim::wince::threads_waiting_on(e) < 3; ++i) Sleep(1);
        ASSERT_EQ(sim::wince::threads_waiting_on(e), 3u);
        // Suspended right after the pulse: released all the same, whenever
        // they come to run.
        for (HANDLE h : t) SuspendThread(h);
        EXPECT_TRUE(PulseEvent(e));
        EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT) << "left reset";
        for (HANDLE h : t) ResumeThread(h);
        u32 ended = 0;
        // With manual reset all three end. With auto reset one ends and the waits for the others
        // have to run out, hence the short time-out.
        for (HANDLE h : t) ended += WaitForSingleObject(h, manual ? 5000 : 50) == WAIT_OBJECT_0;
        EXPECT_EQ(ended, manual ? 3u : 1u);
        // Each further pulse of an auto-reset event releases one more.
        for (u32 n = ended; n < 3; ++n) EXPECT_TRUE(PulseEvent(e));
        // A thread that has ended stays signalled, so waiting again on one counted above succeeds
        // too. Exit code 1 shows that its wait was satisfied by a pulse.
        for (HANDLE h : t) {
            EXPECT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
            DWORD code = 0;
            GetExitCodeThread(h, &code);
            EXPECT_EQ(code, 1u);
            CloseHandle(h);
        }
        CloseHandle(e);
    }
}

struct SlowSetter {
    HANDLE event;
    int host_ms;  // host time the thread takes before it sets the event
};
DWORD set_after_host_time(LPVOID p) {
    auto* s = static_cast<SlowSetter*>(p);
    // Sleeps on the host's clock and not with Sleep, so to the board this thread still counts as
    // able to run and board time must stand still.
    std::this_thread::sleep_for(std::chrono::milliseconds(s->host_ms));
    SetEvent(s->event);
    return 0;
}

TEST(WinceSync, BoardTimeWaitsWhileABoardThreadCanRun) {
    // However long the host takes to run a board thread (not yet started,
    // or busy), a timed wait for it does not time out: board time moves
    // only once every board thread is blocked.
    sim::set_clock_mode(sim::clock_mode::test);
    for (int host_ms : {0, 50, 200}) {
        // Lives on this stack while the thread uses it, so the thread must have ended before the
        // loop turn does.
        SlowSetter s{CreateEventW(nullptr, FALSE, FALSE, nullptr), host_ms};
        const DWORD t0 = GetTickCount();
        HANDLE t = CreateThread(nullptr, 0, set_after_host_time, &s, 0, nullptr);
        // The time-out is 1 ms of board time while the host may take 200 ms; the unchanged tick
        // count below shows that none of that reached the board clock.
        EXPECT_EQ(WaitForSingleObject(s.event, 1), WAIT_OBJECT_0) << host_ms;
        EXPECT_EQ(GetTickCount(), t0) << host_ms;
        EXPECT_EQ(WaitForSingleObject(t, 1000), WAIT_OBJECT_0);
        CloseHandle(t);
        // With the thread gone, nothing can set it: the wait times out after
        // its own time.
        EXPECT_EQ(WaitForSingleObject(s.event, 30), WAIT_TIMEOUT);
        // Exactly 30 and not merely at least 30: in this mode the board clock moves only by what
        // the wait asks for.
        EXPECT_EQ(GetTickCount() - t0, 30u);
        CloseHandle(s.event);
    }
    // The clock mode is global, so later tests depend on it being put back.
    sim::set_clock_mode(sim::clock_mode::real_time);
}

TEST(WinceSync, CriticalSectionIsRecursiveAndExcludes) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    EnterCriticalSection(&cs);
    // Starts as true, so the false expected below must come from the attempt itself.
    std::atomic<bool> got{true};
    // Needs another thread, because the owner would simply enter a third time.
    std::thread other([&] { got = TryEnterCriticalSection(&cs); });
    other.join();
    EXPECT_FALSE(got.load());
    // Two enters need two leaves; after only one the section would still be owned and the second
    // thread would fail as well.
    LeaveCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    std::thread again([&] {
        got = TryEnterCriticalSection(&cs);
        if (got) LeaveCriticalSection(&cs);
    });
    again.join();
    EXPECT_TRUE(got.load());
    DeleteCriticalSection(&cs);
}

TEST(WinceSync, Interlocked) {
    LONG v = 5;
    EXPECT_EQ(InterlockedIncrement(&v), 6);
    EXPECT_EQ(InterlockedDecrement(&v), 5);
    EXPECT_EQ(InterlockedExchange(&v, 9), 5);
    // The arguments are the new value, then the value compared with. 9 is not 0, so nothing is
    // stored, and the old value comes back either way; the second call compares with 9 and stores
    // 1.
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 0), 9);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
    EXPECT_EQ(v, 1);
}

TEST(WinceProcesses, NamedEventSetInOneProcessWakesAWaiterInAnother) {
    HANDLE e = CreateEventW(nullptr, FALSE, FALSE, u"Test wake event");
    // Creating a named object that already exists succeeds too, but leaves ERROR_ALREADY_EXISTS; 0
    // shows that the name was new.
    EXPECT_EQ(GetLastError(), 0u);
    PROCESS_INFORMATION pi{};
    HANDLE other_case = CreateEventW(nullptr, FALSE, FALSE, u"test wake event");
    EXPECT_EQ(GetLastError(), 0u) << "object names are compared exactly";
    // A writable array, because CreateProcessW takes its command line as a non-const buffer.
    WCHAR line[] = u"signal Test wake event";
    ASSERT_TRUE(CreateProcessW(u"\\Windows\\tst_prog.exe", line, nullptr, nullptr, FALSE, 0,
                               nullptr, nullptr, nullptr, &pi));
    EXPECT_NE(pi.dwProcessId, GetCurrentProcessId());
    EXPECT_EQ(WaitForSingleObject(e, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 5000), WAIT_OBJECT_0);
    // Starts as 1, so the 0 expected below must come from the program.
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    CloseHandle(e);
    CloseHandle(other_case);
}

TEST(WinceProcesses, ExitCodeOutputAndDistinctIds) {
    std::string text;
    std::mutex m;
    // The lock guards the text against output arriving from other threads. The hook refers to
    // locals of this test, so it has to be removed before they go out of scope.
    sim::wince::set_output(0, [&](std::string_view s) {
        std::lock_guard<std::mutex> g(m);
        text += s;
    });
    EXPECT_EQ(sim::wince::run_program(u"tst_prog exit 7", true), 7);
    EXPECT_EQ(sim::wince::run_program(u"tst_prog.exe print hello world", true), 0);
    EXPECT_EQ(sim::wince::run_program(u"\\windows\\TST_PROG.EXE pid", true), 0);
    EXPECT_EQ(sim::wince::run_program(u"tst_prog pid", true), 0);
    std::string err;
    // A program that cannot be started answers -1, and the text carries the system error: 2 is
    // file not found.
    EXPECT_EQ(sim::wince::run_program(u"no_such_program", true, &err), -1);
    EXPECT_EQ(err, "error 2");
    sim::wince::set_output(0, nullptr);
    ASSERT_EQ(text.substr(0, 12), "hello world\n");
    unsigned a = 0, b = 0;
    // The greeting with its line end is 12 characters long, so the two process ids printed
    // afterwards start at offset 12.
    ASSERT_EQ(std::sscanf(text.c_str() + 12, "%u\n%u\n", &a, &b), 2);
    EXPECT_NE(a & 0xFF, b & 0xFF) << "process ids need distinct low bytes";
}

TEST(WinceProcesses, TlsSlotsArePerProcess) {
    u32 p1 = sim::wince::create_process(u"one");
    u32 p2 = sim::wince::create_process(u"two");
    sim::wince::enter_process(p1);
    DWORD a = TlsAlloc();
    // A second slot, so that the other process has an index to try that it never allocated itself.
    DWORD a2 = TlsAlloc();
    EXPECT_TRUE(TlsSetValue(a2, reinterpret_cast<LPVOID>(0x55)));
    EXPECT_EQ(TlsGetValue(a2), reinterpret_cast<LPVOID>(0x55));
    sim::wince::enter_process(p2);
    DWORD b = TlsAlloc();
    EXPECT_EQ(a, b) << "a fresh process starts with all slots free";
    EXPECT_FALSE(TlsSetValue(a2, nullptr)) << "slot not allocated in this process";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    // Back to the process the test started in before the two are ended, so the calling thread is
    // not left inside one that is gone.
    sim::wince::enter_process(0);
    sim::wince::end_process(p1, 0);
    sim::wince::end_process(p2, 0);
}

TEST(WinceMemory, LocalHeap) {
    auto* p = static_cast<u8*>(LocalAlloc(LPTR, 100));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0);
    EXPECT_EQ(LocalSize(p), 100u);
    p[99] = 7;
    // The failed call leaves the old block valid, which is why p can still be used in the next
    // call.
    EXPECT_EQ(LocalReAlloc(p, 200, LMEM_FIXED), nullptr) << "a fixed block does not move";
    p = static_cast<u8*>(LocalReAlloc(p, 200, LMEM_MOVEABLE | LMEM_ZEROINIT));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[99], 7);
    // Byte 150 lies in the part added by the growth, which LMEM_ZEROINIT clears; byte 99 above
    // comes from the old block.
    EXPECT_EQ(p[150], 0);
    EXPECT_EQ(LocalFree(p), nullptr);
    // Makes just one allocation fail: the next one reports no memory, and the one after it works
    // again.
    sim::wince::fail_local_allocs(1);
    EXPECT_EQ(LocalAlloc(LPTR, 8), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    CompactAllHeaps();
    void* q = LocalAlloc(LPTR, 8);
    EXPECT_NE(q, nullptr);
    LocalFree(q);
    // A lower bound, because the record covers the whole program and not only this test.
    EXPECT_GE(sim::wince::recorded().compact_heaps, 1u);
}

TEST(WinceMemory, GuardedReads) {
    int x = 0;
    EXPECT_FALSE(IsBadReadPtr(&x, sizeof x));
    EXPECT_TRUE(IsBadReadPtr(reinterpret_cast<void*>(0xCCCCCCCC), 4));
    EXPECT_TRUE(IsBadReadPtr(nullptr, 1));
    EXPECT_TRUE(IsBadReadPtr(reinterpret_cast<void*>(0xA6C00000), 4))
        << "a device window is no memory";
    EXPECT_FALSE(IsBadWritePtr(&x, sizeof x));
    EXPECT_TRUE(IsBadWritePtr(reinterpret_cast<void*>(0xCCCCCCCC), 4));
}

TEST(WinceTime, SystemTimeAndFileTime) {
    // The fields are year, month, day of week, day, then the time. The day of week is given as 0
    // and comes back as 4, so it is worked out from the date and not carried over.
    SYSTEMTIME st{2024, 2, 0, 29, 23, 59, 58, 999};
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    SYSTEMTIME back{};
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, 2024);
    EXPECT_EQ(back.wMonth, 2);
    EXPECT_EQ(back.wDay, 29);
    EXPECT_EQ(back.wDayOfWeek, 4);  // a Thursday
    EXPECT_EQ(back.wSecond, 58);
    EXPECT_EQ(back.wMilliseconds, 999);
    // In order: a month past 12, a 29 February in a year that is not a leap year, an hour of 24,
    // and a month of 0.
    SYSTEMTIME bad[] = {{2024, 13, 0, 1, 0, 0, 0, 0},
                        {2023, 2, 0, 29, 0, 0, 0, 0},
                        {2024, 1, 0, 1, 24, 0, 0, 0},
                        {2024, 0, 0, 1, 0, 0, 0, 0}};
    for (auto& b : bad) EXPECT_FALSE(SystemTimeToFileTime(&b, &ft)) << b.wMonth << "/" << b.wDay;
    // The low half comes first. Together they make 116444736000000000 units of 100 ns, the span
    // from 1601 to 1970.
    FILETIME epoch{0xD53E8000, 0x019DB1DE};  // 1970-01-01
    ASSERT_TRUE(FileTimeToSystemTime(&epoch, &back));
    EXPECT_EQ(back.wYear, 1970);
    EXPECT_EQ(back.wMonth, 1);
    EXPECT_EQ(back.wDay, 1);
    // Noon keeps the local date equal to the UTC date for any zone less than twelve hours away.
    SYSTEMTIME set{2030, 6, 0, 15, 12, 0, 0, 0}, now{};
    ASSERT_TRUE(SetSystemTime(&set));
    GetLocalTime(&now);
    EXPECT_EQ(now.wYear, 2030);
    EXPECT_EQ(now.wMonth, 6);
    EXPECT_EQ(now.wDay, 15);
}

}  // namespace

// Threads of the board run until it is reset: a process that ends while one of
// them waits must end, not block in the destruction of what the wait uses.
TEST(WinceThreadsDeathTest, ProcessEndsWhileAThreadWaits) {
    // This style starts the test program afresh for the child, where a plain fork would copy a
    // process that already has threads but carry over only the calling one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
            CreateThread(
                nullptr, 0,
                [](LPVOID e) -> DWORD {
                    // Nothing sets the event, so the thread is still inside this wait when the
                    // process exits; the short sleep after its creation gives it time to get
                    // there.
                    return WaitForSingleObject(static_cast<HANDLE>(e), INFINITE);
                },
                ev, 0, nullptr);
            Sleep(20);
            std::exit(5);
        },
        ::testing::ExitedWithCode(5), "");
}
