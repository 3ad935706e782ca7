// The channel-object macros against nodes built in kernel RAM with the
// tests' own handlers.
#include <gtest/gtest.h>

#include <cstring>

#include "macro.h"
#include "peku/mdd.h"
#include "task_fixture.h"

namespace {

using ktest::bytes;
using ktest::run_macro;

// What the last handler call saw.
struct seen {
    channel_node* node;
    u32 command;
    u32 value;
    u16 type_in;
    bytes data;
} g_seen;

u32 on_write(channel_node* n, u32 v) {
    g_seen.node = n;
    g_seen.value = v;
    return v == 0xDEAD ? 0x98E0 : 0;
}
u32 on_read(channel_node* n, void* out) {
    g_seen.node = n;
    const u8 v[4] = {0x11, 0x22, 0x33, 0x44};
    std::memcpy(out, v, 4);
    return 0;
}
// Takes at most 3 bytes; reads give 5 bytes 0xA0, 0xA1, ...
u32 on_write_block(channel_node* n, u16* count, void* data) {
    g_seen.node = n;
    g_seen.data.assign(static_cast<u8*>(data), static_cast<u8*>(data) + *count);
    if (*count > 3) *count = 3;
    return 0;
}
u32 on_read_block(channel_node* n, u16* count, void* data) {
    g_seen.node = n;
    g_seen.type_in = *count;
    if (*count > 5) *count = 5;
    for (u16 i = 0; i < *count; ++i) static_cast<u8*>(data)[i] = static_cast<u8>(0xA0 + i);
    return 0;
}
// The command entry: records the call; command 0x99 fails; command 0x81
// answers the bytes 0xC0, 0xC1, ... in the type word's count less one; other
// commands leave the data as they found it, so in-place forms copy it back.
u32 on_command(channel_node* n, u32 command, void* data, u16* type) {
    g_seen.node = n;
    g_seen.command = command;
    g_seen.type_in = *type;
    const u32 size = *type <= 4 ? *type : 0;
    g_seen.data.assign(static_cast<u8*>(data), static_cast<u8*>(data) + size);
    if (command == 0x99) return 0x97E0;
    if (command == 0x81) {
        if (*type) *type = static_cast<u16>(*type - 1);
        for (u16 i = 0; i < *type; ++i) static_cast<u8*>(data)[i] = static_cast<u8>(0xC0 + i);
    }
    if (command == 0x42 && *type >= 1 && *type <= 4) std::memcpy(data, "\x5A\x6B\x7C\x8D", *type);
    // A word whatever the type word says, as an older dispatcher answers a
    // query.
    if (command == 0x43) std::memcpy(data, "\x01\x02\x03\x04", 4);
    return 0;
}

template <typename F>
u32 word(F f) {
    return addr_of(reinterpret_cast<void*>(f));
}

struct Channel : ktest::KernelFixture {
    u32 start = 0, end = 0;
    channel_node* node = nullptr;  // a node at the start of kernel RAM, scalar handlers
    channel_node* blocks = nullptr;

    void SetUp() override {
        KernelFixture::SetUp();
        start = spb_get32(SPB_RAM_START);
        end = spb_get32(SPB_RAM_END);
        node = make(start, word(on_write), word(on_read));
        blocks = make(start + 0x100, word(on_write_block), word(on_read_block));
        blocks->data_type = DT_BLOCK;
        g_seen = {};
    }
    static channel_node* make(u32 at, u32 writer, u32 reader) {
        auto* n = ptr_at<channel_node>(at);
        std::memset(n, 0, sizeof *n);
        n->tag = CHANNEL_NODE_TAG;
        n->data_type = DT_ULONG;
        n->command_entry = word(on_command);
        n->registered_write = writer;
        n->registered_read = reader;
        return n;
    }
    // A frame of a head, the node's address at off, and the other bytes.
    static bytes frame(u8 code, u8 lc, bytes before, u32 object, bytes after = {}) {
        bytes f = {code, lc};
        f.insert(f.end(), before.begin(), before.end());
        for (int i = 0; i < 4; ++i) f.push_back(static_cast<u8>(object >> (8 * i)));
        f.insert(f.end(), after.begin(), after.end());
        return f;
    }
};

}  // namespace

