// The message driver's two roads on the default board, through the real
// host driver and kernel: an application loads the message driver and opens
// its channels with the driver's own open records. A local-queue channel's
// messages reach their callback in the host driver's NI runner thread; a
// host queue's notification and flow words reach the application's service
// callbacks through the library's service thread.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/error_code.h"
#include "peku/mdd.h"
#include "peku/message.h"
#include "peku/module_types.h"
#include "peku/os_call.h"
#include "sim/board_image.h"
#include "testsupport/message.h"

namespace {

using testsupport::message_open_record;

lib_test::KernelBoard* g_board = new lib_test::KernelBoard(testsupport::default_board_text());
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

// What a local-queue callback saw.
struct local_call {
    std::atomic<u32> calls{0};
    std::atomic<DWORD> thread{0};
    std::atomic<u32> user{0}, id{0}, length{0}, first{0};
} g_local;

u32 on_local(u32 user, u32 id, u32 length, const void* data) {
    g_local.user = user;
    g_local.id = id;
    g_local.length = length;
    g_local.first = length ? *static_cast<const u8*>(data) : 0;
    g_local.thread = GetCurrentThreadId();
    ++g_local.calls;
    return 0;
}

std::mutex g_lock;
std::vector<u16> g_service;
u32 on_service(connection_record*, u16 value) {
    std::lock_guard<std::mutex> g(g_lock);
    g_service.push_back(value);
    return 0;
}
bool service_saw(u16 value) {
    std::lock_guard<std::mutex> g(g_lock);
    for (u16 v : g_service)
        if (v == value) return true;
    return false;
}

// Raises the kernel's signal to the host driver (system interrupt 37, as the
// kernel's next interrupt would: nothing runs its tick on this board) until
// done() holds; false after a bound that only ends a hang.
template <class F>
bool until(F done) {
    for (int i = 0; i < 4000 && !done(); ++i) {
        sim::raise_sysintr(37);
        Sleep(5);
    }
    return done();
}

class MessageRoads : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(KOB(app_, kob_init_lib)(), 0u);
        ASSERT_EQ(KOB(app_, kob_connect_cpu)(0, LIB_OWN_SLOT, 0, nullptr, &h_), 0u);
        ASSERT_EQ(h_->link_kind, LINK_KERNEL);
        ASSERT_EQ(KOB(app_, kob_load_mdd)(h_, 0, 0, 0, MDD_KEY_MESSAGE, 0, &smm_), 0u);
    }
    void TearDown() override {
        sim::wince::enter_process(app_.pid);
        KOB(app_, kob_clear_error)();
        EXPECT_EQ(KOB(app_, kob_exit_cpu)(&h_), 0u);
        EXPECT_EQ(KOB(app_, kob_exit_lib)(), 0u);
    }
    channel_record* open(const smm_open_record& r) {
        channel_record* ch = nullptr;
        EXPECT_EQ(KOB(app_, kob_open_channel)(smm_, sizeof r, &r, nullptr, 0, &ch), 0u);
        return ch;
    }
    lib_test::App app_{u"app"};
    connection_record* h_ = nullptr;
    mdd_record* smm_ = nullptr;
};

TEST_F(MessageRoads, LocalQueueMessagesReachTheirCallbackInTheNiRunnersThread) {
    const u32 callback = static_cast<u32>(reinterpret_cast<uintptr_t>(&on_local));
    channel_record* direct =
        open(message_open_record(CHK_MSG_SEND, 0, 0x31, SMM_LOCAL_QUEUE, 0, callback));
    ASSERT_NE(direct, nullptr);
    u32 attach[4] = {0x1111, 0x2222, 0, 0};
    ASSERT_EQ(KOB(app_, kob_channel_control)(direct, CHC_ATTACH_EVENT, sizeof attach, attach), 0u);
    u8 data[3] = {7, 8, 9};
    u32 length = sizeof data;
    ASSERT_EQ(KOB(app_, kob_write_channel_block)(direct, &length, data), 0u);
    ASSERT_TRUE(until([] { return g_local.calls == 1; }));
    EXPECT_EQ(g_local.user, 0x1111u);
    EXPECT_EQ(g_local.id, 0x2222u);
    EXPECT_EQ(g_local.length, 3u);
    EXPECT_EQ(g_local.first, 7u);
    EXPECT_NE(g_local.thread, GetCurrentThreadId());

    // A channel with the callback flag calls at once, in the sender's thread.
    channel_record* now = open(
        message_open_record(CHK_MSG_SEND, SMM_CALLBACK_FLAG, 0x31, SMM_LOCAL_QUEUE, 0, callback));
    ASSERT_NE(now, nullptr);
    length = 1;
    ASSERT_EQ(KOB(app_, kob_write_channel_block)(now, &length, data), 0u);
    EXPECT_EQ(g_local.calls, 2u);
    EXPECT_EQ(g_local.thread, GetCurrentThreadId());
    EXPECT_EQ(KOB(app_, kob_close_channel)(&now), 0u);
    EXPECT_EQ(KOB(app_, kob_close_channel)(&direct), 0u);
}

