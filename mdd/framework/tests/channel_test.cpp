// Channel nodes, the dispatcher and the channel codes of IOControl, on the
// test driver's channels: kind 1 (DT_USHORT with a control handler, caption
// 16) and kind 2 (DT_BLOCK, no control handler, no caption).
#include "mdd_test.h"

using namespace mtest;

namespace {

// Every test starts with both channels open, so the driver object already counts two of them.
// Handles belong to one test, because SetUp installs and opens again for the next.
struct Channels : Framework {
    u32 k1 = 0, k2 = 0;
    void SetUp() override {
        Framework::SetUp();
        install(SLOT_A);
        k1 = open(SLOT_A, rec(1, 0, 0, 36));  // node size 76 + 36 + 8 = 120
        k2 = open(SLOT_A, rec(2, 4, 0));
        // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a zero
        // handle through node().
        ASSERT_NE(k1, 0u);
        ASSERT_NE(k2, 0u);
    }
    // A handle is the address of the node itself, so the cast gives direct access to the
    // framework's own fields. It still works after a close, which CloseOnceAndReuseByExactSize
    // relies on.
    static channel_node* node(u32 h) { return ptr_at<channel_node>(h); }
    // The test driver's control handler leaves the length it was called with at offset 6 of the
    // channel's data. That shows what the dispatcher passed on, which can differ from what the
    // caller gets back.
    static u16 last_length_seen(u32 h) { return mdd_get16(mdd_chan_data(node(h)) + 6); }
};

// Picks the expected value for the build under test, the old dispatcher's first. "type short", for
// example, expects status 0 and length 4 from the old one, but 0x17E0 and an untouched length of 2
// from the new one.
u16 old_or(u16 old_value, u16 value) { return BUILD.old_dispatcher ? old_value : value; }

}  // namespace

// Each row sends one code through IOControl and checks the status and the length that come back.
// The rows run in order on the same two channels, so what one row changes is still there for the
// next: "disable read" is undone by "enable read".
TEST_F(Channels, DispatcherTable) {
    alignas(4) static u8 area[2100];
    u8* aligned = area;
    // The area starts on a multiple of 4, so one byte further is certain to be an odd address.
    u8* unaligned = area + 1;
    // The value is above every length used in the table, so it cannot be mistaken for a real
    // expectation.
    const u16 keep = 0x7777;  // a length that a refusal leaves alone (new builds)
    struct row {
        const char* what;
        bool with_handler;  // kind 1, else kind 2
        u16 code;
        u16 length;
        bool aligned;
        u16 status;
        u16 length_after;  // keep = unchanged
    } rows[] = {
        {"type", true, CHC_GET_TYPE, 4, true, 0, 4},
        {"type short", true, CHC_GET_TYPE, 2, true, old_or(0, 0x17E0), old_or(4, keep)},
        {"type unaligned", true, CHC_GET_TYPE, 4, false, 0, 4},
        {"no answer", true, 0x48, 4, true, 0x96E0, old_or(4, keep)},
        {"module query", true, 0x41, 4, false, 0, 4},
        {"type no handler", false, CHC_GET_TYPE, 4, true, 0, 4},
        {"setting", true, 0x60, 4, false, 0, 4},
        {"setting short", true, 0x60, 3, true, old_or(0, 0x16E0), old_or(4, keep)},
        {"setting no handler", false, 0x60, 4, true, 0x96E0, old_or(4, keep)},
        {"below range", true, 0x3F, 4, true, 0x96E0, old_or(4, keep)},
        {"above range", true, 0xC0, 4, true, 0x96E0, old_or(4, keep)},
        {"caption", true, CHC_READ_CAPTION, 16, true, 0, 16},
        {"caption short", true, CHC_READ_CAPTION, 15, true, 0x17E0, old_or(15, keep)},
        {"no caption", false, CHC_READ_CAPTION, 16, true, 0x97E0, old_or(0, keep)},
        {"record", true, CHC_READ_RECORD, 36, false, 0, 36},
        {"record short", true, CHC_READ_RECORD, 35, true, 0x17E0, old_or(35, keep)},
        {"node", true, CHC_READ_NODE, 1000, true, 0, 120},
        {"node zero", true, CHC_READ_NODE, 0, true, 0x17E0, old_or(0, keep)},
        {"data", true, CHC_READ_DATA, 8, true, 0, 8},
        {"data short", true, CHC_READ_DATA, 7, true, 0x17E0, old_or(7, keep)},
        {"codes", true, CHC_LIST_CODES, 68, false, 0, 68},
        {"codes short", true, CHC_LIST_CODES, 67, true, 0x17E0, old_or(67, keep)},
        {"codes no handler", false, CHC_LIST_CODES, 68, true, 0x96E0, old_or(68, keep)},
        {"module read", true, 0x88, 8, true, 0, 8},
        {"module read unaligned", true, 0x88, 8, false, 0, 8},
        {"module read zero", true, 0x88, 0, true, old_or(0, 0x17E0), old_or(0, keep)},
        {"module read big unaligned", true, 0x88, 1025, false, old_or(0x98E0, 0x17E0),
         old_or(1025, keep)},
        {"module write", true, 0x98, 8, false, 0, old_or(0, 8)},
        {"module write zero", true, 0x98, 0, true, old_or(0, 0x16E0), old_or(0, keep)},
        {"module write big", true, 0x98, 2000, true, old_or(0x98E0, 0), old_or(2000, 2000)},
        {"module write no handler", false, 0x98, 8, true, 0x96E0, old_or(8, keep)},
        {"command unknown", true, 0xB5, 4, true, 0x96E0, old_or(0, keep)},
        {"disable read", false, CHC_DISABLE_READ, 4, true, 0, 0},
        {"enable read", false, CHC_ENABLE_READ, 4, true, 0, 0},
    };
    for (const row& r : rows) {
        // Clears what the previous row left, so module writes send zeros and not an earlier
        // answer.
        std::memset(area, 0, sizeof area);
        u8* data = r.aligned ? aligned : unaligned;
        u16 length = r.length;
        channel_command_request q{r.with_handler ? k1 : k2, r.code, r.length, addr_of(data)};
        // These codes get a zero data word in place of a buffer address, so the aligned column has
        // no effect on their rows.
        if (r.code >= 0xA0) q.data = 0;
        // A refused length stays as the caller gave it; use a marker to see it.
        const bool refusal_keeps = !BUILD.old_dispatcher && r.length_after == keep;
        // No row expects 0xFFFF, so a call that returns without writing a status fails the check
        // below.
        u16 status = 0xFFFF;
        // The call itself succeeds even when the command is refused; the refusal is reported in
        // the two status bytes. A false return here would end the whole table.
        ASSERT_TRUE(ioctl(IOCTL_MDD_CHANNEL_COMMAND, &q, sizeof q, &status, 2));
        // The length comes back in the request structure, not through the local variable.
        length = q.length;
        EXPECT_EQ(status, r.status) << r.what;
        EXPECT_EQ(length, refusal_keeps ? r.length : r.length_after) << r.what;
    }
}