TEST_F(Channel, ReadAndWriteFormsCallTheRegisteredHandlers) {
    const u32 a = addr_of(node);
    struct row {
        bytes frame;
        bytes reply;
        u32 value;  // what the write handler got
    };
    const row rows[] = {
        {frame(0x79, 0x14, {}, a), {0x79, 3, 0x11}, 0},
        {frame(0x79, 0x24, {}, a), {0x79, 4, 0x11, 0x22}, 0},
        {frame(0x79, 0x44, {}, a), {0x79, 6, 0x11, 0x22, 0x33, 0x44}, 0},
        {frame(0x7A, 0x04, {}, a), {0x7A, 2}, 0},
        {frame(0x7A, 0x05, {}, a, {0xF5}), {0x7A, 2}, 0xF5},
        {frame(0x7A, 0x06, {}, a, {0x34, 0x12}), {0x7A, 2}, 0x1234},
        {frame(0x7A, 0x08, {}, a, {0x78, 0x56, 0x34, 0x12}), {0x7A, 2}, 0x12345678},
        // A handler's status is the error reply.
        {frame(0x7A, 0x06, {}, a, {0xAD, 0xDE}), {0x7A, 0, 0xE0, 0x98}, 0xDEAD},
        // Forms the command does not have.
        {frame(0x79, 0x04, {}, a), {0x79, 0, 0xE0, 0x09}, 0},
        {frame(0x7A, 0x07, {}, a, {1}), {0x7A, 0, 0xE0, 0x09}, 0},
    };
    for (const row& r : rows) {
        g_seen = {};
        g_seen.value = 0xFFFFFFFF;
        EXPECT_EQ(run_macro(r.frame), r.reply) << int(r.frame[0]) << "/" << int(r.frame[1]);
        const bool written = r.frame[0] == 0x7A && (r.reply[1] == 2 || r.value == 0xDEAD);
        if (written) {
            EXPECT_EQ(g_seen.node, node);
            EXPECT_EQ(g_seen.value, r.value);
        }
    }
}

