// The host driver's macro client against the scripted kernel, whose
// IOCTL_K_MACRO answers with the reply the frame carries: the reply rules,
// above all replies shorter than their own head or count word.
#include <pkfuncs.h>
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "pkd.h"
#include "testsupport/board.h"
#include "testsupport/process.h"

namespace {

// Builds macro frames whose tail is the reply the scripted kernel will give, sends each through
// pkd_send_macro and checks the returned code and the data copied out. The table holds the reply
// rules as cases: transport failure, wrong echo, error, short and long forms, and replies cut
// before their stated length. The board boots during static initialisation, so it is up before the
// test loads the kernel library.
const bool booted =
    testsupport::boot_once(testsupport::BootOptions().with_rom(PEKU_SCRIPTED_ROM_DIR));

using bytes = std::vector<u8>;

// A frame for the scripted kernel: the answer claims `claimed` bytes.
bytes scripted(u8 length_code, u32 claimed, bool fail, const bytes& reply) {
    // The claimed size goes in low byte first and keeps 16 bits; the last head byte makes the
    // kernel call itself fail.
    const u8 head[] = {
        0x42, length_code, static_cast<u8>(claimed),     static_cast<u8>(claimed >> 8),
        0,    0,           static_cast<u8>(fail ? 1 : 0)};
    bytes f(std::begin(head), std::end(head));
    f.resize(sizeof head + reply.size());
    std::copy(reply.begin(), reply.end(), f.begin() + sizeof head);
    return f;
}

TEST(MacroClient, RepliesByTheirForms) {
    g_pkd.kernel = testsupport::load_chain_library(u"pekuiisr.dll");
    ASSERT_NE(g_pkd.kernel, nullptr);
    // A reply's second byte picks its form: 0 is followed by a 16-bit error code, 1 by a 16-bit
    // total length, and another value is itself the total length. Totals include the head, so
    // short length 5 leaves 3 data bytes and long length 7 also leaves 3. With length code 0x0E a
    // count word is dropped too: 8 - 4 - 2 = 2.
    struct {
        const char* name;
        bytes frame;
        u32 capacity;
        error_code code;
        bytes data;
    } cases[] = {
        {"the call fails", scripted(0x05, 4, true, {0x42, 0, 0, 0}), 8, ERR_TRANSPORT, {}},
        {"nothing returned", scripted(0x05, 0, false, {}), 8, ERR_COMMAND_FAILED, {}},
        {"another echo", scripted(0x05, 4, false, {0x43, 4, 1, 2}), 8, ERR_COMMAND_FAILED, {}},
        {"error reply", scripted(0x05, 4, false, {0x42, 0, 0x34, 0x12}), 8, 0x1234, {}},
        {"error reply cut", scripted(0x05, 3, false, {0x42, 0, 0x34}), 8, ERR_COMMAND_FAILED, {}},
        {"short reply", scripted(0x05, 5, false, {0x42, 5, 7, 8, 9}), 8, 0, {7, 8, 9}},
        {"short reply, small capacity", scripted(0x05, 5, false, {0x42, 5, 7, 8, 9}), 2, 0, {7, 8}},
        {"short reply cut", scripted(0x05, 4, false, {0x42, 5, 7, 8}), 8, ERR_COMMAND_FAILED, {}},
        {"short reply below its head",
         scripted(0x05, 2, false, {0x42, 1}),
         8,
         ERR_COMMAND_FAILED,
         {}},
        {"long reply", scripted(0x05, 7, false, {0x42, 1, 7, 0, 1, 2, 3}), 8, 0, {1, 2, 3}},
        {"long reply without its length",
         scripted(0x05, 3, false, {0x42, 1, 7}),
         8,
         ERR_COMMAND_FAILED,
         {}},
        {"long length below the head",
         scripted(0x05, 4, false, {0x42, 1, 2, 0}),
         8,
         ERR_COMMAND_FAILED,
         {}},
        {"long reply cut",
         scripted(0x05, 6, false, {0x42, 1, 9, 0, 1, 2}),
         8,
         ERR_COMMAND_FAILED,
         {}},
        {"count word skipped", scripted(0x0E, 8, false, {0x42, 1, 8, 0, 2, 0, 5, 6}), 8, 0, {5, 6}},
        {"count word missing",
         scripted(0x0E, 5, false, {0x42, 1, 5, 0, 2}),
         8,
         ERR_COMMAND_FAILED,
         {}},
    };
    for (const auto& c : cases) {
        u8 data[16] = {};
        u32 copied = 99;
        EXPECT_EQ(pkd_send_macro(c.frame.data(), static_cast<u32>(c.frame.size()), c.capacity,
                                 &copied, data),
                  c.code)
            << c.name;
        // After an error the copied count is ignored and the expected data is empty. A small
        // capacity truncates without an error: 3 data bytes into 2 give {7, 8}.
        EXPECT_EQ(bytes(data, data + (c.code ? 0 : copied)), c.data) << c.name;
    }
}

}  // namespace