TEST_F(Channels, FrameworkAnswers) {
    alignas(4) u8 data[256];
    // The length goes in as the room offered and comes back as the amount used, so it is set again
    // before each call.
    u16 length = 4;
    ASSERT_EQ(command(k1, CHC_GET_TYPE, &length, data), 0);
    EXPECT_EQ(mdd_get32(data), DT_USHORT);
    length = 4;
    ASSERT_EQ(command(k2, CHC_GET_TYPE, &length, data), 0);
    EXPECT_EQ(mdd_get32(data), DT_BLOCK);  // largest size 512 above the element size
    struct {
        u16 code;
        u32 value;
    } queries[] = {
        {CHC_GET_ACCESS, CHANNEL_ACCESS_READ | CHANNEL_ACCESS_WRITE},
        {CHC_GET_SIZE, 2},
        {CHC_GET_LARGEST_SIZE, 2},
        {CHC_GET_COUNT, 1},
        {CHC_GET_COUNT_HI, 0},
        {CHC_GET_REQ_TYPE, DT_USHORT},
        {CHC_GET_CAPTION_SIZE, 16},
        {CHC_GET_RECORD_SIZE, 36},
        {CHC_GET_NODE_SIZE, 120},
        {CHC_GET_DATA_SIZE, 8},
        {CHC_GET_FLAGS, CHANNEL_FLAG_ATTACHED},
    };
    // The answers go to an odd address, so a four-byte value must be stored without relying on
    // alignment. The data size of 8 is what remains of the node: 120 - 76 - 36.
    for (const auto& q : queries) {
        length = 4;
        EXPECT_EQ(command(k1, q.code, &length, data + 1), 0) << q.code;
        EXPECT_EQ(mdd_get32(data + 1), q.value) << q.code;
    }
    // The code list: 23 framework codes, then the module's 8, access codes.
    length = 200;
    ASSERT_EQ(command(k1, CHC_LIST_CODES, &length, data), 0);
    // The first 52 bytes are the count word, two access codes and 23 framework codes: 2 + 4 + 46.
    // The module's 8 codes add 16, giving 68, the exact length that the "codes" row above accepts.
    EXPECT_EQ(length, 52 + 16);
    // The count covers every entry after the count word itself: 33 codes of 2 bytes plus that word
    // make 68.
    EXPECT_EQ(mdd_get16(data), 25 + 8);
    EXPECT_EQ(mdd_get16(data + 2), 0x30 + DT_USHORT);
    EXPECT_EQ(mdd_get16(data + 4), 0x20 + DT_USHORT);
    for (u32 i = 0; i < 23; ++i) EXPECT_EQ(mdd_get16(data + 6 + 2 * i), CHC_FRAMEWORK_CODES[i]);
    // The module's part follows directly: the last framework code, i = 22, sits at offset 50. 0x41
    // is also the query that reads the setting back further down.
    EXPECT_EQ(mdd_get16(data + 52), 0x41);
    // Setting 0x69 reaches the handler with length 0 (the 2013 build passes 4).
    length = 4;
    u32 word = 5;
    // The status is left unchecked, since only the length that reached the handler matters here.
    command(k1, 0x69, &length, &word);
    EXPECT_EQ(last_length_seen(k1), BUILD.old_dispatcher ? 4 : 0);
    // A setting through an unaligned pointer is kept and read back.
    u8 bytes[8] = {};
    mdd_put32(bytes + 1, 0xA5A5F00D);
    length = 4;
    ASSERT_EQ(command(k1, 0x60, &length, bytes + 1), 0);
    length = 4;
    ASSERT_EQ(command(k1, 0x41, &length, data), 0);
    EXPECT_EQ(mdd_get32(data), 0xA5A5F00Du);
    // The caption: written from an address, read back whole.
    const char text[] = "probe caption long";
    u32 address = addr_of(text);
    length = 5;
    // Through IOControl the data is a word holding the text's address, while the length counts the
    // text's characters. Five therefore stores "probe" and leaves out the rest.
    ASSERT_EQ(command(k1, CHC_WRITE_CAPTION, &length, &address), 0);
    length = 16;
    ASSERT_EQ(command(k1, CHC_READ_CAPTION, &length, data), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "probe");
    length = 4;
    EXPECT_EQ(command(k2, CHC_WRITE_CAPTION, &length, &address), ERR_NO_CAPTION);
    // An address the caller cannot read is refused and followed nowhere.
    for (u32 bad : {0x10u, 0xFFFFFFF0u}) {
        length = 5;
        EXPECT_EQ(command(k1, CHC_WRITE_CAPTION, &length, &bad), ERR_IN_PARAM_COUNT) << bad;
    }
    length = 16;
    ASSERT_EQ(command(k1, CHC_READ_CAPTION, &length, data), 0);
    // The two refused writes must not have touched the stored caption.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 5), "probe");
    // The kernel's channel macros hand over frame data: the text itself,
    // never an address to follow.
    for (u32 frame_word : {0x10u, 0xFFFFFFF0u}) {
        u8 frame_data[4];
        mdd_put32(frame_data, frame_word);
        length = 4;
        // Calling the dispatcher directly skips IOControl's address step. The same two words that
        // were refused above as addresses are now stored as four bytes of caption text.
        ASSERT_EQ(mdd_chan_command(node(k1), CHC_WRITE_CAPTION, frame_data, &length), 0u);
        length = 16;
        ASSERT_EQ(command(k1, CHC_READ_CAPTION, &length, data), 0);
        EXPECT_EQ(mdd_get32(data), frame_word);
    }
    length = 7;
    ASSERT_EQ(
        mdd_chan_command(node(k1), CHC_WRITE_CAPTION, const_cast<char*>("in a frame"), &length),
        0u);
    length = 16;
    ASSERT_EQ(command(k1, CHC_READ_CAPTION, &length, data), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 7), "in a fr");
}

