// A fuzz target of the kernel's IOControl, as KernelLibIoControl reaches it:
// input byte 0 chooses the control code, byte 1 the out size, the rest is
// the in buffer. The count the kernel reports never exceeds the out size,
// nothing is written behind the out buffer, and a refused call writes no
// count. The kernel is initialised once, as the host driver does; the task
// install is left out, as its record carries code addresses that only a
// trusted caller gives, and so are the macros the macro target leaves out.
#include <cstring>

#include "entry.h"
#include "kernel_test.h"
#include "peku/kernel.h"
#include "testsupport/fuzz.h"

namespace {

constexpr u32 CODES[] = {IOCTL_K_NOP,          IOCTL_K_MACRO,       IOCTL_K_INIT,
                         IOCTL_K_IDENTIFY,     IOCTL_K_POLL_STATUS, IOCTL_K_GET_BUS_MODE,
                         IOCTL_K_SET_BUS_MODE, IOCTL_K_READ_DEBUG,  IOCTL_K_ATTACH_TRACE,
                         IOCTL_K_RUN_NI,       IOCTL_K_NI_BUSY,     IOCTL_K_DEBUG_PRINT};

void set_up() {
    static std::unique_ptr<sim::Board> board;
    if (board) return;
    board = testsupport::board_from_text(ktest::cpu_only(0));
    ktest::load_kernel();
    kernel_init_record r{};
    r.ram_start = 0xA0100000;
    r.ram_end = 0xA0200000;
    r.irq_stack_top = 0xA0100000;
    r.stack_size = 0x1000;
    r.image_version = 0x01400000;
    u32 n = 0;
    FUZZ_CHECK(IOControl(0, IOCTL_K_INIT, &r, sizeof r, nullptr, 0, &n));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    set_up();
    if (size < 2 || size > 20000) return 0;
    fuzz_ioctl c(data, size, CODES);
    if (c.code == IOCTL_K_MACRO && !c.in.empty() && ktest::fuzz_skips_macro(c.in[0])) return 0;
    u32 n = fuzz_ioctl::NO_COUNT;
    const BOOL ok =
        IOControl(0, c.code, c.in_data(), u32(c.in.size()), c.out_data(), c.out_size, &n);
    c.check(n);
    if (!ok) FUZZ_CHECK(n == fuzz_ioctl::NO_COUNT || n == 0);
    return 0;
}

std::vector<fuzz_input> fuzz_seeds() {
    std::vector<fuzz_input> s;
    for (u8 i = 0; i < std::size(CODES); ++i) {
        s.push_back({i, 4, 0, 0, 0, 0});
        s.push_back({i, 32});
    }
    s.push_back(ktest::cat({{1, 64}, {0x00, 0x00}}));            // a macro frame
    s.push_back(ktest::cat({{8, 4}, ktest::le32(0xA0100000)}));  // a trace header
    s.push_back(ktest::cat({{11, 0}, {'h', 'i', '\n', 0}}));     // console text
    return s;
}