TEST_F(MessageRoads, AHostQueuesWordsReachTheServiceCallbacks) {
    constexpr u16 QUEUE = 5, KEY = 0x4321, WORD = 0x1357;
    ASSERT_EQ(KOB(app_, kob_set_service)(h_, on_service), 0u);
    // A task's word until the service thread passes one on: from then on
    // its wait is registered with the host driver and nothing is lost.
    constexpr u16 SYNC = 0x7FFF;
    ASSERT_TRUE(until([] {
        os_call_table()[OS_POST_SRQ_WORD](5, SYNC, 0, 0, 0, 0);
        return service_saw(SYNC);
    }));
    channel_record* tx = open(message_open_record(CHK_MSG_SEND, 0, KEY, QUEUE, WORD, 0));
    channel_record* rx = open(message_open_record(CHK_MSG_RECEIVE, 1, KEY, QUEUE, WORD, 0));
    ASSERT_TRUE(tx && rx);
    // Nobody reads until the ring is full: nearly full, then a refusal.
    std::vector<u8> block(200, 0x42);
    u32 sent = 0, r = 0;
    for (; sent < 100; ++sent) {
        u32 length = static_cast<u32>(block.size());
        if ((r = KOB(app_, kob_write_channel_block)(tx, &length, block.data())) != 0) break;
    }
    EXPECT_EQ(r, ERR_BUFFER_FULL);
    KOB(app_, kob_clear_error)();
    EXPECT_EQ(sent, SMM_RING_SIZE / (sizeof(smm_message_head) + block.size()));
    EXPECT_TRUE(until([] { return service_saw(SMM_EV_WRITE_FAILED); }));
    EXPECT_TRUE(service_saw(WORD));
    EXPECT_TRUE(service_saw(SMM_EV_NEARLY_FULL));
    EXPECT_FALSE(service_saw(SMM_EV_SPACE_AVAILABLE));
    // Reading lifts the free space past 8192: space available.
    for (u32 i = 0; i < sent; ++i) {
        u8 in[SMM_BLOCK_MAX];
        u32 length = sizeof in;
        ASSERT_EQ(KOB(app_, kob_read_channel_block)(rx, &length, in), 0u);
        ASSERT_EQ(length, sizeof(smm_message_head) + block.size());
    }
    EXPECT_TRUE(until([] { return service_saw(SMM_EV_SPACE_AVAILABLE); }));
    // A block of the channel's largest size goes through whole, and the
    // library's message record holds it.
    std::vector<u8> largest(SMM_BLOCK_MAX, 0x5C), in(LIB_MESSAGE_BLOCK);
    u32 length = SMM_BLOCK_MAX;
    ASSERT_EQ(KOB(app_, kob_write_channel_block)(tx, &length, largest.data()), 0u);
    length = LIB_MESSAGE_BLOCK;
    ASSERT_EQ(KOB(app_, kob_read_channel_block)(rx, &length, in.data()), 0u);
    ASSERT_EQ(length, sizeof(smm_message_head) + SMM_BLOCK_MAX);
    EXPECT_EQ(in.back(), 0x5C);
    EXPECT_EQ(KOB(app_, kob_close_channel)(&tx), 0u);
    EXPECT_EQ(KOB(app_, kob_close_channel)(&rx), 0u);
}

}  // namespace
