// The host service and the loads of drivers and task libraries on a board
// with the real kernel: host commands reach the host service by
// IOCTL_K_MACRO and MAC_HOST_REPLY, the loads and the flash option of PKD1:
// by their codes.
// Module-key builds of the test driver stand in for the module types'
// drivers: key 0x8015 as mdda15_peku.dll (in \Windows) and mddb15_peku.dll
// (only in the flash folder, copied on first use), key 0x8024 with a start
// that fails as mdda24_peku.dll; driver libraries that fail one check each
// as mdda0e_peku.dll, mdda10_peku.dll and mdda14_peku.dll. A settings
// library double answers the settings sub-codes.
#include <pkfuncs.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "faulty_driver.h"
#include "held_task.h"
#include "peku/host_mailbox.h"
#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "peku/module_bus.h"
#include "peku/flash_header.h"
#include "peku/os_call.h"
#include "sim/device_folder.h"
#include "sim/carrier.h"
#include "sim/board.h"
#include "sim/flash.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"
#include "testsupport/folders.h"
#include "testsupport/ni_task.h"
#include "testsupport/process.h"

namespace {

using bytes = std::vector<u8>;

// The rack: test modules in slots 1 to 13 (layer 0, linear numbering, so the
// slot address is slot * 0x11) and at slot 9 layer 1 (0x9A), each with its
// own 32-byte window; those of slots 3 and 6 can be switched off.
struct rack_module {
    u16 slot, type, variant, revision;
    const char* extra;
    bool switchable = false;
    u16 layer = 0;
};
constexpr rack_module kRack[] = {
    {1, 0x15, 2, 1, ""},
    {2, 0x15, 3, 1, ""},
    {3, 0x15, 7, 1, "", true},
    {4, 0x15, 2, 1, ""},
    {5, 0x15, 5, 1, ""},
    {6, 0, 0, 0, "eeprom = { bytes = [0xFF] }\n", true},
    {7, 0x24, 0, 1, ""},
    {8, 0x0F01, 0, 0, ""},
    {9, 0x15, 3, 1, ""},
    {9, 0x15, 3, 1, "", false, 1},
    {10, 0x15, 3, 1, ""},
    {11, FAULTY_DRIVERS[0].module_id, 0, 1, ""},
    {12, FAULTY_DRIVERS[1].module_id, 0, 1, ""},
    {13, FAULTY_DRIVERS[2].module_id, 0, 1, ""},
};

// A partner bus master at slot 14 (bus address 0xEE) speaks to the kernel
// through the carrier mailbox.
std::string board_text() {
    std::string t =
        "numbering = \"linear\"\n[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\n"
        "[partner]\nslot = 14\nlayer = 0\n";
    for (const rack_module& m : kRack) {
        t += "[[module]]\nmodel = \"test\"\nslot = " + std::to_string(m.slot) +
             "\nlayer = " + std::to_string(m.layer) + "\ntype = " + std::to_string(m.type) +
             "\nvariant = " + std::to_string(m.variant) +
             "\nrevision = " + std::to_string(m.revision) + "\nwindows = [{ kind = \"" +
             (m.switchable ? "switchable" : "fixed") + "\", enabled = true, base = " +
             std::to_string(0x900 + 0x20 * m.slot + 0x200 * m.layer) + ", size = 32 }]\n" + m.extra;
    }
    return t;
}

testsupport::BootedBoard* const g_board = [] {
    auto* b = new testsupport::BootedBoard(
        testsupport::BootOptions().quiet().capture().with_config(board_text()));
    ::testing::AddGlobalTestEnvironment(b);
    return b;
}();

u16 get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
void put16(bytes& b, u16 v) {
    b.push_back(static_cast<u8>(v));
    b.push_back(static_cast<u8>(v >> 8));
}
bytes error_reply(u8 command, u16 code) {
    return {command, 0, static_cast<u8>(code), static_cast<u8>(code >> 8)};
}

class Loading : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testsupport::install_test_driver("mddtmd_module_peku.dll", "\\Windows", "mdda15_peku.dll");
        testsupport::install_test_driver("mddtmd_module_peku.dll", "\\OnboardFlash\\TARNEK\\MDD",
                                         "mddb15_peku.dll");
        testsupport::install_test_driver("mddtmd_nostart_peku.dll", "\\Windows", "mdda24_peku.dll");
        testsupport::install_test_driver("tst_settings.dll", "\\Windows", "TARNEKset.dll");
        for (const faulty_driver& f : FAULTY_DRIVERS)
            testsupport::install_test_driver(f.build, "\\Windows", f.file);
        testsupport::install_test_driver("tst_held_task.dll", "\\Windows", "tst_held_task.dll");
        const testsupport::host_driver d = testsupport::start_host_driver();
        device_ = d.device;
        pkd_ = d.pkd;
        kernel_ = d.kernel;
        ASSERT_NE(kernel_, nullptr);
    }

    // One kernel macro and its whole reply.
    static bytes macro(const bytes& frame) {
        bytes reply(HOST_MAILBOX_REPLY_SIZE + 16);
        DWORD got = 0;
        EXPECT_TRUE(KernelLibIoControl(kernel_, IOCTL_K_MACRO, const_cast<u8*>(frame.data()),
                                       static_cast<DWORD>(frame.size()), reply.data(),
                                       static_cast<DWORD>(reply.size()), &got));
        reply.resize(got);
        return reply;
    }

    // A host command: queued, served by the host-service thread (woken by
    // the kernel's next interrupt), its reply fetched with MAC_HOST_REPLY
    // (the host frame without the fetch's head); send carries each frame.
    static bytes host(const bytes& frame, bytes (*send)(const bytes&) = &macro) {
        EXPECT_EQ(send(frame), error_reply(frame[0], HOST_QUEUED));
        return host_reply(send);
    }
    // The reply of the host command queued last.
    static bytes host_reply(bytes (*send)(const bytes&) = &macro) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            bytes r = send({MAC_HOST_REPLY, 0xD0});
            if (r != error_reply(MAC_HOST_REPLY, HOST_BUSY)) {
                if (r.size() < 4 || r[1] != MLEN_REPLY_LONG) return r;
                return bytes(r.begin() + 4, r.end());
            }
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "no host reply";
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    // One frame from the partner through the carrier mailbox; the whole
    // reply the kernel sends back to it.
    static bytes partner_macro(const bytes& frame) {
        sim::MailboxPartner& p = *g_board->board()->partner();
        p.clear();
        p.send(frame);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!p.reply_complete()) {
            if (std::chrono::steady_clock::now() > give_up) {
                ADD_FAILURE() << "no mailbox reply";
                return {};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return p.reply();
    }

    static bytes load_mdd(u16 bus, u16 slot, u16 key) {
        bytes f = {HOST_LOAD_MDD, 0x06};
        put16(f, bus);
        put16(f, slot);
        put16(f, key);
        return host(f);
    }

    // The kernel's tasks of a program: (count, first task).
    static std::pair<u16, u16> tasks_of(u16 program, u16 occurrence = 0) {
        bytes f = {MAC_TASK_BY_PROG, 0x44};
        put16(f, occurrence);
        put16(f, program);
        bytes r = macro(f);
        if (r.size() < 6 || r[1] == MLEN_REPLY_ERROR) return {0, 0};
        return {get16(&r[2]), get16(&r[4])};
    }
    static u8 par_byte(u16 task, u16 offset) {
        bytes f = {MAC_READ_PAR_UCHAR, 0x14};
        put16(f, task);
        put16(f, offset);
        bytes r = macro(f);
        return r.size() >= 3 ? r[2] : 0xEE;
    }

    static BOOL load_request(u32 code, u16 key_a, u16 key_b, const std::u16string& path,
                             u32* instance) {
        pkd_load_request r{};
        r.key_a = key_a;
        r.key_b = key_b;
        for (std::size_t i = 0; i < path.size() && i < PKD_LOAD_PATH_CHARS - 1; ++i)
            r.path[i] = path[i];
        DWORD got = 0;
        *instance = 0;
        return DeviceIoControl(pkd_, code, &r, sizeof r, instance, 4, &got, nullptr);
    }

    static inline HANDLE device_, pkd_, kernel_;
};

