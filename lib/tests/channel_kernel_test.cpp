// Channels and driver services on the kernel road, through the real host
// driver and kernel: an application on the default board loads the test
// driver for the test module at slot 1 and opens its channels (kind 1 the
// DATA register, 2 the word memory as a block, 3 the event channel, 4 a
// DT_ULONG counter, 5 a kept value of the record's data type). The direct
// road runs when the driver's handle no longer reaches it.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/mdd.h"
#include "peku/module_types.h"
#include "sim/interrupts.h"
#include "sim/test_module.h"

namespace {

lib_test::KernelBoard* g_board = new lib_test::KernelBoard(testsupport::default_board_text());
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

constexpr u16 TEST_SLOT = 1;
constexpr u32 NO_SUCH_HANDLE = 0x7777;

u32 on_message(channel_record*, u32, u32, void*) { return 0; }

class KernelChannels : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(KOB(app_, kob_init_lib)(), 0u);
        ASSERT_EQ(KOB(app_, kob_connect_cpu)(0, LIB_OWN_SLOT, 0, nullptr, &h_), 0u);
        ASSERT_EQ(h_->link_kind, LINK_KERNEL);
        ASSERT_EQ(KOB(app_, kob_load_mdd)(h_, TEST_SLOT, 0, 0, MDD_KEY_TEST, 0, &m_), 0u);
    }
    void TearDown() override {
        sim::wince::enter_process(app_.pid);
        KOB(app_, kob_clear_error)();
        EXPECT_EQ(KOB(app_, kob_exit_cpu)(&h_), 0u);
        EXPECT_EQ(KOB(app_, kob_exit_lib)(), 0u);
    }
    channel_record* open(u16 kind, u16 type = 0) {
        const u16 record[4] = {kind, 0, 0, type};
        channel_record* ch = nullptr;
        EXPECT_EQ(KOB(app_, kob_open_channel)(m_, sizeof record, record, nullptr, 0, &ch), 0u);
        return ch;
    }
    static const channel_node* node_of(const channel_record* ch) {
        return ptr_at<const channel_node>(ch->node);
    }
    // The calling thread's pending error, which the handle check of a driver
    // service answers as it stands; cleared afterwards.
    u16 pending() {
        u32 first = 0, second = 0;
        const u32 r = KOB(app_, kob_get_mdd_version)(m_, &first, &second);
        KOB(app_, kob_clear_error)();
        return static_cast<u16>(r);
    }
    lib_test::App app_{u"app"};
    connection_record* h_ = nullptr;
    mdd_record* m_ = nullptr;
};

TEST_F(KernelChannels, EachTypeReadsBackWhatWasWritten) {
    channel_record* b = open(5, DT_UCHAR);
    channel_record* w = open(5, DT_USHORT);
    channel_record* s = open(5, DT_SHORT);
    channel_record* l = open(5, DT_ULONG);
    channel_record* sl = open(5, DT_LONG);
    ASSERT_TRUE(b && w && s && l && sl);
    EXPECT_EQ(m_->first_channel, addr_of(b));
    EXPECT_EQ(b->next, addr_of(w));
    EXPECT_EQ(node_of(l)->tag, CHANNEL_NODE_TAG);
    u8 vb = 0;
    u16 vw = 0;
    i16 vs = 0;
    u32 vl = 0;
    i32 vsl = 0;
    EXPECT_EQ(KOB(app_, kob_write_channel_uchar)(b, 0xA5), 0u);
    EXPECT_EQ(KOB(app_, kob_write_channel_ushort)(w, 0xBEEF), 0u);
    EXPECT_EQ(KOB(app_, kob_write_channel_short)(s, -3), 0u);
    EXPECT_EQ(KOB(app_, kob_write_channel_ulong)(l, 0xCAFEF00D), 0u);
    EXPECT_EQ(KOB(app_, kob_write_channel_long)(sl, -100000), 0u);
    EXPECT_EQ(KOB(app_, kob_read_channel_uchar)(b, &vb), 0u);
    EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(w, &vw), 0u);
    EXPECT_EQ(KOB(app_, kob_read_channel_short)(s, &vs), 0u);
    EXPECT_EQ(KOB(app_, kob_read_channel_ulong)(l, &vl), 0u);
    EXPECT_EQ(KOB(app_, kob_read_channel_long)(sl, &vsl), 0u);
    EXPECT_EQ(vb, 0xA5);
    EXPECT_EQ(vw, 0xBEEF);
    EXPECT_EQ(vs, -3);
    EXPECT_EQ(vl, 0xCAFEF00Du);
    EXPECT_EQ(vsl, -100000);

    // The node's type decides: a signed read of the unsigned counter is
    // refused and stays pending; the unsigned read goes on after the clear.
    channel_record* counter = open(4);
    EXPECT_EQ(KOB(app_, kob_read_channel_long)(counter, &vsl), ERR_WRONG_TYPE);
    EXPECT_EQ(KOB(app_, kob_read_channel_ulong)(counter, &vl), ERR_WRONG_TYPE);
    EXPECT_EQ(pending(), ERR_WRONG_TYPE);
    EXPECT_EQ(KOB(app_, kob_read_channel_ulong)(counter, &vl), 0u);
    EXPECT_EQ(vl, 1u);

    // The type query answers the node's type and its length.
    u32 type = 0;
    u16 length = 4;
    EXPECT_EQ(KOB(app_, kob_channel_info)(sl, CHC_GET_TYPE, &length, &type), 0u);
    EXPECT_EQ(type, DT_LONG);
    EXPECT_EQ(length, 4);

    // A trigger: data type 1 with no data.
    channel_record* t = open(5, DT_TRIGGER);
    EXPECT_EQ(KOB(app_, kob_trigger_channel)(t), 0u);
    EXPECT_EQ(KOB(app_, kob_trigger_channel)(t), 0u);
    const channel_node* n = node_of(t);
    EXPECT_EQ(lib_get32(reinterpret_cast<const u8*>(n) + n->data_offset), 2u);
}