TEST_F(Channels, ReadAndWriteThroughTheHandlers) {
    u16 v = 0x1234;
    EXPECT_EQ(access(IOCTL_MDD_WRITE, k1, DT_USHORT, &v), 0);
    // Looks at the simulated module itself, so a write that merely read back correctly through the
    // driver would not be enough.
    EXPECT_EQ(module(2)->io_read(0, 2), 0x1234u);
    u8 out[4] = {};
    EXPECT_EQ(access(IOCTL_MDD_READ, k1, DT_USHORT, out + 1), 0);
    EXPECT_EQ(mdd_get16(out + 1), 0x1234);
    struct {
        u16 type;
        u16 status;
    } types[] = {{DT_UCHAR, 0x98E0}, {DT_ULONG, 0x98E0}, {2, 0x98E0}, {DT_BLOCK, 0x98E0}};
    // The type in the request has to match the channel's DT_USHORT. Smaller, larger and block
    // types are refused alike, for reads and for writes.
    for (const auto& t : types) {
        EXPECT_EQ(access(IOCTL_MDD_READ, k1, t.type, out), t.status) << t.type;
        EXPECT_EQ(access(IOCTL_MDD_WRITE, k1, t.type, out), t.status) << t.type;
    }
    // Writing disabled, then enabled again; reading the same.
    EXPECT_EQ(value_command(k1, CHC_DISABLE_WRITE, 0), 0);
    EXPECT_EQ(access(IOCTL_MDD_WRITE, k1, DT_USHORT, &v), 0x96E0);
    // The node's flag is checked together with the refusal, so the recorded state and the
    // behaviour cannot drift apart.
    EXPECT_TRUE(node(k1)->flags & CHANNEL_FLAG_WRITE_DISABLED);
    EXPECT_EQ(value_command(k1, CHC_ENABLE_WRITE, 0), 0);
    EXPECT_EQ(access(IOCTL_MDD_WRITE, k1, DT_USHORT, &v), 0);
    EXPECT_FALSE(node(k1)->flags & CHANNEL_FLAG_WRITE_DISABLED);
    EXPECT_EQ(value_command(k1, CHC_DISABLE_READ, 0), 0);
    EXPECT_EQ(access(IOCTL_MDD_READ, k1, DT_USHORT, out), 0x96E0);
    EXPECT_TRUE(node(k1)->flags & CHANNEL_FLAG_READ_DISABLED);
    EXPECT_EQ(value_command(k1, CHC_ENABLE_READ, 0), 0);
    EXPECT_EQ(access(IOCTL_MDD_READ, k1, DT_USHORT, out), 0);
    EXPECT_FALSE(node(k1)->flags & CHANNEL_FLAG_READ_DISABLED);

    // The block channel on the word memory from word 4.
    u8 block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    u16 length = 8;
    EXPECT_EQ(access(IOCTL_MDD_WRITE, k2, DT_BLOCK, block, &length), 0);
    u8 back[8] = {};
    length = 8;
    EXPECT_EQ(access(IOCTL_MDD_READ, k2, DT_BLOCK, back, &length), 0);
    EXPECT_EQ(length, 8);
    EXPECT_EQ(std::memcmp(back, block, 8), 0);
    u16 words[8] = {};
    length = 16;
    u16 cmd_length = 16;
    EXPECT_EQ(command(k1, 0x88, &cmd_length, words), 0);  // module read from word 0
    // The bytes 1 and 2 of the block form the little-endian word 0x0201. Finding it at index 4 of
    // a read from word 0 proves where the block channel begins.
    EXPECT_EQ(words[4], 0x0201);
}