const bytes OK_MDD = {HOST_LOAD_MDD, 0x02};

TEST_F(Loading, TheA15KeyLoadsTheRowOfTheModuleVariantFromTheSearchPath) {
    const std::string fs = sim::device_folder() + "/fs/Windows/mddb15_peku.dll";
    ASSERT_FALSE(std::filesystem::exists(fs));
    // Variant 2: B15, found only in the flash folder and copied to \Windows.
    EXPECT_EQ(load_mdd(1, 0, 0x8015), OK_MDD);
    EXPECT_TRUE(std::filesystem::exists(fs));
    EXPECT_EQ(par_byte(0x211, 0), 16) << "started";
    // Variant 3: A15; variant 7: B15 again.
    EXPECT_EQ(load_mdd(2, 0, 0x8015), OK_MDD);
    EXPECT_EQ(load_mdd(3, 0, 0x8015), OK_MDD);
    EXPECT_EQ(par_byte(0x233, 28), 0x33) << "parameter 28 is the slot address";

    // The two files are two libraries; slots 1 and 3 share B15's.
    u32 b15 = 0, a15 = 0, b15_again = 0;
    EXPECT_TRUE(load_request(IOCTL_PKD_LOAD_SHARED, 0x211, 0x8015, u"", &b15));
    EXPECT_TRUE(load_request(IOCTL_PKD_LOAD_SHARED, 0x222, 0x8015, u"", &a15));
    EXPECT_TRUE(load_request(IOCTL_PKD_LOAD_SHARED, 0x233, 0x8015, u"", &b15_again));
    EXPECT_NE(b15, 0u);
    EXPECT_NE(a15, b15);
    EXPECT_EQ(b15_again, b15);
}

TEST_F(Loading, ASecondSlotSharesTheLoadedDriverAsItsOwnTask) {
    ASSERT_EQ(load_mdd(1, 0, 0x8015), OK_MDD);  // recorded already, or loaded now
    EXPECT_EQ(load_mdd(4, 0, 0x8015), OK_MDD);
    EXPECT_EQ(par_byte(0x244, 0), 16);
    EXPECT_EQ(par_byte(0x244, 28), 0x44);
    u32 first = 0, second = 0;
    EXPECT_TRUE(load_request(IOCTL_PKD_LOAD_SHARED, 0x211, 0x8015, u"", &first));
    EXPECT_TRUE(load_request(IOCTL_PKD_LOAD_SHARED, 0x244, 0x8015, u"", &second));
    EXPECT_EQ(first, second);
}

