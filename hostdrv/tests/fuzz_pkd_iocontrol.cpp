// A fuzz target of the host driver's PKD_IOControl on PKD1: with the real
// kernel behind it: input byte 0 chooses the control code, byte 1 the out
// size, the rest is the in buffer. The count the driver reports never
// exceeds the out size and nothing is written behind the out buffer. The
// service-request wait is left out (it waits for ever by design), and so
// are the library loads and the flash option (a trusted caller's: they load
// code into the interrupt chain and write the flash); a console or profile
// read never waits, and the buffer addresses their requests carry point
// into the fuzzer's own buffer (the driver trusts its caller's addresses
// within the caller's process, checking only that they can be written).
#include <pkfuncs.h>
#include <windows.h>

#include <cstring>

#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "sim/interrupts.h"
#include "testsupport/board.h"
#include "testsupport/fuzz.h"

namespace {

constexpr u32 CODES[] = {IOCTL_PKD_GET_KERNEL,   IOCTL_PKD_RELEASE_SRQ,  IOCTL_PKD_READ_CONSOLE,
                         IOCTL_PKD_WAKE_CONSOLE, IOCTL_PKD_READ_PROFILE, IOCTL_PKD_PROFILE_BUFFER,
                         IOCTL_PKD_PARK_NI};

HANDLE g_pkd = INVALID_HANDLE_VALUE;

void set_up() {
    if (g_pkd != INVALID_HANDLE_VALUE) return;
    static testsupport::BootedBoard board(testsupport::BootOptions().quiet());
    board.SetUp();
    sim::start_interrupt_delivery();
    if (!RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0)) std::abort();
    g_pkd = CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (g_pkd == INVALID_HANDLE_VALUE) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    set_up();
    if (size < 2 || size > 20000) return 0;
    fuzz_ioctl c(data, size, CODES);
    std::vector<u8>& in = c.in;
    const u32 code = c.code;
    static u8 target[4096];
    if (in.size() >= 12 && code == IOCTL_PKD_READ_CONSOLE) {
        pkd_console_request r;
        std::memcpy(&r, in.data(), sizeof r);
        r.buffer = addr_of(target);
        r.capacity %= sizeof target + 1;
        r.wait = 0;
        std::memcpy(in.data(), &r, sizeof r);
    }
    if (in.size() >= 12 && code == IOCTL_PKD_READ_PROFILE) {
        pkd_profile_request r;
        std::memcpy(&r, in.data(), sizeof r);
        r.buffer = addr_of(target);
        r.capacity %= sizeof target / sizeof(trace_record) + 1;
        r.timeout_ms = 0;
        std::memcpy(in.data(), &r, sizeof r);
    }
    DWORD n = fuzz_ioctl::NO_COUNT;
    DeviceIoControl(g_pkd, code, c.in_data(), DWORD(in.size()), c.out_data(), c.out_size, &n,
                    nullptr);
    c.check(n);
    return 0;
}

std::vector<fuzz_input> fuzz_seeds() {
    std::vector<fuzz_input> s;
    for (u8 i = 0; i < std::size(CODES); ++i) {
        s.push_back({i, 4, 0, 0, 0, 0});
        s.push_back({i, 4, 1, 0, 0, 0});
        s.push_back({i, 16, 0, 0, 0, 0, 64, 0, 0, 0, 0, 0, 0, 0});
    }
    return s;
}