TEST_F(Channels, HandleChecks) {
    u16 v = 0;
    u16 status = 0;
    channel_access_request q{k1, DT_USHORT, 0, addr_of(&v)};
    // A request one byte short, a status buffer one byte short or no status buffer makes the call
    // itself fail. This differs from a bad handle, where the call succeeds and reports a status.
    EXPECT_FALSE(ioctl(IOCTL_MDD_READ, &q, 11, &status, 2));
    EXPECT_FALSE(ioctl(IOCTL_MDD_READ, &q, 12, &status, 1));
    EXPECT_FALSE(ioctl(IOCTL_MDD_CHANNEL_COMMAND, &q, 11, &status, 2));
    EXPECT_FALSE(ioctl(IOCTL_MDD_WRITE, &q, 12, nullptr, 2));
    // Outside the kernel RAM, not open, or owned by no instance of this
    // driver: 0x14E0 and no handler runs.
    alignas(4) static u8 fake[200];
    // The copy has the contents of a live node, so its location is what must get it refused.
    std::memcpy(fake, node(k1), 120);
    channel_node forged = *node(k1);
    forged.owner = addr_of(fake);
    // The last address at which a 76-byte node header still fits below the end of RAM. The handle
    // one byte higher in the list below would run past the end.
    u8* ram = ptr_at<u8>(ktest::RAM_END - 76);
    const u32 handles[] = {addr_of(fake), ktest::RAM_END - 75, k1 + 1, addr_of(ram)};
    for (u32 h : handles) {
        EXPECT_EQ(access(IOCTL_MDD_READ, h, DT_USHORT, &v), ERR_HANDLE_INVALID) << std::hex << h;
        EXPECT_EQ(close(h), ERR_HANDLE_INVALID) << std::hex << h;
    }
    // A node copy in kernel RAM whose owner is no instance.
    channel_node* copy = static_cast<channel_node*>(mdd_kernel_alloc(120));
    *copy = forged;
    EXPECT_EQ(access(IOCTL_MDD_READ, addr_of(copy), DT_USHORT, &v), ERR_HANDLE_INVALID);
    EXPECT_EQ(access(IOCTL_MDD_WRITE, addr_of(copy), DT_USHORT, &v), ERR_HANDLE_INVALID);
    // A closed channel.
    EXPECT_EQ(close(k1), 0);
    u16 length = 4;
    EXPECT_EQ(command(k1, CHC_GET_TYPE, &length, &v), ERR_HANDLE_INVALID);
    EXPECT_EQ(access(IOCTL_MDD_READ, k1, DT_USHORT, &v), ERR_HANDLE_INVALID);
}

