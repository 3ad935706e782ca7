// The host driver and the kernel as the board runs them: PKD1: registered
// from the ROM, the kernel loaded and initialised, its handle handed out,
// console text and profile records reaching their readers.
#include <pkfuncs.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"
#include "testsupport/ni_task.h"
#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/os_call.h"
#include "peku/task.h"
#include "sim/board_image.h"

namespace {

// Initialised with the file's statics, so the board is up before the fixture asks for the host
// driver.
const bool booted = testsupport::boot_once(testsupport::BootOptions().capture());

// Fixture whose three handles are opened once and shared by all its tests. Driver and kernel state
// therefore carries over from one test to the next, and a test that parks the runner or starts
// profiling has to undo it.
class HostDriver : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        const testsupport::host_driver d = testsupport::start_host_driver();
        device_ = d.device;
        pkd_ = d.pkd;
        kernel_ = d.kernel;
        ASSERT_NE(kernel_, nullptr);
    }

    static BOOL ioctl(u32 code, void* in, u32 in_size, void* out, u32 out_size,
                      DWORD* returned = nullptr) {
        DWORD dummy = 0;
        // DeviceIoControl without an overlapped structure needs somewhere to put the byte count,
        // so callers that don't want it get the dummy.
        return DeviceIoControl(pkd_, code, in, in_size, out, out_size, returned ? returned : &dummy,
                               nullptr);
    }

    static void kernel_print(const char* text) {
        // The size passed includes the terminating zero.
        ASSERT_TRUE(KernelLibIoControl(kernel_, IOCTL_K_DEBUG_PRINT, const_cast<char*>(text),
                                       static_cast<DWORD>(std::strlen(text) + 1), nullptr, 0,
                                       nullptr));
        // Raised after the kernel has the text, so that the driver's interrupt side has something
        // to find. The posts and traces below are followed by the same interrupt.
        sim::raise_sysintr(37);
    }

    static std::string read_console(u32 capacity, bool wait) {
        std::string buf(capacity, '\0');
        // The request carries the buffer's address, so buf must not be resized before the call
        // returns. The driver overwrites capacity with the number of characters delivered, which
        // then trims the string.
        pkd_console_request r{addr_of(buf.data()), capacity, wait ? 1u : 0u};
        EXPECT_TRUE(ioctl(IOCTL_PKD_READ_CONSOLE, &r, sizeof r, nullptr, 0));
        buf.resize(r.capacity);
        return buf;
    }

    static inline HANDLE device_, pkd_, kernel_;
    friend struct HostDriverSrqAccess;
};

// The fixture's handles are protected, and the waiting thread's body lives outside the fixture;
// this friend passes it the device handle.
struct HostDriverSrqAccess {
    static HANDLE pkd() { return HostDriver::pkd_; }
};

TEST_F(HostDriver, LoadsAndStartsTheKernelWithTheDefaults) {
    ASSERT_NE(kernel_, nullptr);
    kernel_identity_record id{};
    DWORD returned = 0;
    ASSERT_TRUE(
        KernelLibIoControl(kernel_, IOCTL_K_IDENTIFY, nullptr, 0, &id, sizeof id, &returned));
    EXPECT_EQ(id.init_count, 1u);
    EXPECT_EQ(id.version, K_VERSION_WORD);

    u32 via_ioctl = 0;
    ASSERT_TRUE(ioctl(IOCTL_PKD_GET_KERNEL, nullptr, 0, &via_ioctl, 4, &returned));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(via_ioctl, addr_of(kernel_));

    // Without the PEKU key the defaults are used and nothing is written.
    HKEY key;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARNEK\\PEKU", 0, 0, &key),
              ERROR_SUCCESS);
}

