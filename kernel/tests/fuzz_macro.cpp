// A fuzz target of the macro interpreter through IOCTL_K_MACRO: input byte 0
// chooses the reply area's capacity, the rest is the frame. Every reply
// stays inside its area, is well formed (a length code that agrees with its
// length) and echoes the command.
#include <cstring>

#include "entry.h"
#include "fuzz_reply.h"
#include "kernel_test.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "testsupport/fuzz.h"

namespace {

u32 capacity_of(u8 b) { return b < 0xF0 ? b * 4u : 10252u + (b & 0x0F) * 3000u; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static std::unique_ptr<sim::Board> board;
    if (!board) board = testsupport::board_from_text(ktest::cpu_only(0));
    if (size < 1 || size > 70000) return 0;
    const u32 cap = capacity_of(data[0]);
    const u8* frame = data + 1;
    const u32 length = static_cast<u32>(size - 1);
    if (length && ktest::fuzz_skips_macro(frame[0])) return 0;
    ktest::load_kernel();
    constexpr u32 GUARD = 16;
    std::vector<u8> out(cap + GUARD, 0xCC);
    std::vector<u8> in(frame, frame + length);  // the kernel may not write the request
    u32 n = 0xDEAD;
    FUZZ_CHECK(IOControl(0, IOCTL_K_MACRO, length ? in.data() : nullptr, length, out.data(), cap,
                         &n) == 1);
    if (length) FUZZ_CHECK(std::memcmp(in.data(), frame, length) == 0);
    ktest::fuzz_check_reply(out, cap, n, length ? frame[0] : 0);
    return 0;
}

// Frames of the macro tests: the synchronisation and type check, memory and
// module reads, the buffers, the tasks' words and the long forms.
std::vector<fuzz_input> fuzz_seeds() {
    using ktest::cat;
    using ktest::le16;
    using ktest::le32;
    std::vector<fuzz_input> s = {
        {16, MAC_SYNC, 0x00},
        {16, MAC_TYPE_CHECK, 0x20},
        cat({{64}, {MAC_READ_MEMORY, 0x06}, le32(0xA0000000), le16(16)}),
        cat({{64}, {MAC_WRITE_MEMORY, 0xDD}, le16(10), le32(0xA0100000), le32(0x11223344)}),
        cat({{64}, {MAC_READ_MODULE_REG, 0x02}, {0x00, 0x04}}),
        cat({{64}, {MAC_RAM, 0x00}}),
        cat({{64}, {MAC_CREATE_BUFFER, 0x06}, le16(1), le32(256)}),
        cat({{64}, {MAC_BUFFER_STATUS, 0x02}, le16(1)}),
        cat({{64}, {MAC_WRITE_BUFFER_DWORD, 0x0A}, le16(1), le32(4), le32(7)}),
        cat({{64}, {MAC_GET_BUFFER, 0x06}, le16(1), le32(0)}),
        cat({{64}, {MAC_TASK_INFO, 0x02}, le16(1)}),
        cat({{64}, {MAC_INSTALLED_TASKS, 0x00}}),
        cat({{64}, {MAC_GET_TIME, 0x00}}),
        cat({{64}, {MAC_LED_STATUS, 0x00}}),
        cat({{64}, {MAC_CALL_FUNC, 0xEE}, le16(10), le16(8), le16(1), le16(2), le16(0xA55A)}),
        cat({{64}, {MAC_READ_PAR_BLOCK, 0x06}, le16(1), le16(0), le16(8)}),
        cat({{64}, {MAC_I2C_TRANSFER, 0x0D}, le16(8), le32(0x50), le16(2)}),
        cat({{2}, {MAC_SYNC, 0x00}}),
        cat({{0xF1}, {MAC_READ_MEMORY, 0x06}, le32(0xA0000000), le16(12000)}),
    };
    return s;
}