TEST_F(Channel, BlockFormsAnswerTheBytesReadAndTheBytesNotTaken) {
    const u32 a = addr_of(blocks);
    // Read block: asks for 8, the handler gives 5.
    EXPECT_EQ(run_macro(frame(0x7B, 0xE6, {8, 0}, a)),
              (bytes{0x7B, 1, 9, 0, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(g_seen.type_in, 8);
    // A count whose reply would not fit the area is refused unread.
    g_seen = {};
    EXPECT_EQ(run_macro(frame(0x7B, 0xE6, {61, 0}, a), 64), (bytes{0x7B, 0, 0xE5, 0x7B}));
    EXPECT_EQ(g_seen.node, nullptr);
    // Write block: L = 6 + 5 data bytes; the handler takes 3, 2 are not taken.
    EXPECT_EQ(run_macro(frame(0x7C, 0x2E, {11, 0}, a, {1, 2, 3, 4, 5})), (bytes{0x7C, 4, 2, 0}));
    EXPECT_EQ(g_seen.data, (bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(run_macro(frame(0x7C, 0x2E, {8, 0}, a, {9, 9})), (bytes{0x7C, 4, 0, 0}));
}

// A block node's handlers take a count and a buffer, a scalar node's a
// value: a macro of the other shape calls nothing and answers 0x98E0.
TEST_F(Channel, FormsOfTheOtherShapeAreRefused) {
    const u32 b = addr_of(blocks), a = addr_of(node);
    for (const bytes& f : {frame(0x79, 0x24, {}, b), frame(0x7A, 0x06, {}, b, {0x34, 0x12}),
                           frame(0x7A, 0x04, {}, b), frame(0x7B, 0xE6, {8, 0}, a),
                           frame(0x7C, 0x2E, {8, 0}, a, {9, 9})}) {
        g_seen = {};
        EXPECT_EQ(run_macro(f), (bytes{f[0], 0, 0xE0, 0x98})) << int(f[0]) << "/" << int(f[1]);
        EXPECT_EQ(g_seen.node, nullptr);
    }
}

// The long write form's entry works on the frame's data in place; data
// shorter than a word reaches it as a word of its own, so that an entry that
// moves a word writes nothing behind the frame.
TEST_F(Channel, ALongWriteOfLessThanAWordStaysInsideTheFrame) {
    for (u8 count : {0, 1, 3}) {
        SCOPED_TRACE(int(count));
        bytes f = frame(0x78, 0x2E, {static_cast<u8>(8 + count), 0}, addr_of(node), {0x43, 0});
        f.resize(f.size() + count, 0x77);
        const u32 length = static_cast<u32>(f.size());
        f.resize(length + 8, 0xCC);
        u8 out[16] = {};
        u32 n = 0;
        ASSERT_EQ(IOControl(0, IOCTL_K_MACRO, f.data(), length, out, sizeof out, &n), 1);
        EXPECT_EQ(bytes(out, out + n), (bytes{0x78, 4, count, 0}));
        for (u32 i = length; i < f.size(); ++i) EXPECT_EQ(f[i], 0xCC) << i;
    }
}

TEST_F(Channel, ControlFormsPassTheirTypeAndAnswerTheirReply) {
    const u32 a = addr_of(node);
    struct row {
        bytes frame;
        bytes reply;
        u16 type_in;
        bytes data_in;  // the value the entry found (scalar forms)
    };
    const row rows[] = {
        {frame(0x78, 0x06, {}, a, {0x40, 0}), {0x78, 2}, 0, {}},
        {frame(0x78, 0x07, {}, a, {0x40, 0, 0xAB}), {0x78, 2}, 1, {0xAB}},
        {frame(0x78, 0x08, {}, a, {0x40, 0, 0xCD, 0xAB}), {0x78, 2}, 2, {0xCD, 0xAB}},
        {frame(0x78, 0x0A, {}, a, {0x40, 0, 1, 2, 3, 4}), {0x78, 2}, 4, {1, 2, 3, 4}},
        {frame(0x78, 0x16, {}, a, {0x42, 0}), {0x78, 3, 0x5A}, 1, {0}},
        {frame(0x78, 0x26, {}, a, {0x42, 0}), {0x78, 4, 0x5A, 0x6B}, 2, {0, 0}},
        {frame(0x78, 0x46, {}, a, {0x42, 0}), {0x78, 6, 0x5A, 0x6B, 0x7C, 0x8D}, 4, {0, 0, 0, 0}},
        // 0x2E: L = 8 + 3 data bytes; the reply is the type word after the call.
        {frame(0x78, 0x2E, {11, 0}, a, {0x81, 0, 7, 8, 9}), {0x78, 4, 2, 0}, 3, {7, 8, 9}},
        // 0xE8: count 4 in, the entry answers 3 bytes.
        {frame(0x78, 0xE8, {4, 0}, a, {0x81, 0}), {0x78, 1, 7, 0, 0xC0, 0xC1, 0xC2}, 4, {}},
        // 0xEE: L = 10 + 3; the data comes back as the entry left it.
        {frame(0x78, 0xEE, {13, 0, 0, 0}, a, {0x50, 0, 7, 8, 9}),
         {0x78, 1, 9, 0, 0, 0, 7, 8, 9},
         3,
         {7, 8, 9}},
        {frame(0x78, 0xEE, {13, 0, 0, 0}, a, {0x81, 0, 7, 8, 9}),
         {0x78, 1, 8, 0, 0, 0, 0xC0, 0xC1},
         3,
         {7, 8, 9}},
        // The entry's status is the error reply.
        {frame(0x78, 0x16, {}, a, {0x99, 0}), {0x78, 0, 0xE0, 0x97}, 1, {0}},
        {frame(0x78, 0x05, {}, a, {0x40, 0, 1}), {0x78, 0, 0xE0, 0x09}, 0xFFFF, {}},
    };
    for (const row& r : rows) {
        g_seen = {};
        g_seen.type_in = 0xFFFF;
        EXPECT_EQ(run_macro(r.frame), r.reply) << "form " << int(r.frame[1]);
        EXPECT_EQ(g_seen.type_in, r.type_in) << "form " << int(r.frame[1]);
        if (r.type_in != 0xFFFF) {
            EXPECT_EQ(g_seen.node, node);
            EXPECT_EQ(g_seen.command, r.frame[1] >= 0xE0 || r.frame[1] == 0x2E
                                          ? r.frame[r.frame[1] == 0xEE ? 10 : 8]
                                          : r.frame[6]);
            if (!r.data_in.empty()) {
                EXPECT_EQ(g_seen.data, r.data_in) << "form " << int(r.frame[1]);
            }
        }
    }
}

TEST_F(Channel, OnlyTaggedNodesInsideKernelRamAreCalled) {
    const u32 last = end - CHANNEL_NODE_SIZE;
    channel_node* at_last = make(last, word(on_write), word(on_read));
    EXPECT_TRUE(k_is_channel_object(last));
    EXPECT_EQ(run_macro(frame(0x79, 0x14, {}, last)), (bytes{0x79, 3, 0x11}));
    EXPECT_EQ(g_seen.node, at_last);

    const bytes invalid[] = {{0x79, 0, 0xE0, 0x14}, {0x7A, 0, 0xE0, 0x14}, {0x78, 0, 0xE0, 0x14}};
    const u32 refused[] = {last + 1, start - 4, 0, addr_of(&g_seen)};
    for (u32 a : refused) {
        g_seen = {};
        EXPECT_FALSE(k_is_channel_object(a)) << std::hex << a;
        EXPECT_EQ(run_macro(frame(0x79, 0x14, {}, a)), invalid[0]);
        EXPECT_EQ(run_macro(frame(0x7A, 0x04, {}, a)), invalid[1]);
        EXPECT_EQ(run_macro(frame(0x78, 0x06, {}, a, {0x40, 0})), invalid[2]);
        EXPECT_EQ(g_seen.node, nullptr);
    }
    // A closed node (tag 0) or any other tag.
    for (u8 tag : {0x00, 0x54, 0x56}) {
        node->tag = tag;
        EXPECT_EQ(run_macro(frame(0x79, 0x14, {}, addr_of(node))), invalid[0]);
    }
    EXPECT_EQ(g_seen.node, nullptr);

    // Bounds that a host's memory macro wrote into the parameter block
    // beyond shared RAM: a node there is refused, never read.
    spb_set32(SPB_RAM_START, 0x20000000);
    spb_set32(SPB_RAM_END, 0x30000000);
    EXPECT_FALSE(k_is_channel_object(0x2787A162));
    EXPECT_EQ(run_macro(frame(0x7A, 0x04, {}, 0x2787A162)), invalid[1]);
    spb_set32(SPB_RAM_START, start);
    spb_set32(SPB_RAM_END, end);
}

TEST_F(Channel, NodesWithoutAHandlerAnswerNoAccessService) {
    channel_node* bare = make(start + 0x200, 0, 0);
    bare->command_entry = 0;
    const u32 a = addr_of(bare);
    const bytes frames[] = {
        frame(0x79, 0x14, {}, a),
        frame(0x7A, 0x05, {}, a, {1}),
        frame(0x7B, 0xE6, {4, 0}, a),
        frame(0x7C, 0x2E, {7, 0}, a, {1}),
        frame(0x78, 0x16, {}, a, {0x42, 0}),
        frame(0x78, 0xEE, {12, 0, 0, 0}, a, {0x50, 0, 1, 2}),
    };
    for (const bytes& f : frames)
        EXPECT_EQ(run_macro(f), (bytes{f[0], 0, 0xE0, 0x96})) << int(f[0]) << "/" << int(f[1]);
}

TEST_F(Channel, InPlaceControlCopiesBackOnlyWhatFrameAndReplyAreaHold) {
    const u32 a = addr_of(node);
    // Command 0x81 shrinks the type word by one: 3 bytes in, 2 back, 8 in all.
    const bytes f = frame(0x78, 0xEE, {13, 0, 0, 0}, a, {0x81, 0, 7, 8, 9});
    EXPECT_EQ(run_macro(f, 9).size(), 8u);
    // An area that cannot hold the in-place data is refused, nothing called.
    g_seen = {};
    EXPECT_EQ(run_macro(f, 8), (bytes{0x78, 0, 0xE5, 0x78}));
    EXPECT_EQ(g_seen.node, nullptr);
    // A frame shorter than its fixed part.
    EXPECT_EQ(run_macro(frame(0x78, 0xEE, {9, 0, 0, 0}, a, {0x81})), (bytes{0x78, 0, 0xE5, 0x78}));
}
