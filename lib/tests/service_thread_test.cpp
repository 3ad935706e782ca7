// The board's service-request thread with the real host driver and kernel
// (PKD1: registered): class-5 values that a task posts through the kernel's
// OS call reach the registered callbacks; the thread's priority setting, its
// stop by kob_exit_lib, and the delivery of message blocks by their tag.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/hostdrv.h"
#include "peku/os_call.h"
#include "sim/board_image.h"
#include "testsupport/board.h"

namespace {

class KernelBoard : public testsupport::BootedBoard {
  public:
    KernelBoard()
        : BootedBoard({.config = "numbering = \"linear\"\n[cpu]\nslot = 0\ntype = 0x0600\n",
                       .quiet_unclaimed = true}) {}
    void SetUp() override {
        BootedBoard::SetUp();
        ASSERT_NE(RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0), nullptr);
    }
};
const bool registered = (::testing::AddGlobalTestEnvironment(new KernelBoard), true);

constexpr u16 SYNC_WORD = 0x7FFF;

// What the callbacks saw: (callback, word), in order; the sync word only
// counts.
std::mutex g_lock;
std::vector<std::pair<char, u16>> g_seen;
int g_syncs = 0;

u32 record(char who, u16 v) {
    std::lock_guard<std::mutex> g(g_lock);
    if (v == SYNC_WORD)
        ++g_syncs;
    else
        g_seen.emplace_back(who, v);
    return 0;
}
int syncs() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_syncs;
}
u32 callback_a(connection_record*, u16 v) { return record('a', v); }

// Set, the next value blocks its callback until the test lets it go.
constexpr u16 BLOCK_WORD = 0x6666;
HANDLE g_release = nullptr;
volatile LONG g_blocked = 0;
u32 callback_blocking(connection_record*, u16 v) {
    if (v == BLOCK_WORD && g_release) {
        InterlockedExchange(&g_blocked, 1);
        WaitForSingleObject(g_release, INFINITE);
    }
    return 0;
}
u32 callback_b(connection_record*, u16 v) { return record('b', v); }

std::vector<std::pair<char, u16>> seen() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_seen;
}
void forget() {
    std::lock_guard<std::mutex> g(g_lock);
    g_seen.clear();
}

// A task's service request of class 5 through the kernel.
void post(u16 word) {
    os_call_table()[OS_POST_SRQ_WORD](LIB_SRQ_CLASS, word, 0, 0, 0, 0);
    sim::raise_sysintr(37);
}

// Waits until the callbacks have seen count values.
bool wait_seen(std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
        if (seen().size() >= count) return true;
        Sleep(1);
    }
    return false;
}

class ServiceThread : public lib_test::Library {
  protected:
    void SetUp() override {
        Library::SetUp();
        ASSERT_EQ(kob_init_lib(), 0u);
        // The version step of the connect is another part's subject.
        kob_connect_cpu(0, LIB_OWN_SLOT, 0, nullptr, &h_);
        lib_set_pending_error(ERR_OK);
        ASSERT_NE(h_, nullptr);
        ASSERT_EQ(h_->link_kind, LINK_KERNEL);
        board_ = h_->board;
    }
    // Posts the sync word until a callback has seen it: from then on the
    // thread's wait is registered with the host driver and nothing is lost.
    static void sync() {
        int before = syncs();
        for (int i = 0; i < 100; ++i) {
            post(SYNC_WORD);
            for (int k = 0; k < 50 && syncs() == before; ++k) Sleep(1);
            if (syncs() != before) {
                forget();
                return;
            }
        }
        FAIL() << "the service thread never took a value";
    }
    static DWORD priority_setting(bool* present) {
        HKEY key = nullptr;
        DWORD value = 0, size = sizeof value, type = 0;
        *present =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARNEK", 0, 0, &key) == ERROR_SUCCESS &&
            RegQueryValueExW(key, u"SrqPriority", nullptr, &type, reinterpret_cast<LPBYTE>(&value),
                             &size) == ERROR_SUCCESS;
        if (key) RegCloseKey(key);
        return value;
    }
    static void set_priority_setting(const DWORD* value) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TARNEK", 0, nullptr, 0, 0,
                                  nullptr, &key, &disposition),
                  ERROR_SUCCESS);
        if (value)
            RegSetValueExW(key, u"SrqPriority", 0, REG_DWORD, reinterpret_cast<const BYTE*>(value),
                           sizeof *value);
        else
            RegDeleteValueW(key, u"SrqPriority");
        RegCloseKey(key);
    }

    connection_record* h_ = nullptr;
    board_record* board_ = nullptr;
};