TEST_F(KernelChannels, APendingErrorOrNoLinkKindSendsNothing) {
    channel_record* w = open(5, DT_USHORT);
    ASSERT_EQ(KOB(app_, kob_write_channel_ushort)(w, 0x1111), 0u);
    // An empty slot's module: 0x0502, stored.
    u16 reg = 0;
    ASSERT_EQ(KOB(app_, kob_read_config_reg)(0, 9, 0, 0, &reg), ERR_NO_MODULE);
    EXPECT_EQ(KOB(app_, kob_write_channel_ushort)(w, 0x2222), ERR_NO_MODULE);
    EXPECT_EQ(pending(), ERR_NO_MODULE);
    u16 v = 0;
    EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(w, &v), 0u);
    EXPECT_EQ(v, 0x1111);

    const u16 kind = h_->link_kind;
    h_->link_kind = LINK_NONE;
    EXPECT_EQ(KOB(app_, kob_write_channel_ushort)(w, 0x2222), ERR_NO_OS_KIND);
    EXPECT_EQ(pending(), ERR_NO_OS_KIND);
    EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(w, &v), ERR_NO_OS_KIND);
    KOB(app_, kob_clear_error)();
    u32 value = 0;
    EXPECT_EQ(KOB(app_, kob_channel_control)(w, 0x60, 4, &value), ERR_NO_OS_KIND);
    KOB(app_, kob_clear_error)();
    u16 length = 4;
    EXPECT_EQ(KOB(app_, kob_channel_info)(w, CHC_GET_TYPE, &length, &value), ERR_NO_OS_KIND);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(pending(), ERR_NO_OS_KIND);
    u32 first = 0, second = 0;
    EXPECT_EQ(KOB(app_, kob_get_mdd_version)(m_, &first, &second), ERR_NO_OS_KIND);
    h_->link_kind = kind;
    EXPECT_EQ(pending(), 0);
}