TEST_F(Channels, CloseOnceAndReuseByExactSize) {
    tmd_object* o = object(SLOT_A);
    // Both channels opened by SetUp are counted.
    EXPECT_EQ(o->base.par.channel_count, 2);
    channel_node* n = node(k1);
    EXPECT_EQ(mdd_chan_close(n), 0u);
    EXPECT_EQ(mdd_chan_close(n), ERR_HANDLE_INVALID);  // a second close changes nothing
    EXPECT_EQ(o->base.par.channel_count, 1);
    EXPECT_EQ(g_mdd.released, k1);
    // The list was empty before, so the single released node has no successor. A second push would
    // have linked it to itself.
    EXPECT_EQ(n->next, 0u);  // pushed once
    EXPECT_EQ(n->tag, 0);
    // Size and caption capacity survive the close because the allocator matches a later request
    // against them.
    EXPECT_EQ(n->node_size, 120);
    EXPECT_EQ(n->caption_capacity, 16);
    // Block writes to a closed node are refused.
    u8 d[2] = {};
    u16 l = 2;
    EXPECT_EQ(mdd_chan_write_block(n, &l, d), ERR_HANDLE_INVALID);
    EXPECT_EQ(mdd_chan_write_block(nullptr, &l, d), ERR_HANDLE_INVALID);
    // Other sizes or capacities get new nodes; the same takes the old one.
    EXPECT_NE(addr_of(mdd_chan_alloc(120, 0)), k1);
    EXPECT_NE(addr_of(mdd_chan_alloc16(124)), k1);
    channel_node* again = mdd_chan_alloc16(120);
    EXPECT_EQ(addr_of(again), k1);
    // Allocation alone does not open a node: the tag stays 0, so the address is not yet a valid
    // handle.
    EXPECT_EQ(again->tag, 0);
    EXPECT_EQ(again->node_size, 120);
    EXPECT_EQ(g_mdd.released, 0u);
    mdd_chan_release(again);
    // Kind 1 needs 120 bytes and a caption of 16 again, so it gets the released node back, and the
    // new handle equals the old one.
    EXPECT_EQ(open(SLOT_A, rec(1, 0, 0, 36)), k1);
}

