// A fuzz target of the channel macros on a loaded driver: the test driver
// (the 2015 framework) registered and started for a test module's slot
// through the real kernel, with channels of three kinds open. Input byte 0
// picks the channel macro, byte 1 the channel whose handle goes into the
// frame's object word (bit 7: the long forms' word at 4, else the short
// forms' at 2; a pick past the open channels leaves the frame's own word),
// byte 2 the reply area's capacity; the rest is the frame from its form
// byte on. A frame's words are data, never addresses the board follows:
// every reply stays inside its area, is well formed and echoes the command.
#include <algorithm>
#include <cstring>

#include "fuzz_reply.h"
#include "internal.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "peku/os_call.h"
#include "sim/clock.h"
#include "sim/periph.h"
#include "task_fixture.h"
#include "testsupport/fuzz.h"
#include "testsupport/rack.h"

namespace {

constexpr u16 SLOT = 0x22, TASK = 0x222;
constexpr u8 CHANNEL_MACROS[] = {MAC_CHANNEL_CONTROL, MAC_READ_CHANNEL, MAC_WRITE_CHANNEL,
                                 MAC_READ_CHANNEL_BLOCK, MAC_WRITE_CHANNEL_BLOCK};
// The test driver's kinds: a word, a block on the word memory, a kept long.
constexpr u8 RECORDS[][8] = {{1, 0, 0, 0, 1, 0}, {2, 0, 0, 0, 1, 0}, {5, 0, 0, 0, 0, 0, DT_ULONG}};

u32 os(u32 slot, u32 a = 0, u32 b = 0, u32 c = 0, u32 d = 0, u32 e = 0, u32 f = 0) {
    return os_call_table()[slot](a, b, c, d, e, f) & 0xFFFF;
}

// The board, the kernel and the driver started as the loaders start it.
void load_driver() {
    static std::unique_ptr<sim::Board> board;
    sim::set_clock_mode(sim::clock_mode::test);
    sim::reset_peripherals();
    board = testsupport::board_from_text(testsupport::rack_text({{.slot = 2,
                                                                  .type = 0x0F01,
                                                                  .window_base = 0x0900,
                                                                  .window_size = 32,
                                                                  .eeprom_size = 8192}}));
    FUZZ_CHECK(board);
    ktest::load_kernel();
    kernel_init_record r{ktest::RAM_START, ktest::RAM_END, 0, 0xA00F0000, 0x8000, 0x01400000};
    FUZZ_CHECK(IOControl(0, IOCTL_K_INIT, &r, sizeof r, nullptr, 0, nullptr) == 1);
    g_mdd = mdd_state{};
    u32 init = 0, descriptor = 0, n = 0;
    u16 task = TASK;
    FUZZ_CHECK(mdd_io_control(IOCTL_MDD_GET_INIT, nullptr, 0, &init, 4, &n));
    FUZZ_CHECK(mdd_io_control(IOCTL_MDD_INIT, nullptr, 0, nullptr, 0, &n));
    FUZZ_CHECK(mdd_io_control(IOCTL_MDD_GET_DESCRIPTOR, &task, 2, &descriptor, 4, &n));
    task_registration_record t{init, descriptor, 0xA012, 0, TASK, 0, 0, 0, 0x0600, 0, 0};
    task_registration_reply reply{};
    FUZZ_CHECK(os(OS_INSTALL_TASK, addr_of(&t), addr_of(&reply)) == 0);
    FUZZ_CHECK(os(OS_WRITE_PAR_USHORT, TASK, 28, SLOT) == 0);
    FUZZ_CHECK(os(OS_WRITE_PAR_USHORT, TASK, 30, 1) == 0);
    FUZZ_CHECK(os(OS_CALL_TASK_PROC, TASK, SVC_START) == 0);
}

// The channels of this input, opened anew (an input may close them).
std::vector<u32> open_channels() {
    static std::vector<u32> open;
    for (u32 h : open) {
        u16 length = 0;
        u32 none = 0;
        if (mdd_chan_is_own(h))
            mdd_chan_command(ptr_at<channel_node>(h), CHC_CLOSE, &none, &length);
    }
    open.clear();
    for (const auto& record : RECORDS) {
        u8 in[sizeof record + 4];
        std::memcpy(in, record, sizeof record);
        u16 in_length = sizeof record, out_length = 4;
        u8 out[8] = {};
        if (os(OS_CALL_TASK_FUNC, TASK, SVC_OPEN_CHANNEL, addr_of(&in_length), addr_of(in),
               addr_of(&out_length), addr_of(out)) == 0)
            open.push_back(mdd_get32(out));
    }
    FUZZ_CHECK(open.size() == std::size(RECORDS));
    return open;
}

u32 capacity_of(u8 b) { return b < 0xF0 ? b * 4u : 10252u; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static const bool loaded = (load_driver(), true);
    (void)loaded;
    if (size < 4 || size > 12000) return 0;
    const std::vector<u32> channels = open_channels();
    std::vector<u8> frame(size - 2);
    frame[0] = CHANNEL_MACROS[data[0] % std::size(CHANNEL_MACROS)];
    std::memcpy(frame.data() + 1, data + 3, size - 3);
    const u32 pick = data[1] & 0x7F, at = (data[1] & 0x80) ? 4 : 2;
    if (pick < channels.size() && frame.size() >= at + 4) mdd_put32(&frame[at], channels[pick]);
    const u32 cap = capacity_of(data[2]);
    constexpr u32 GUARD = 16;
    std::vector<u8> out(cap + GUARD, 0xCC);
    const std::vector<u8> sent = frame;
    u32 n = 0xDEAD;
    FUZZ_CHECK(IOControl(0, IOCTL_K_MACRO, frame.data(), static_cast<u32>(frame.size()), out.data(),
                         cap, &n) == 1);
    // Only the long write form's data (from byte 10) is the entry's to work
    // on in place; nothing else of the request changes.
    const bool in_place = sent[0] == MAC_CHANNEL_CONTROL && sent.size() > 1 && sent[1] == 0x2E;
    const size_t kept = in_place ? std::min<size_t>(sent.size(), 10) : sent.size();
    FUZZ_CHECK(std::equal(sent.begin(), sent.begin() + kept, frame.begin()));
    ktest::fuzz_check_reply(out, cap, n, sent[0]);
    return 0;
}

// One frame of each form on each kind: the caption command with words that
// are no addresses of the board's, a query, a setting, the long forms, and
// reads and writes.
std::vector<fuzz_input> fuzz_seeds() {
    using ktest::cat;
    using ktest::le16;
    using ktest::le32;
    const u8 control = 0, read = 1, write = 2, read_block = 3, write_block = 4;
    const u8 short_word = 0x00, long_word = 0x80, cap = 64;
    std::vector<fuzz_input> s;
    for (u8 c = 0; c < std::size(RECORDS); ++c) {
        const u8 sw = short_word | c, lw = long_word | c;
        for (u32 word : {0x10u, 0xFFFFFFF0u, 0xA0000000u})
            s.push_back(
                cat({{control, sw, cap, 0x0A}, le32(0), le16(CHC_WRITE_CAPTION), le32(word)}));
        s.push_back(cat({{control, lw, cap, 0x2E},
                         le16(8 + 6),
                         le32(0),
                         le16(CHC_WRITE_CAPTION),
                         {'t', 'e', 'x', 't', 0x10, 0}}));
        s.push_back(cat({{control, sw, cap, 0x46}, le32(0), le16(0x41)}));
        s.push_back(cat({{control, sw, cap, 0x0A}, le32(0), le16(0x60), le32(5)}));
        s.push_back(cat({{control, lw, cap, 0xE8}, le16(16), le32(0), le16(CHC_READ_CAPTION)}));
        s.push_back(cat({{control, lw, cap, 0xEE}, le16(10 + 4), le32(0), le16(0x85), le32(0)}));
        s.push_back(cat({{read, sw, cap, 0x24}, le32(0)}));
        s.push_back(cat({{write, sw, cap, 0x06}, le32(0), le16(0x1234)}));
        s.push_back(cat({{read_block, lw, cap, 0xE6}, le16(8), le32(0)}));
        s.push_back(cat({{write_block, lw, cap, 0x2E}, le16(6 + 4), le32(0), le32(0x01020304)}));
    }
    // A frame's own object word: no node there.
    s.push_back(cat({{control, 0x7F, cap, 0x0A}, le32(0x10), le16(CHC_WRITE_CAPTION), le32(0x10)}));
    return s;
}