TEST_F(KernelChannels, TheDirectRoadServesWhenTheCallDoesNotReachTheDriver) {
    channel_record* data = open(1);
    channel_record* words = open(2, 0);
    channel_record* counter = open(4);
    const u32 instance = m_->instance_handle;
    m_->instance_handle = NO_SUCH_HANDLE;
    EXPECT_EQ(KOB(app_, kob_write_channel_ushort)(data, 0x4321), 0u);
    u16 v = 0;
    EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(data, &v), 0u);
    EXPECT_EQ(v, 0x4321);
    const u8 out[6] = {1, 2, 3, 4, 5, 6};
    u32 length = sizeof out;
    EXPECT_EQ(KOB(app_, kob_write_channel_block)(words, &length, out), 0u);
    EXPECT_EQ(length, 6u);
    u8 in[6] = {};
    length = 0x10000 + sizeof in;
    EXPECT_EQ(KOB(app_, kob_read_channel_block)(words, &length, in), 0u);
    EXPECT_EQ(length, 6u);
    EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
    // Commands through the node's command entry.
    u32 setting = 0x5A5A1234, answer = 0;
    EXPECT_EQ(KOB(app_, kob_channel_control)(data, 0x60, 4, &setting), 0u);
    u16 capacity = 4;
    EXPECT_EQ(KOB(app_, kob_channel_info)(data, 0x41, &capacity, &answer), 0u);
    EXPECT_EQ(answer, 0x5A5A1234u);
    capacity = 4;
    u32 type = 0;
    EXPECT_EQ(KOB(app_, kob_channel_info)(data, CHC_GET_TYPE, &capacity, &type), 0u);
    EXPECT_EQ(type, DT_USHORT);
    EXPECT_EQ(capacity, 4);
    // The counter offers no write handler.
    EXPECT_EQ(KOB(app_, kob_write_channel_ulong)(counter, 1), ERR_NO_ACCESS_SERVICE);
    EXPECT_EQ(pending(), ERR_NO_ACCESS_SERVICE);
    m_->instance_handle = instance;
    EXPECT_EQ(KOB(app_, kob_write_channel_ulong)(counter, 1), ERR_NO_ACCESS_SERVICE);
    KOB(app_, kob_clear_error)();
    EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(data, &v), 0u);
    EXPECT_EQ(v, 0x4321);
}

TEST_F(KernelChannels, OpenCloseAndHandOver) {
    // The driver refuses the kind: its code, stored; no record.
    const u16 bad[3] = {9, 0, 0};
    channel_record* ch = reinterpret_cast<channel_record*>(1);
    EXPECT_EQ(KOB(app_, kob_open_channel)(m_, sizeof bad, bad, nullptr, 0, &ch), 0x15E0u);
    EXPECT_EQ(ch, nullptr);
    EXPECT_EQ(m_->first_channel, 0u);
    EXPECT_EQ(pending(), 0x15E0);

    channel_record* a = open(1);
    channel_record* b = open(4);
    const channel_node* na = node_of(a);
    channel_record* held = a;
    EXPECT_EQ(KOB(app_, kob_close_channel)(&held), 0u);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(na->tag, 0);
    EXPECT_EQ(m_->first_channel, addr_of(b));
    // The stale handle is refused.
    u16 v = 0;
    EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(a, &v), ERR_HANDLE_INVALID);
    EXPECT_EQ(pending(), ERR_HANDLE_INVALID);

    // Handed to the driver's own task function 2 (its module's entry, which
    // answers 0): the record goes, the driver's channel stays open.
    const channel_node* nb = node_of(b);
    held = b;
    EXPECT_EQ(KOB(app_, kob_export_channel_handle)(h_, m_->task, SVC_ENTRY2, &held), 0u);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(m_->first_channel, 0u);
    EXPECT_EQ(nb->tag, CHANNEL_NODE_TAG);

    // A channel without events takes no callback.
    const u16 plain[3] = {1, 0, 0};
    channel_record* none = nullptr;
    EXPECT_EQ(KOB(app_, kob_open_channel)(m_, sizeof plain, plain, on_message, 0, &none),
              ERR_NO_CALLBACKS);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(m_->first_channel, 0u);
}

TEST_F(KernelChannels, RecordsSideBySideAreTakenApart) {
    // Records the heap lays next to each other: with every other one
    // closed, the rest stay open and only the closed ones are refused.
    std::vector<channel_record*> channels;
    for (int i = 0; i < 40; ++i) channels.push_back(open(1));
    for (size_t i = 0; i < channels.size(); i += 2) {
        channel_record* held = channels[i];
        ASSERT_EQ(KOB(app_, kob_close_channel)(&held), 0u);
    }
    for (size_t i = 0; i < channels.size(); ++i) {
        u16 v = 0;
        EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(channels[i], &v),
                  i % 2 ? ERR_OK : ERR_HANDLE_INVALID)
            << i;
        KOB(app_, kob_clear_error)();
    }
}