TEST_F(Loading, RefusalsOfTheSlotLoad) {
    // Register 4 reads 0 and the EEPROM is blank.
    EXPECT_EQ(load_mdd(6, 0, 0x8015), error_reply(HOST_LOAD_MDD, ERR_MODULE_UNKNOWN));
    // The A15 driver's list has no row for variant 5.
    EXPECT_EQ(load_mdd(5, 0, 0x8015), error_reply(HOST_LOAD_MDD, ERR_MDD_VARIANT));
    // The module is an A15, not an A24.
    EXPECT_EQ(load_mdd(2, 0, 0x8024), error_reply(HOST_LOAD_MDD, ERR_MDD_TYPE));
    // A key without a row.
    EXPECT_EQ(load_mdd(2, 0, 0x8025), error_reply(HOST_LOAD_MDD, ERR_PROGRAM_MISSING));
    // The message driver's row needs no module, and its file is in the ROM.
    EXPECT_EQ(load_mdd(2, 0, 0x8FFF), OK_MDD);
}

TEST_F(Loading, ADriverThatDoesNotStartIsRefusedAndStaysLoadedAndRegistered) {
    EXPECT_EQ(load_mdd(7, 0, 0x8024), error_reply(HOST_LOAD_MDD, ERR_MDD_NOT_STARTED));
    EXPECT_EQ(tasks_of(0x8024), (std::pair<u16, u16>{1, 0x277}));
    u32 instance = 0;
    EXPECT_TRUE(load_request(IOCTL_PKD_LOAD_SHARED, 0x277, 0x8024, u"", &instance));
    EXPECT_NE(instance, 0u);
    // Recorded: a second request answers at once, as for any recorded slot.
    EXPECT_EQ(load_mdd(7, 0, 0x8024), OK_MDD);
}

TEST_F(Loading, ARecordedSlotIsAnsweredWithoutALoad) {
    EXPECT_EQ(load_mdd(8, 0, 0xA012), OK_MDD);
    EXPECT_EQ(tasks_of(0xA012), (std::pair<u16, u16>{1, 0x288}));
    testsupport::take_output();
    EXPECT_EQ(load_mdd(8, 0, 0xA012), OK_MDD);
    EXPECT_EQ(tasks_of(0xA012).first, 1);

    // A module's slot, recorded, is not read again: its window switched off
    // since does not refuse it, as it refuses a slot not yet recorded.
    ASSERT_EQ(load_mdd(3, 0, 0x8015), OK_MDD);  // recorded already, or loaded now
    sim::ModuleModel* recorded = g_board->board()->module(3, 0);
    sim::ModuleModel* fresh = g_board->board()->module(6, 0);
    ASSERT_TRUE(recorded && fresh);
    recorded->config_write(MREG_WINDOW, 0, WINDOW_ENABLE);
    fresh->config_write(MREG_WINDOW, 0, WINDOW_ENABLE);
    EXPECT_EQ(load_mdd(3, 0, 0x8015), OK_MDD);
    EXPECT_EQ(load_mdd(6, 0, 0x8015), error_reply(HOST_LOAD_MDD, ERR_BASE_ADDRESS));
    recorded->config_write(MREG_WINDOW, WINDOW_ENABLE, WINDOW_ENABLE);
    fresh->config_write(MREG_WINDOW, WINDOW_ENABLE, WINDOW_ENABLE);
}

// Slots 11 to 13 hold the modules of the faulty drivers' rows.
TEST_F(Loading, DriversThatFailTheLoadersChecksAreRefusedBeforeRegistration) {
    u16 slot = 11;
    for (const faulty_driver& f : FAULTY_DRIVERS) {
        EXPECT_EQ(load_mdd(slot++, 0, f.key), error_reply(HOST_LOAD_MDD, f.answer)) << f.what;
        EXPECT_EQ(tasks_of(f.key).first, 0) << f.what << ": nothing registered";
    }
    // The endless list is read up to its 1024th row and no further.
    u32 endless = 0;
    ASSERT_TRUE(load_request(IOCTL_PKD_LOAD_SHARED, 0x2BB, FAULTY_DRIVERS[0].key, u"", &endless));
    ASSERT_NE(endless, 0u) << "the load stays";
    EXPECT_EQ(testsupport::ask(ptr_at<void>(endless), FAULTY_REVISIONS_ASKED, nullptr, 0), 1024u);
}