TEST_F(HostDriver, ASecondRegistrationFailsInItsInit) {
    // The driver keeps one global state that is claimed during initialisation, so another index
    // does not give a second, independent instance.
    EXPECT_EQ(RegisterDevice(PKD_PREFIX, 2, PKD_DRIVER_FILE, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
}

TEST_F(HostDriver, ReadingGivesTheHandleOnlyIntoFourBytes) {
    // The fill pattern shows that a refused read leaves the buffer alone, and the 7 in got shows
    // that the count is really reset to 0.
    u8 small[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    DWORD got = 7;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(pkd_, small, 3, &got, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER)) << "the driver's own error";
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(small[0], 0xEE);
    u32 h = 0;
    // The count offered is 16 although h has room for 4. The test relies on the driver writing
    // just the handle, whatever larger size is offered.
    EXPECT_TRUE(ReadFile(pkd_, &h, 16, &got, nullptr));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(h, addr_of(kernel_));
}

TEST_F(HostDriver, RefusesUnknownCodesAndWrongSizes) {
    u32 word[2] = {1, 0};
    EXPECT_FALSE(ioctl(267, nullptr, 0, nullptr, 0));
    // From here on the codes are valid and one size in each call is wrong: 8 bytes in where 4 are
    // expected, 2 out for a 4-byte handle, 2 in for a 4-byte thread id.
    EXPECT_FALSE(ioctl(IOCTL_PKD_PROFILE_BUFFER, word, 8, word, 4));
    EXPECT_FALSE(ioctl(IOCTL_PKD_PARK_NI, word, 8, nullptr, 0));
    EXPECT_FALSE(ioctl(IOCTL_PKD_GET_KERNEL, nullptr, 0, word, 2));
    EXPECT_FALSE(ioctl(IOCTL_PKD_RELEASE_SRQ, word, 2, word, 4));
}

TEST_F(HostDriver, KernelConsoleTextReachesTheReaderWithCrLf) {
    // A bare LF gains a CR while an existing CR LF pair stays as it is, so these 11 characters
    // come out as 12.
    kernel_print("boot a\nb\r\nc");
    std::string text;
    while (text.size() < 11) text += read_console(64, true);
    EXPECT_EQ(text, "boot a\r\nb\r\nc");

    // A buffer that ends between the inserted CR and its LF.
    kernel_print("x\ny");
    EXPECT_EQ(read_console(2, true), "x\r");
    // The ring remembers across reads that a CR was handed out last; otherwise this read would
    // begin with a second CR.
    EXPECT_EQ(read_console(8, false), "\ny");
    EXPECT_EQ(read_console(8, false), "");

    // A blocked reader is woken with nothing.
    EXPECT_TRUE(ioctl(IOCTL_PKD_WAKE_CONSOLE, nullptr, 0, nullptr, 0));
    // The wake was sent before this read began, so it has to be kept until a reader arrives.
    EXPECT_EQ(read_console(8, true), "");
}

// One waiting thread's request and result. The mask has one bit per class: 0x20 is 1 << 5, class
// 5. The value starts as neither 0 nor an expected word, so an untouched result shows up. The
// object sits on the test's stack and must outlive the thread.
struct SrqWait {
    u32 mask;
    srq_value value = 0xFFFFFFFF;
    volatile LONG done = 0;
    static DWORD body(LPVOID p) {
        auto* w = static_cast<SrqWait*>(p);
        DWORD returned = 0;
        DeviceIoControl(HostDriverSrqAccess::pkd(), IOCTL_PKD_WAIT_SRQ, &w->mask, 4, &w->value, 4,
                        &returned, nullptr);
        // Set after the call has filled in value, so a test that sees done can read the result.
        InterlockedExchange(&w->done, 1);
        return 0;
    }
};

TEST_F(HostDriver, AKernelServiceRequestReachesTheWaiterOfItsClass) {
    SrqWait w{0x20};
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, SrqWait::body, &w, 0, &tid);
    os_call_fn post = os_call_table()[OS_POST_SRQ_WORD];
    // Words of another class pass the waiter by; the first word of class 5
    // after its wait began wakes it (until then they reach no client).
    for (int i = 0; i < 5000 && !w.done; ++i) {
        // The low 16 bits of the return hold the status. Posting class 3 first in each round would
        // expose a wrong match, since the waiter would then end with 0x1111.
        EXPECT_EQ(post(3, 0x1111, 0, 0, 0, 0) & 0xFFFF, 0u);
        sim::raise_sysintr(37);
        EXPECT_EQ(post(5, 0x1234, 0, 0, 0, 0) & 0xFFFF, 0u);
        sim::raise_sysintr(37);
        Sleep(1);
    }
    ASSERT_TRUE(w.done);
    EXPECT_EQ(w.value, make_srq_value(5, 0x1234));
    WaitForSingleObject(t, 1000);
    CloseHandle(t);

    // A released waiter returns 0 (class 4 only: words left in the kernel's
    // channels 3 and 5 do not reach it).
    SrqWait r{0x10};
    t = CreateThread(nullptr, 0, SrqWait::body, &r, 0, &tid);
    // Out starts at 1 so that the 0 checked below must have been written by the driver.
    u32 id = tid, out = 1;
    for (int i = 0; i < 5000 && !r.done; ++i) {  // until its wait has begun
        // Releasing a thread that is not waiting yet also succeeds with 0, which is why the call
        // can simply be repeated until the wait ends.
        EXPECT_TRUE(ioctl(IOCTL_PKD_RELEASE_SRQ, &id, 4, &out, 4));
        EXPECT_EQ(out, 0u);
        Sleep(1);
    }
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.value, 0u);
    WaitForSingleObject(t, 1000);
    CloseHandle(t);
}