TEST_F(KernelChannels, TwoThreadsOpenAndCloseChannelsOfOneDriverAtOnce) {
    // Three threads of the application edit the one driver's channel list:
    // every open and close is accepted, every record reads while it is open,
    // and the list is empty at the end.
    struct Shared {
        lib_test::App* app;
        mdd_record* driver;
        std::atomic<int> failures{0};
    } shared{&app_, m_};
    auto worker = [](LPVOID p) -> DWORD {
        auto* s = static_cast<Shared*>(p);
        lib_test::App& app = *s->app;
        for (int i = 0; i < 1000; ++i) {
            const u16 record[4] = {1, 0, 0, 0};
            channel_record* ch = nullptr;
            u16 v = 0;
            if (KOB(app, kob_open_channel)(s->driver, sizeof record, record, nullptr, 0, &ch) ||
                KOB(app, kob_read_channel_ushort)(ch, &v) || KOB(app, kob_close_channel)(&ch))
                ++s->failures;
        }
        return 0;
    };
    HANDLE threads[3];
    for (HANDLE& t : threads) {
        t = CreateThread(nullptr, 0, worker, &shared, 0, nullptr);
        ASSERT_NE(t, nullptr);
    }
    for (HANDLE t : threads) {
        EXPECT_EQ(WaitForSingleObject(t, 60000), WAIT_OBJECT_0);
        CloseHandle(t);
    }
    EXPECT_EQ(shared.failures.load(), 0);
    EXPECT_EQ(m_->first_channel, 0u);
}

// What the callback was called with, in the service thread.
struct delivered {
    std::atomic<u32> calls{0};
    std::atomic<u32> channel{0}, user{0}, length{0}, events{0};
} g_delivered;

u32 note_message(channel_record* ch, u32 user, u32 length, void* data) {
    g_delivered.channel = addr_of(ch);
    g_delivered.user = user;
    g_delivered.length = length;
    g_delivered.events = length >= 2 ? lib_get16(static_cast<const u8*>(data)) : 0;
    ++g_delivered.calls;
    return 0;
}

TEST_F(KernelChannels, AnEventChannelsCallbackGetsTheModulesInterrupts) {
    const u16 event[13] = {3, 0, 0};
    channel_record* ch = nullptr;
    ASSERT_EQ(KOB(app_, kob_open_channel)(m_, sizeof event, event, note_message, 0x55AA, &ch), 0u);
    ASSERT_NE(ch, nullptr);
    ASSERT_NE(h_->message_driver, 0u);
    EXPECT_EQ(ptr_at<mdd_record>(h_->message_driver)->key, MDD_KEY_MESSAGE);
    ASSERT_NE(h_->message_channel, 0u);
    EXPECT_EQ(h_->message_callback_count, 1u);
    ASSERT_NE(ch->linked[0], 0u);
    EXPECT_NE(ch->callback_block, 0u);

    // The module's interrupt becomes an event block in the message driver's
    // queue, announced on SRQ channel 5; the service thread calls back.
    const u32 before = g_delivered.calls;
    static_cast<sim::TestModule*>(g_board->board()->module(TEST_SLOT, 0))->raise();
    for (int i = 0; i < 2000 && g_delivered.calls == before; ++i) {
        sim::deliver_interrupts();
        Sleep(5);
    }
    ASSERT_EQ(g_delivered.calls, before + 1);
    EXPECT_EQ(g_delivered.channel, addr_of(ch));
    EXPECT_EQ(g_delivered.user, 0x55AAu);
    EXPECT_EQ(g_delivered.length, 2u);
    EXPECT_EQ(g_delivered.events, 1u);

    // Closed: the sending and the base channel go with it; the event channel
    // opens again.
    EXPECT_EQ(KOB(app_, kob_close_channel)(&ch), 0u);
    EXPECT_EQ(h_->message_channel, 0u);
    EXPECT_EQ(h_->message_callback_count, 0u);
    EXPECT_EQ(h_->first_callback_block, 0u);
    EXPECT_EQ(KOB(app_, kob_open_channel)(m_, sizeof event, event, note_message, 0, &ch), 0u);
}