// The callback list lives as long as the process: the callbacks registered
// here stay registered for the tests after this one.
TEST_F(ServiceThread, ValuesReachEveryCallbackInOrderAndTheThreadEndsWithExit) {
    set_priority_setting(nullptr);
    ASSERT_EQ(kob_set_service(h_, callback_a), 0u);
    u32 thread = board_->service_thread;
    ASSERT_NE(thread, 0u);
    EXPECT_EQ(board_->service_thread_state, LIB_SRQ_RUNNING);
    EXPECT_EQ(h_->reference_count, 2);  // the thread holds one
    ASSERT_EQ(kob_set_service(h_, callback_b), 0u);
    ASSERT_EQ(kob_set_service(h_, callback_a), 0u);
    EXPECT_EQ(board_->service_thread, thread);  // started once

    // Without the value the registry afterwards holds the default.
    bool present = false;
    EXPECT_EQ(priority_setting(&present), LIB_SRQ_DEFAULT_PRIORITY);
    EXPECT_TRUE(present);
    EXPECT_EQ(CeGetThreadPriority(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(thread))),
              static_cast<int>(LIB_SRQ_DEFAULT_PRIORITY));

    sync();
    post(1);
    post(2);
    ASSERT_TRUE(wait_seen(6));
    const std::vector<std::pair<char, u16>> twice = {{'a', 1}, {'b', 1}, {'a', 1},
                                                     {'a', 2}, {'b', 2}, {'a', 2}};
    EXPECT_EQ(seen(), twice);

    // This process's notification value goes to the message step (which
    // reads nothing yet and delivers nothing); another process's, whose id
    // differs in the low byte, goes to the callbacks.
    forget();
    const u32 pid = board_->process_id;
    post(static_cast<u16>(lib_notify_value(pid)));
    const u16 other = static_cast<u16>(lib_notify_value(pid + 1));
    post(other);
    ASSERT_TRUE(wait_seen(3));
    Sleep(20);
    EXPECT_EQ(seen(),
              (std::vector<std::pair<char, u16>>{{'a', other}, {'b', other}, {'a', other}}));

    // A null callback is registered too and consumes values without effect.
    ASSERT_EQ(kob_set_service(h_, nullptr), 0u);
    forget();
    post(3);
    ASSERT_TRUE(wait_seen(3));
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);

    // The application's release leaves the record to the thread; the exit
    // wakes the thread, which drops it and ends within the second.
    connection_record* keep = h_;
    ASSERT_EQ(kob_exit_cpu(&h_), 0u);
    EXPECT_EQ(kob_get_slot(keep, nullptr, nullptr), 0u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kob_exit_lib(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(board_->service_thread_state, LIB_SRQ_ENDED);
    EXPECT_EQ(board_->service_thread, 0u);
    EXPECT_EQ(board_->first_connection, nullptr);
    EXPECT_EQ(board_->thread_holds_board, 0u);
}

TEST_F(ServiceThread, TheRegistrySettingGivesThePriority) {
    const DWORD setting = 150;
    set_priority_setting(&setting);
    ASSERT_EQ(kob_set_service(h_, callback_a), 0u);
    EXPECT_EQ(CeGetThreadPriority(
                  reinterpret_cast<HANDLE>(static_cast<uintptr_t>(board_->service_thread))),
              150);
    bool present = false;
    EXPECT_EQ(priority_setting(&present), 150u);
    set_priority_setting(nullptr);
    // Without a connection the thread is not started.
    board_record* b = board_;
    kob_exit_cpu(&h_);
    EXPECT_EQ(kob_exit_lib(), 0u);
    EXPECT_EQ(lib_start_srq_thread(b), ERR_HANDLE_INVALID);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
}

// A message callback and what it was called with.
struct Delivery {
    u32 channel = 0, user = 0, length = 0;
    u8 data[8] = {};
    int calls = 0;
};
Delivery g_delivery;
u32 on_message(u32 channel, u32 user, u32 length, const u8* data) {
    g_delivery.channel = channel;
    g_delivery.user = user;
    g_delivery.length = length;
    std::memcpy(g_delivery.data, data, length < 8 ? length : 8);
    ++g_delivery.calls;
    return 0;
}

TEST_F(ServiceThread, MessagesReachOnlyTheCallbackBlocksOfTheBoardsConnections) {
    callback_block live{}, second{}, forged{};
    for (callback_block* b : {&live, &second, &forged}) {
        b->channel = 0x1234;
        b->user_value = 77;
        std::memcpy(b->tag, LIB_CALLBACK_TAG, 4);
        b->callback = addr_of(reinterpret_cast<void*>(on_message));
    }
    second.user_value = 78;
    live.next = addr_of(&second);
    h_->first_callback_block = addr_of(&live);

    auto block = [](u32 n, u32 tag, u32 extra = 0) {
        std::vector<u8> b(8 + n + extra);
        std::memcpy(b.data(), &n, 4);
        std::memcpy(b.data() + 4, &tag, 4);
        for (u32 i = 0; i < n + extra; ++i) b[8 + i] = static_cast<u8>(0xA0 + i);
        return b;
    };
    std::vector<u8> m = block(3, addr_of(&second));
    EXPECT_TRUE(lib_deliver_message(board_, m.data(), static_cast<u32>(m.size())));
    EXPECT_EQ(g_delivery.calls, 1);
    EXPECT_EQ(g_delivery.channel, 0x1234u);
    EXPECT_EQ(g_delivery.user, 78u);
    EXPECT_EQ(g_delivery.length, 3u);
    EXPECT_EQ(g_delivery.data[2], 0xA2);

    // A look-alike block no connection made, a block without its marker or
    // callback, a block whose length disagrees with its size: all dropped.
    m = block(3, addr_of(&forged));
    EXPECT_FALSE(lib_deliver_message(board_, m.data(), static_cast<u32>(m.size())));
    second.tag[3] = 'X';
    m = block(3, addr_of(&second));
    EXPECT_FALSE(lib_deliver_message(board_, m.data(), static_cast<u32>(m.size())));
    live.callback = 0;
    m = block(3, addr_of(&live));
    EXPECT_FALSE(lib_deliver_message(board_, m.data(), static_cast<u32>(m.size())));
    live.callback = addr_of(reinterpret_cast<void*>(on_message));
    m = block(3, addr_of(&live), 1);
    EXPECT_FALSE(lib_deliver_message(board_, m.data(), static_cast<u32>(m.size())));
    EXPECT_FALSE(lib_deliver_message(board_, m.data(), 4));
    EXPECT_EQ(g_delivery.calls, 1);

    h_->first_callback_block = 0;
}

// Last in the program: the blocking callback stays registered.
TEST_F(ServiceThread, AThreadThatDoesNotEndIsLeftRunningWithWhatItHolds) {
    g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_EQ(kob_set_service(h_, callback_blocking), 0u);
    ASSERT_EQ(kob_set_service(h_, callback_a), 0u);  // sees the sync word
    sync();
    post(BLOCK_WORD);
    for (int i = 0; i < 2000 && !g_blocked; ++i) Sleep(1);
    ASSERT_TRUE(g_blocked);

    // The stop waits its second and returns; the thread, inside its
    // callback, is not suspended and keeps its connection.
    connection_record* keep = h_;
    ASSERT_EQ(kob_exit_cpu(&h_), 0u);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(kob_exit_lib(), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(board_->first_connection, nullptr);
    EXPECT_EQ(board_->thread_holds_board, 1u);
    EXPECT_EQ(keep->magic, LIB_MAGIC);

    // Let go, the thread leaves its callback, drops the record and ends.
    SetEvent(g_release);
    for (int i = 0; i < 2000 && board_->service_thread_state != LIB_SRQ_ENDED; ++i) Sleep(1);
    EXPECT_EQ(board_->service_thread_state, LIB_SRQ_ENDED);
    CloseHandle(g_release);
    g_release = nullptr;
    board_->thread_holds_board = 0;  // ended: the detach may free the board
}

}  // namespace
