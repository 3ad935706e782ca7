// Loading drivers and task libraries through the host driver on a board with
// the real kernel: HOST_LOAD_MDD and HOST_LOAD_TASK reach the host service
// by IOCTL_K_MACRO and MAC_HOST_REPLY, the loads of PKD1: by their codes.
// Module-key builds of the test driver stand in for the module types'
// drivers: key 0x8015 as mdda15_peku.dll (in \Windows) and mddb15_peku.dll
// (only in the flash folder, copied on first use), key 0x8024 with a start
// that fails as mdda24_peku.dll.
#include <pkfuncs.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "peku/host_mailbox.h"
#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "sim/board_image.h"
#include "sim/device_folder.h"
#include "testsupport/board.h"
#include "testsupport/folders.h"

namespace {

using bytes = std::vector<u8>;

// Slots (layer 0) of the rack, linear numbering: address = slot * 0x11.
constexpr const char* kBoard = R"(numbering = "linear"
[cpu]
slot = 0
layer = 0
type = 0x0600
[[module]]
slot = 1
model = "test"
type = 0x15
variant = 2
revision = 1
windows = [{ kind = "fixed", base = 0x0900, size = 32 }]
[[module]]
slot = 2
model = "test"
type = 0x15
variant = 3
revision = 1
windows = [{ kind = "fixed", base = 0x0920, size = 32 }]
[[module]]
slot = 3
model = "test"
type = 0x15
variant = 7
revision = 1
windows = [{ kind = "fixed", base = 0x0940, size = 32 }]
[[module]]
slot = 4
model = "test"
type = 0x15
variant = 2
revision = 1
windows = [{ kind = "fixed", base = 0x0960, size = 32 }]
[[module]]
slot = 5
model = "test"
type = 0x15
variant = 5
revision = 1
windows = [{ kind = "fixed", base = 0x0980, size = 32 }]
[[module]]
slot = 6
model = "test"
type = 0
windows = [{ kind = "fixed", base = 0x09A0, size = 32 }]
eeprom = { bytes = [0xFF] }
[[module]]
slot = 7
model = "test"
type = 0x24
revision = 1
windows = [{ kind = "fixed", base = 0x09C0, size = 32 }]
[[module]]
slot = 8
model = "test"
type = 0x0F01
windows = [{ kind = "fixed", base = 0x09E0, size = 32 }]
)";

testsupport::BootedBoard* const g_board = [] {
    auto* b = new testsupport::BootedBoard(
        testsupport::BootOptions().quiet().capture().with_config(kBoard));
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
        testsupport::install_test_driver("mddtmd_nostart_peku.dll", "\\Windows",
                                         "mdda24_peku.dll");
        device_ = RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0);
        ASSERT_NE(device_, nullptr) << GetLastError();
        pkd_ = CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(pkd_, INVALID_HANDLE_VALUE);
        u32 h = 0;
        DWORD got = 0;
        ASSERT_TRUE(ReadFile(pkd_, &h, 4, &got, nullptr));
        kernel_ = ptr_at<void>(h);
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

    // A host command: queued, served by the host-service thread, its reply
    // fetched with MAC_HOST_REPLY (the host frame without the fetch's head).
    static bytes host(const bytes& frame) {
        EXPECT_EQ(macro(frame), error_reply(frame[0], HOST_QUEUED));
        // The board's interrupt that tells the host driver to look.
        sim::raise_sysintr(37);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (;;) {
            bytes r = macro({MAC_HOST_REPLY, 0xD0});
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
    // A key without a row; a row whose file is nowhere.
    EXPECT_EQ(load_mdd(2, 0, 0x8025), error_reply(HOST_LOAD_MDD, ERR_PROGRAM_MISSING));
    EXPECT_EQ(load_mdd(2, 0, 0x8FFF), error_reply(HOST_LOAD_MDD, ERR_PROGRAM_MISSING));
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
}

}  // namespace