TEST_F(Loading, ATakenTaskNumberGoesOnOnlyWhenItRunsTheSlotsDriver) {
    // Slot 9's driver registered and started by another loader, between
    // tasks of the same driver below and above it: the host load finds its
    // number taken by the same program and goes on with it.
    ASSERT_EQ(load_mdd(1, 0, 0x8015), OK_MDD);  // recorded already, or loaded now
    ASSERT_EQ(load_mdd(9, 1, 0x8015), OK_MDD);
    HANDLE a15 = testsupport::load_chain_library(u"\\Windows\\mdda15_peku.dll");
    ASSERT_NE(a15, nullptr);
    testsupport::driver_task t;
    testsupport::describe_task(a15, 0x99, &t);
    testsupport::register_and_start(kernel_, t, 0x8015, 0x99);
    EXPECT_EQ(par_byte(0x299, 30), 1);
    const u16 registered = tasks_of(0x8015).first;
    EXPECT_EQ(load_mdd(9, 0, 0x8015), OK_MDD);
    EXPECT_EQ(tasks_of(0x8015).first, registered) << "no second task";
    EXPECT_EQ(par_byte(0x299, 30), 0) << "the host load's own parameters";
    EXPECT_EQ(par_byte(0x299, 0), 16);

    // Slot 10's number held by another program: the refusal is the answer,
    // and that task is neither written nor started.
    static testsupport::StartCountingTask foreign(0x4343);
    ASSERT_EQ(foreign.install(kernel_, 0x2AA), 0u);
    EXPECT_EQ(load_mdd(10, 0, 0x8015), error_reply(HOST_LOAD_MDD, ERR_TASK_IN_USE));
    EXPECT_EQ(foreign.starts, 0);
    EXPECT_EQ(foreign.par[0], 0);
    EXPECT_EQ(tasks_of(0x4343), (std::pair<u16, u16>{1, 0x2AA}));
}

// ---- Task libraries ----

bytes load_task(const std::string& name, u16 program, u16 task, u16 kind = KOB_NI_TASK) {
    bytes f = {HOST_LOAD_TASK, 0x0F, 0, 0};
    put16(f, program);
    put16(f, 0);  // data size
    put16(f, 0);
    put16(f, 0);  // flags
    put16(f, 0);  // interrupt source
    put16(f, 0);  // level
    put16(f, task);
    put16(f, kind);
    put16(f, 0);  // second field
    f.insert(f.end(), name.begin(), name.end());
    const u16 end = static_cast<u16>(f.size());
    f[2] = static_cast<u8>(end);
    f[3] = static_cast<u8>(end >> 8);
    f.push_back(0);
    f.push_back(0);
    return f;
}
const bytes OK_TASK = {HOST_LOAD_TASK, 0x02};
constexpr u16 KTASK_PROGRAM = 0x0777;

TEST_F(Loading, TaskLibrariesInstallFromTheirRecord) {
    EXPECT_EQ(host(load_task("ktasklib.dll", KTASK_PROGRAM, 300)), OK_TASK);
    EXPECT_EQ(tasks_of(KTASK_PROGRAM), (std::pair<u16, u16>{1, 300}));
    // The number is taken: the kernel's refusal is the answer.
    EXPECT_EQ(host(load_task("ktasklib.dll", KTASK_PROGRAM, 300)),
              error_reply(HOST_LOAD_TASK, ERR_TASK_IN_USE));
    // Without a task number the kernel takes a free one.
    EXPECT_EQ(host(load_task("\\Windows\\ktasklib.dll", KTASK_PROGRAM, 0)), OK_TASK);
    EXPECT_EQ(tasks_of(KTASK_PROGRAM).first, 2);
}

TEST_F(Loading, TaskLibraryRefusals) {
    EXPECT_EQ(host(load_task(std::string(256, 'a'), 0x0778, 301)),
              error_reply(HOST_LOAD_TASK, ERR_PATH_TOO_LONG));
    EXPECT_EQ(host(load_task("ktasklib.dll", 0x0778, 301, 2)),
              error_reply(HOST_LOAD_TASK, ERR_TASK_TYPE));
    EXPECT_EQ(host(load_task("nothere.dll", 0x0778, 301)),
              error_reply(HOST_LOAD_TASK, ERR_FILE_NOT_FOUND));
    // A library that refuses 259: its load is dropped and its entry freed.
    EXPECT_EQ(host(load_task("tst_klib.dll", 0x0779, 302)),
              error_reply(HOST_LOAD_TASK, ERR_TASK_NOT_INSTALLED));
    HANDLE h = testsupport::load_chain_library(u"\\Windows\\tst_klib.dll");
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(FreeIntChainHandler(h));
    DWORD in = 0, out[4];
    EXPECT_FALSE(KernelLibIoControl(h, 7, &in, 4, out, sizeof out, nullptr))
        << "the failed install holds no load of its own";
    u32 instance = 0;
    EXPECT_TRUE(
        load_request(IOCTL_PKD_LOAD_HANDLER, 302, 0x0779, u"\\Windows\\tst_klib.dll", &instance));
    EXPECT_NE(instance, 0u) << "a new load, not the freed entry's";
}

// An NI task that counts its runs.
volatile LONG g_ni_runs;
u32 counting_main(u32, u32, u32, u32) {
    InterlockedIncrement(&g_ni_runs);
    Sleep(1);
    return 0;
}

// Whether the NI task runs twice more within 60 s.
bool ni_runs_grow() {
    const LONG before = g_ni_runs;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (g_ni_runs < before + 2) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        Sleep(1);
    }
    return true;
}