// The NI task's main function: counts its steps.
volatile LONG g_ni_calls;
u32 ni_main(u32, u32, u32, u32) {
    InterlockedIncrement(&g_ni_calls);
    Sleep(1);
    return 0;
}

TEST_F(HostDriver, AnNiTaskRunsInTheRunnerWhenWokenAndStopsWhenParked) {
    // Static because the test puts the task to sleep but never removes it, so the object has to
    // outlive the test body.
    static testsupport::NiTask t(0x4242, ni_main);
    u16 task = 0;
    ASSERT_EQ(t.install(kernel_, 0, &task), 0u);

    os_call_fn os_wakeup = os_call_table()[OS_WAKEUP_TASK];
    ASSERT_EQ(os_wakeup(task, 1, 0, 0, 0, 0) & 0xFFFF, 0u);
    // Takes a fresh baseline on each use and asks for at least three further steps, so one step
    // already under way cannot pass for a running task. The bounded loop turns a stalled runner
    // into a failure instead of a hang.
    auto calls_grow = [] {
        const LONG before = g_ni_calls;
        for (int i = 0; i < 5000; ++i) {
            sim::raise_sysintr(37);
            if (g_ni_calls > before + 2) return true;
            Sleep(1);
        }
        return false;
    };
    EXPECT_TRUE(calls_grow());

    // Parked: the task stops, however often the kernel announces NI work.
    u32 on = 1;
    ASSERT_TRUE(ioctl(IOCTL_PKD_PARK_NI, &on, 4, nullptr, 0));
    // Read straight after the call, so parking must have taken full effect by the time the ioctl
    // returns; a single late step would break the equality below.
    const LONG parked_at = g_ni_calls;
    for (int i = 0; i < 20; ++i) {
        sim::raise_sysintr(37);
        Sleep(1);
    }
    EXPECT_EQ(g_ni_calls, parked_at);
    on = 0;
    ASSERT_TRUE(ioctl(IOCTL_PKD_PARK_NI, &on, 4, nullptr, 0));
    // Running again after the release shows that parking caused the standstill, not a task that
    // had died.
    EXPECT_TRUE(calls_grow());

    // Asleep, the task no longer runs and the runner goes idle.
    ASSERT_EQ(os_call_table()[OS_SLEEP_TASK](task, 0, 0, 0, 0, 0) & 0xFFFF, 0u);
    // Gives a step already in progress time to finish before the count is taken.
    Sleep(20);
    const LONG idle_at = g_ni_calls;
    Sleep(20);
    EXPECT_EQ(g_ni_calls, idle_at);
}

TEST_F(HostDriver, ProfileRecordsAreRead) {
    pkd_profile_request req{0, 4, 0};
    trace_record recs[8] = {};
    req.buffer = addr_of(recs);
    // Holds only while no earlier test in this process has left a profile ring running.
    EXPECT_FALSE(ioctl(IOCTL_PKD_READ_PROFILE, &req, sizeof req, nullptr, 0));  // no ring yet

    u32 selection = 1, answer = 0;
    DWORD returned = 0;
    ASSERT_TRUE(ioctl(IOCTL_PKD_PROFILE_BUFFER, &selection, 4, &answer, 4, &returned));
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(answer & PKD_PROFILE_STARTED, PKD_PROFILE_STARTED);

    os_call_fn trace = os_call_table()[OS_TRACE_EVENT];
    for (u32 e : {0x00050001u, 0x00050002u, 0x00050003u}) trace(e, 0, 0, 0, 0, 0);
    sim::raise_sysintr(37);

    // Waits up to 1000 ms with room for 8 records. Capacity comes back as the number read, here
    // the three events traced above, oldest first.
    pkd_profile_request r{1000, 8, addr_of(recs)};
    ASSERT_TRUE(ioctl(IOCTL_PKD_READ_PROFILE, &r, sizeof r, nullptr, 0));
    ASSERT_EQ(r.capacity, 3u);
    EXPECT_EQ(recs[0].event, 0x00050001u);
    EXPECT_EQ(recs[2].event, 0x00050003u);

    // Nothing left: a short time-out answers no records.
    pkd_profile_request again{10, 8, addr_of(recs)};
    ASSERT_TRUE(ioctl(IOCTL_PKD_READ_PROFILE, &again, sizeof again, nullptr, 0));
    EXPECT_EQ(again.capacity, 0u);

    // Selection 0 ends profiling, and the answer then has no started flag, so later tests find no
    // ring running.
    selection = 0;
    ASSERT_TRUE(ioctl(IOCTL_PKD_PROFILE_BUFFER, &selection, 4, &answer, 4));
    EXPECT_EQ(answer, 0u);
}

}  // namespace