TEST_F(KernelChannels, RecordsOfOtherProcessesAndNodesOutsideTheKernelAreRefused) {
    channel_record* ch = open(1);
    u16 v = 0;
    // A node outside the kernel's RAM, even one that carries the tag.
    alignas(4) u8 fake[CHANNEL_NODE_SIZE] = {};
    fake[16] = CHANNEL_NODE_TAG;
    fake[17] = DT_USHORT;
    const u32 node = ch->node;
    ch->node = addr_of(fake);
    EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(ch, &v), ERR_HANDLE_INVALID);
    EXPECT_EQ(pending(), ERR_HANDLE_INVALID);
    ch->node = node;
    // A copy of the record is no record of the library's.
    channel_record copy = *ch;
    EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(&copy, &v), ERR_HANDLE_INVALID);
    EXPECT_EQ(pending(), ERR_HANDLE_INVALID);
    // Nor is a pointer into it.
    for (u32 offset : {1u, 4u, 8u, 16u}) {
        EXPECT_EQ(
            KOB(app_, kob_read_channel_ushort)(ptr_at<channel_record>(addr_of(ch) + offset), &v),
            ERR_HANDLE_INVALID)
            << offset;
        EXPECT_EQ(pending(), ERR_HANDLE_INVALID);
    }

    // Another application's library does not take this one's record.
    lib_test::App other(u"other");
    connection_record* oh = nullptr;
    ASSERT_EQ(KOB(other, kob_init_lib)(), 0u);
    ASSERT_EQ(KOB(other, kob_connect_cpu)(0, LIB_OWN_SLOT, 0, nullptr, &oh), 0u);
    EXPECT_EQ(KOB(other, kob_read_channel_ushort)(ch, &v), ERR_HANDLE_INVALID);
    KOB(other, kob_clear_error)();
    EXPECT_EQ(KOB(other, kob_exit_cpu)(&oh), 0u);
    EXPECT_EQ(KOB(other, kob_exit_lib)(), 0u);
    sim::wince::enter_process(app_.pid);
    EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(ch, &v), 0u);
}

TEST_F(KernelChannels, DriverServices) {
    u32 first = 0, second = 0;
    EXPECT_EQ(KOB(app_, kob_get_mdd_version)(m_, &first, &second), 0u);
    // The test driver's version record: build 3, 'A', 1, 19 Dec 2026.
    EXPECT_EQ(first, 3u | 'A' << 16 | 1u << 24);
    EXPECT_EQ(second, 19u | 12u << 8 | 2026u << 16);

    char text[80];
    std::memset(text, 'x', sizeof text);
    u16 length = sizeof text;
    EXPECT_EQ(KOB(app_, kob_read_infotext)(m_, 1, 0, &length, text), 0u);
    EXPECT_STREQ(text, "1.A.003");
    EXPECT_EQ(length, 8);  // the driver's count holds its zero
    std::memset(text, 'x', sizeof text);
    length = 8;
    EXPECT_EQ(KOB(app_, kob_read_infotext)(m_, 1, 0, &length, text), 0u);
    EXPECT_STREQ(text, "1.A.003");
    EXPECT_EQ(text[8], 'x');
    length = sizeof text;
    EXPECT_EQ(KOB(app_, kob_read_infotext)(m_, 0, 0, &length, text), 0u);
    EXPECT_STREQ(text, "Y-TMD");
    length = sizeof text;
    EXPECT_EQ(KOB(app_, kob_read_infotext)(m_, 2, 0, &length, text), ERR_NO_INFOTEXT);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(pending(), ERR_NO_INFOTEXT);

    // This framework answers no device status; the value stays 0.
    const u16 request[6] = {1, 2, 3, 4, 5, 6};
    u16 value = 0xFFFF;
    EXPECT_EQ(KOB(app_, kob_device_status)(m_, request, &value), ERR_OUT_PARAM_COUNT);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(pending(), ERR_OUT_PARAM_COUNT);

    // The scans go the device road only: the instance handle is no device.
    channel_record* ch = open(1);
    u8 data[8];
    length = sizeof data;
    EXPECT_NE(KOB(app_, kob_scan_channel)(ch, CHQ_NODE, &length, data), 0u);
    EXPECT_NE(pending(), 0);

    // A reset closes the driver's channels and the library's records.
    const channel_node* n = node_of(ch);
    EXPECT_EQ(KOB(app_, kob_reset_mdd)(m_), 0u);
    EXPECT_EQ(m_->first_channel, 0u);
    EXPECT_EQ(n->tag, 0);
    u16 v = 0;
    EXPECT_EQ(KOB(app_, kob_read_channel_ushort)(ch, &v), ERR_HANDLE_INVALID);
    KOB(app_, kob_clear_error)();
    channel_record* fresh = open(1);
    EXPECT_EQ(m_->first_channel, addr_of(fresh));
}

}  // namespace