TEST_F(Loading, ATaskInstallParksTheNiRunnerUntilItEnds) {
    static testsupport::NiTask counting(0x4242, counting_main);
    u16 task = 0;
    ASSERT_EQ(counting.install(kernel_, 0, &task), 0u);
    ASSERT_EQ(os_call_table()[OS_WAKEUP_TASK](task, 1, 0, 0, 0, 0) & 0xFFFF, 0u);
    ASSERT_TRUE(ni_runs_grow());

    // The install waits inside the library until released.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, HELD_TASK_RELEASE);
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(macro(load_task("tst_held_task.dll", HELD_TASK_PROGRAM, 320)),
              error_reply(HOST_LOAD_TASK, HOST_QUEUED));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sim::wince::threads_waiting_on(release) == 0 &&
           std::chrono::steady_clock::now() < give_up)
        Sleep(1);
    ASSERT_EQ(sim::wince::threads_waiting_on(release), 1u);
    const LONG held_at = g_ni_runs;
    for (int i = 0; i < 50; ++i) Sleep(1);
    EXPECT_EQ(g_ni_runs, held_at) << "an NI task ran during the install";
    SetEvent(release);
    EXPECT_EQ(host_reply(), OK_TASK);
    EXPECT_EQ(tasks_of(HELD_TASK_PROGRAM), (std::pair<u16, u16>{1, 320}));
    EXPECT_TRUE(ni_runs_grow()) << "the runner resumes";
    EXPECT_EQ(os_call_table()[OS_SLEEP_TASK](task, 0, 0, 0, 0, 0) & 0xFFFF, 0u);
    CloseHandle(release);
}

TEST_F(Loading, AMissingFileIsNotRecordedSoALaterTryLoads) {
    u32 instance = 7;
    EXPECT_TRUE(load_request(IOCTL_PKD_LOAD_HANDLER, 310, 0x0780, u"\\late.dll", &instance));
    EXPECT_EQ(instance, 0u);
    ASSERT_TRUE(CopyFileW(u"\\Windows\\ktasklib.dll", u"\\late.dll", FALSE));
    EXPECT_TRUE(load_request(IOCTL_PKD_LOAD_HANDLER, 310, 0x0780, u"\\late.dll", &instance));
    EXPECT_NE(instance, 0u);
    u32 again = 0;
    EXPECT_TRUE(load_request(IOCTL_PKD_LOAD_HANDLER, 310, 0x0780, u"", &again));
    EXPECT_EQ(again, instance) << "key-a and key-b find the entry";
    // Another program under the same task number does not get this code.
    EXPECT_TRUE(load_request(IOCTL_PKD_LOAD_HANDLER, 310, 0x0781, u"\\nothere.dll", &again));
    EXPECT_EQ(again, 0u);
    EXPECT_FALSE(load_request(IOCTL_PKD_LOAD_HANDLER, 311, 0, u"\\late.dll", &again))
        << "key-b 0 would be a free entry";
}

// ---- Files ----

bytes open_file(u8 mode, const std::string& path) {
    bytes f = {HOST_FILE_OPEN, 0x4F, 0, 0, mode, 0};
    f.insert(f.end(), path.begin(), path.end());
    const u16 end = static_cast<u16>(f.size());
    f[2] = static_cast<u8>(end);
    f[3] = static_cast<u8>(end >> 8);
    f.push_back(0);
    f.push_back(0);
    return f;
}
u32 handle_of(const bytes& reply) {
    return reply.size() == 6 ? reply[2] | (reply[3] << 8) | (reply[4] << 16) | (u32{reply[5]} << 24)
                             : 0;
}
bytes with_handle(u8 command, u8 code, u32 handle) {
    bytes f = {command, code};
    put16(f, static_cast<u16>(handle));
    put16(f, static_cast<u16>(handle >> 16));
    return f;
}
bytes read_file(u32 handle, u16 count) {
    bytes f = {HOST_FILE_READ, 0xFA};
    put16(f, count);
    put16(f, static_cast<u16>(handle));
    put16(f, static_cast<u16>(handle >> 16));
    f.resize(12);  // ten parameter bytes, the last four not read
    return f;
}
bytes write_file(u32 handle, const std::string& data) {
    bytes f = {HOST_FILE_WRITE, 0x0F, 0, 0};
    put16(f, static_cast<u16>(handle));
    put16(f, static_cast<u16>(handle >> 16));
    put16(f, 0);
    put16(f, 0);
    f.insert(f.end(), data.begin(), data.end());
    const u16 end = static_cast<u16>(f.size());
    f[2] = static_cast<u8>(end);
    f[3] = static_cast<u8>(end >> 8);
    f.push_back(0);
    f.push_back(0);
    return f;
}
bytes seek_file(u32 handle, u32 method, u32 distance) {
    bytes f = {HOST_FILE_SEEK, 0x0C};
    put16(f, static_cast<u16>(method));
    put16(f, static_cast<u16>(method >> 16));
    put16(f, static_cast<u16>(handle));
    put16(f, static_cast<u16>(handle >> 16));
    put16(f, static_cast<u16>(distance));
    put16(f, static_cast<u16>(distance >> 16));
    return f;
}