// Checks how the reader's and the writer's types combine into one channel type and transfer size.
// A USHORT reader with a UCHAR writer gives a block channel of size 2, while UCHAR followed by
// USHORT stays USHORT. The handler numbers are mere markers, as nothing here reads or writes
// through them.
TEST_F(Channels, HandlerAttachRules) {
    struct {
        u8 first, second;
        bool second_is_writer;
        u8 type;
        u16 size;
    } cases[] = {
        {DT_USHORT, DT_UCHAR, true, DT_BLOCK, 2},
        {DT_UCHAR, DT_USHORT, true, DT_USHORT, 2},
        {DT_SCALED, DT_SCALED, true, DT_LONG, 4},
        {DT_ULONG, DT_TRIGGER, true, DT_BLOCK, 4},
    };
    for (const auto& c : cases) {
        channel_node* n = mdd_chan_init(mdd_chan_alloc(80, 0), object(SLOT_A), 80, 0, nullptr);
        mdd_chan_set_reader(n, c.first, 1, 0);
        mdd_chan_set_writer(n, c.second, 2, 0);
        EXPECT_EQ(n->data_type, c.type) << int(c.first) << "/" << int(c.second);
        EXPECT_EQ(n->transfer_size, c.size) << int(c.first) << "/" << int(c.second);
        EXPECT_EQ(n->access, CHANNEL_ACCESS_READ | CHANNEL_ACCESS_WRITE);
        // The requested type follows the handler attached last, here the writer, even where the
        // channel's own type became something else.
        EXPECT_EQ(n->requested_type, c.second);
        // Gives the node back, so the next case can receive the same memory and depends on
        // mdd_chan_init to clear the earlier handlers.
        mdd_chan_close(n);
    }
    channel_node* n = mdd_chan_init(mdd_chan_alloc(80, 0), object(SLOT_A), 80, 0, nullptr);
    mdd_chan_set_reader(n, DT_USHORT, 1, CHAN_OPT_BLOCK);
    EXPECT_EQ(n->data_type, DT_BLOCK);
    EXPECT_TRUE(n->flags & CHANNEL_FLAG_BLOCK);
    mdd_chan_set_writer(n, DT_UCHAR, 3, CHAN_OPT_HANDLER_ONLY);
    EXPECT_EQ(n->transfer_size, 2);
    EXPECT_EQ(n->registered_write, 3u);
    mdd_chan_close(n);
}

TEST_F(Channels, DataLengthOfLargeNodes) {
    // A 792-byte node: the byte at offset 50 keeps 792 - 76 - 6 mod 256.
    channel_node* n = mdd_chan_init(mdd_chan_alloc(792, 0), object(SLOT_A), 792, 6, "abcdef");
    // 792 - 82 is 710, and 710 - 512 leaves 198 in the byte.
    EXPECT_EQ(n->data_length, (792 - 82) & 0xFF);
    alignas(4) static u8 data[800];
    u16 length = 4;
    ASSERT_EQ(mdd_chan_command(n, CHC_GET_DATA_SIZE, data, &length), 0u);
    // The full 710 has to come from the node size, because the stored byte would answer 198.
    EXPECT_EQ(mdd_get32(data), 792u - 82);
    length = 800;
    ASSERT_EQ(mdd_chan_command(n, CHC_READ_DATA, data, &length), 0u);
    EXPECT_EQ(length, 792 - 82);
}

TEST_F(Channels, EventsNotifyACallbackOrABlockChannel) {
    // Static, because a lambda turned into a plain function pointer cannot capture locals. The
    // last element counts the calls.
    static u32 seen[4];
    struct container {
        u8 head[8];
        event_record e;
    } c{};
    // With neither a callback nor a target set, nothing is delivered and the result is 0.
    EXPECT_EQ(mdd_event_notify(&c, 2, "xy"), 0u);
    u8 request[16] = {};
    // The request holds the user value at offset 0, the id at 4 and the callback's address at 12.
    mdd_put32(request, 77);
    mdd_put32(request + 4, 5);
    mdd_put32(request + 8, 0xDEAD);  // not read
    mdd_put32(request + 12, addr_of(reinterpret_cast<void*>(+[](u32 user, u32 id, u32 len, void*) {
                  seen[0] = user, seen[1] = id, seen[2] = len, ++seen[3];
              })));
    mdd_event_from_request(&c, request);
    EXPECT_EQ(mdd_event_notify(&c, 2, "xy"), 1u);
    EXPECT_EQ(seen[0], 77u);
    EXPECT_EQ(seen[1], 5u);
    EXPECT_EQ(seen[2], 2u);
    // The reset removes the callback, so that the next notification can go to the target channel
    // instead.
    mdd_event_reset(&c);
    EXPECT_EQ(c.e.callback, 0u);
    c.e.target = k2;  // the block channel: writes the word memory from word 4
    EXPECT_EQ(mdd_event_notify(&c, 2, "\x34\x12"), 1u);
    // The count is still 1: the second notification went to the channel and did not reach the old
    // callback.
    EXPECT_EQ(seen[3], 1u);
    u8 back[2];
    u16 length = 2;
    EXPECT_EQ(access(IOCTL_MDD_READ, k2, DT_BLOCK, back, &length), 0);
    EXPECT_EQ(mdd_get16(back), 0x1234);
}