TEST_F(Loading, FilesOpenWriteSeekReadAndClose) {
    const u32 w = handle_of(host(open_file(2, "\\hs.txt")));
    ASSERT_NE(w, 0u);
    EXPECT_EQ(host(write_file(w, "hello")), (bytes{HOST_FILE_WRITE, 0x02}));
    EXPECT_EQ(host(with_handle(HOST_FILE_CLOSE, 0x04, w)), (bytes{HOST_FILE_CLOSE, 0x02}));

    const u32 a = handle_of(host(open_file(4, "\\hs.txt")));
    ASSERT_NE(a, 0u);
    EXPECT_EQ(host(write_file(a, "!")), (bytes{HOST_FILE_WRITE, 0x02})) << "append at the end";
    EXPECT_EQ(host(with_handle(HOST_FILE_CLOSE, 0x04, a)), (bytes{HOST_FILE_CLOSE, 0x02}));

    const u32 r = handle_of(host(open_file(1, "\\hs.txt")));
    ASSERT_NE(r, 0u);
    EXPECT_EQ(host(seek_file(r, FILE_BEGIN, 1)), (bytes{HOST_FILE_SEEK, 0x02}));
    EXPECT_EQ(host(read_file(r, 100)), (bytes{0x72, 0x01, 9, 0, 'e', 'l', 'l', 'o', '!'}));
    EXPECT_EQ(host(read_file(r, 100)), (bytes{0x72, 0x01, 0x04, 0x00})) << "at the end";
    EXPECT_EQ(host(write_file(r, "x")), error_reply(HOST_FILE_WRITE, ERR_WRITE_FILE))
        << "opened for reading";
    EXPECT_EQ(host(with_handle(HOST_FILE_CLOSE, 0x04, r)), (bytes{HOST_FILE_CLOSE, 0x02}));
    EXPECT_EQ(sim::device_folder().empty(), false);
}

TEST_F(Loading, APartnerOnTheCarrierMailboxIsServedAsTheKernelsOwnClients) {
    const u32 w = handle_of(host(open_file(2, "\\partner.txt"), &partner_macro));
    ASSERT_NE(w, 0u);
    EXPECT_EQ(host(write_file(w, "via mailbox"), &partner_macro), (bytes{HOST_FILE_WRITE, 0x02}));
    EXPECT_EQ(host(with_handle(HOST_FILE_CLOSE, 0x04, w), &partner_macro),
              (bytes{HOST_FILE_CLOSE, 0x02}));
    std::ifstream in(sim::device_folder() + "/fs/partner.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "via mailbox");
}

TEST_F(Loading, FileRequestsThatAreRefused) {
    EXPECT_EQ(host(open_file(3, "\\hs.txt")), (bytes{0x70, 0x00, 0xE0, 0x02}));
    EXPECT_EQ(host(open_file(1, "\\absent.txt")), error_reply(HOST_FILE_OPEN, ERR_FILE_NOT_FOUND));
    EXPECT_EQ(host(open_file(4, "\\absent.txt")), error_reply(HOST_FILE_OPEN, ERR_FILE_NOT_FOUND));
    EXPECT_EQ(host(open_file(2, "\\" + std::string(300, 'p'))),
              error_reply(HOST_FILE_OPEN, ERR_FILE_NOT_FOUND))
        << "a path too long to widen is never opened cut";
    // Handles this service never gave out, whatever object they name.
    const u32 stranger = addr_of(pkd_);
    EXPECT_EQ(host(with_handle(HOST_FILE_CLOSE, 0x04, stranger)),
              error_reply(HOST_FILE_CLOSE, ERR_WRITE_FILE));
    EXPECT_EQ(host(read_file(stranger, 4)), error_reply(HOST_FILE_READ, ERR_READ_FILE));
    EXPECT_EQ(host(write_file(stranger, "x")), error_reply(HOST_FILE_WRITE, ERR_WRITE_FILE));
    EXPECT_EQ(host(seek_file(stranger, FILE_BEGIN, 0)),
              error_reply(HOST_FILE_SEEK, ERR_WRITE_FILE));
    // A closed handle is no longer this service's.
    const u32 h = handle_of(host(open_file(1, "\\hs.txt")));
    ASSERT_NE(h, 0u);
    EXPECT_EQ(host(read_file(h, 14313)), error_reply(HOST_FILE_READ, ERR_OUT_PARAM_COUNT));
    EXPECT_EQ(host(with_handle(HOST_FILE_CLOSE, 0x04, h)), (bytes{HOST_FILE_CLOSE, 0x02}));
    EXPECT_EQ(host(with_handle(HOST_FILE_CLOSE, 0x04, h)),
              error_reply(HOST_FILE_CLOSE, ERR_WRITE_FILE));
    // End words outside the request.
    bytes bad = write_file(h, "abc");
    bad[2] = 11;  // before the data
    EXPECT_EQ(host(bad), error_reply(HOST_FILE_WRITE, ERR_IN_PARAM_COUNT));
    bad = {HOST_FILE_OPEN, 0x4F, 5, 0, 1, 0, 0};  // the end before the path
    EXPECT_EQ(host(bad), error_reply(HOST_FILE_OPEN, ERR_IN_PARAM_COUNT));
    // An unknown word.
    EXPECT_EQ(host({HOST_FILE_CLOSE, 0x08, 0, 0, 0, 0, 0, 0, 0, 0}),
              error_reply(HOST_FILE_CLOSE, ERR_NOT_IMPLEMENTED));
}

TEST_F(Loading, AtMostSixtyFourFilesAreOpenAtATime) {
    std::vector<u32> open;
    for (int i = 0; i < 64; ++i) {
        open.push_back(handle_of(host(open_file(1, "\\hs.txt"))));
        ASSERT_NE(open.back(), 0u) << i;
    }
    EXPECT_EQ(host(open_file(1, "\\hs.txt")), error_reply(HOST_FILE_OPEN, ERR_FILE_NOT_FOUND));
    for (u32 h : open) EXPECT_EQ(host(with_handle(HOST_FILE_CLOSE, 0x04, h)), (bytes{0x71, 0x02}));
    EXPECT_NE(handle_of(host(open_file(1, "\\hs.txt"))), 0u);
}

// ---- Settings ----

bytes read_settings(u16 sub, u16 capacity) {
    bytes f = {HOST_SETTINGS, 0xF4};
    put16(f, sub);
    put16(f, capacity);
    return f;
}
bytes write_settings(u16 sub, const bytes& data) {
    bytes f = {HOST_SETTINGS, 0x8F};
    put16(f, static_cast<u16>(data.size() + 6));
    put16(f, sub);
    put16(f, 0);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}
bytes settings_head(u16 sub, u16 n) {
    bytes h = {HOST_SETTINGS, 0x01};
    put16(h, static_cast<u16>(n + 12));
    put16(h, 0);
    put16(h, 0);
    put16(h, sub);
    put16(h, 0);
    return h;
}
bytes written(u16 sub, u32 windows_error = 0) {
    bytes h = {HOST_SETTINGS, 0x08};
    put16(h, sub);
    put16(h, static_cast<u16>(windows_error));
    put16(h, static_cast<u16>(windows_error >> 16));
    return h;
}

TEST_F(Loading, SettingsReadsAndWrites) {
    bytes sub0 = settings_head(0, 8);
    for (u8 b : {0xFF, 0x01, 0, 0, 0, 0, 0, 0}) sub0.push_back(b);
    EXPECT_EQ(host(read_settings(0, 8)), sub0);
    EXPECT_EQ(host(read_settings(0, 3)), error_reply(HOST_SETTINGS, ERR_OUT_PARAM_COUNT));
    EXPECT_EQ(host(read_settings(0, 14305)), error_reply(HOST_SETTINGS, ERR_OUT_PARAM_COUNT));
    EXPECT_EQ(host(read_settings(9, 8)), error_reply(HOST_SETTINGS, ERR_NOT_IMPLEMENTED));
    EXPECT_EQ(host(write_settings(0, {1, 2})), error_reply(HOST_SETTINGS, ERR_NOT_IMPLEMENTED));

    // The host name through the settings library.
    EXPECT_EQ(host(write_settings(3, {'r', 'a', 'c', 'k', 0})), written(3));
    bytes name = settings_head(3, 5);
    for (u8 b : bytes{'r', 'a', 'c', 'k', 0}) name.push_back(b);
    EXPECT_EQ(host(read_settings(3, 40)), name);
    EXPECT_EQ(host(write_settings(3, {'n', 'o', 'z', 'e', 'r', 'o'})),
              error_reply(HOST_SETTINGS, ERR_IN_PARAM_COUNT));

    // The time: set and read back.
    const bytes t = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(host(write_settings(6, t)), written(6));
    bytes time = settings_head(6, 8);
    time.insert(time.end(), t.begin(), t.end());
    EXPECT_EQ(host(read_settings(6, 8)), time);
    EXPECT_EQ(host(write_settings(6, {1, 2, 3})), error_reply(HOST_SETTINGS, ERR_IN_PARAM_COUNT));

    // NTP: the length handed over has no terminator.
    bytes ntp(24, 0);
    ntp[0] = 9;
    for (u8 b : bytes{'t', 'i', 'm', 'e', 0}) ntp.push_back(b);
    EXPECT_EQ(host(write_settings(5, ntp)), written(5));
    bytes ntp_read = host(read_settings(5, 27));  // room for two characters
    ASSERT_EQ(ntp_read.size(), 12u + 24 + 3);
    EXPECT_EQ(ntp_read[12], 9);
    EXPECT_EQ(ntp_read[12 + 20], 4) << "the text's length without its terminator";
    EXPECT_EQ(bytes(ntp_read.begin() + 36, ntp_read.end()), (bytes{'t', 'i', 0}));
    EXPECT_EQ(host(read_settings(5, 24)), error_reply(HOST_SETTINGS, ERR_OUT_PARAM_COUNT));

    // The WLAN keys never leave the board; the flag says they are valid.
    bytes wlan = host(read_settings(2, 400));
    ASSERT_EQ(wlan.size(), 412u);
    EXPECT_EQ(wlan[12 + 18], 1);
    EXPECT_EQ(bytes(wlan.begin() + 12 + 66, wlan.begin() + 12 + 130), bytes(64, 0));
    EXPECT_EQ(host(read_settings(2, 399)), error_reply(HOST_SETTINGS, ERR_OUT_PARAM_COUNT));

    // A failure of the settings library carries its Windows error.
    EXPECT_EQ(host(write_settings(4, bytes(144, 0))), written(4, 87));
    // The image version's three words.
    bytes image = settings_head(7, 12);
    for (u8 b : {2, 1, 0, 0, 6, 5, 0, 0, 4, 3, 0, 0}) image.push_back(b);
    EXPECT_EQ(host(read_settings(7, 12)), image);
}

// ---- The flash option ----

struct flash_answer {
    u16 status;
    u32 version;
    u16 option;
    DWORD returned;
};

TEST_F(Loading, TheFlashOptionByItsCodeAndBySettings) {
    sim::Flash& flash = g_board->board()->flash();
    auto record = [&] { return reinterpret_cast<flash_header*>(flash.contents() + 0x20000); };
    auto get = [&] {
        u32 in = 0;
        u8 out[10] = {};
        flash_answer a{};
        EXPECT_TRUE(
            DeviceIoControl(pkd_, IOCTL_PKD_FLASH_OPTION, &in, 4, out, 10, &a.returned, nullptr));
        a.status = get16(out);
        std::memcpy(&a.version, out + 4, 4);
        a.option = get16(out + 8);
        return a;
    };
    auto set = [&](u16 option, u16* progress) {
        u8 in[6] = {1, 0, 0, 0, static_cast<u8>(option), 0};
        u8 out[6] = {};
        DWORD returned = 0;
        EXPECT_TRUE(
            DeviceIoControl(pkd_, IOCTL_PKD_FLASH_OPTION, in, 6, out, 6, &returned, nullptr));
        *progress = get16(out + 4);
        return get16(out);
    };
    // A record of state 2: option 0; asking for 0 writes nothing.
    flash_header* h = record();
    h->format = 2;
    h->mini_os_version = 0x14201;
    h->flags = 0;
    h->image_version = 0x01470003;
    h->image_size = 0x123456;
    flash_answer a = get();
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.returned, 10u);
    EXPECT_EQ(a.version, 0x14201u);
    EXPECT_EQ(a.option, 0);
    u16 progress = 9;
    EXPECT_EQ(set(0, &progress), 0);
    EXPECT_EQ(record()->format, 2u) << "nothing rewritten";
    // Asking for 1 rewrites it: state 4, slots filled, automatic start on.
    EXPECT_EQ(set(1, &progress), 0);
    EXPECT_EQ(progress, 0);
    h = record();
    EXPECT_EQ(h->format, 4u);
    EXPECT_EQ(h->flags & FLASH_FLAG_AUTOBOOT_OFF, 0u);
    EXPECT_EQ(h->slot_a_version, 0x01470003u);
    EXPECT_EQ(h->slot_a_size, 0x123456u);
    EXPECT_EQ(get().option, 1);
    EXPECT_TRUE(flash.locked(1)) << "block 1 locked again";
    // One and nine failed erase macros, then success (the kernel tries each
    // block erase five times before its macro fails).
    constexpr u32 per_macro = 5;
    flash.inject_erase_errors(per_macro);
    EXPECT_EQ(set(0, &progress), 0);
    EXPECT_EQ(get().option, 0);
    flash.inject_erase_errors(9 * per_macro);
    EXPECT_EQ(set(1, &progress), 0);
    EXPECT_EQ(get().option, 1);
    EXPECT_TRUE(flash.locked(1));
    // Ten failed erases: the erase's error, progress at the erase, unlocked.
    flash.inject_erase_errors(10 * per_macro);
    EXPECT_NE(set(0, &progress), 0);
    EXPECT_EQ(progress, 2);
    EXPECT_FALSE(flash.locked(1));
    flash.inject_erase_errors(0);
    // By the settings sub-code 8: the long reply with the progress.
    bytes reply = {HOST_SETTINGS, 0x01, 12, 0, 8, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(host(write_settings(8, {1, 0})), reply);
    bytes read = settings_head(8, 6);
    for (u8 b : {0x01, 0x42, 0x01, 0x00, 0x01, 0x00}) read.push_back(b);
    EXPECT_EQ(host(read_settings(8, 6)), read);
    // A mini OS without the option: 0x09E0 to a set, option 0 to a read.
    record()->mini_os_version = 0x14200;
    EXPECT_EQ(set(1, &progress), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(get().option, 0);
}

TEST_F(Loading, TheFlashOptionCodeChecksItsBuffers) {
    struct {
        std::vector<u8> in;
        u32 out_size;
        u16 status;
        DWORD returned;
    } cases[] = {
        {{0, 0, 0, 0}, 9, ERR_OUT_PARAM_COUNT, 4},
        {{0, 0}, 10, ERR_OUT_PARAM_COUNT, 4},
        {{1, 0, 0, 0, 1}, 6, ERR_IN_PARAM_COUNT, 4},
        {{1, 0, 0, 0, 1, 0}, 5, ERR_OUT_PARAM_COUNT, 4},
        {{2, 0, 0, 0, 1, 0}, 10, ERR_OUT_PARAM_COUNT, 4},
    };
    for (auto& c : cases) {
        u8 out[10] = {0xEE, 0xEE};
        DWORD returned = 99;
        EXPECT_TRUE(DeviceIoControl(pkd_, IOCTL_PKD_FLASH_OPTION, c.in.data(),
                                    static_cast<DWORD>(c.in.size()), out, c.out_size, &returned,
                                    nullptr));
        EXPECT_EQ(get16(out), c.status);
        EXPECT_EQ(returned, c.returned);
    }
    u8 out[3] = {0xEE, 0xEE, 0xEE};
    DWORD returned = 99;
    u32 in = 0;
    EXPECT_TRUE(DeviceIoControl(pkd_, IOCTL_PKD_FLASH_OPTION, &in, 4, out, 3, &returned, nullptr));
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(out[0], 0xEE) << "nothing written";
}

}  // namespace
