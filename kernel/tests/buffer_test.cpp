// FIFO buffers and SRQ channels: capacity, partial transfers, try-locks,
// reuse by id, the 256-slot table, take-what-is-left storage, the pending
// channel in the cause word and channel 1 to the carrier's host link.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "buffer.h"
#include "bus.h"
#include "entry.h"
#include "kernel.h"
#include "kernel_test.h"
#include "sim/board.h"
#include "sim/board_memory.h"
#include "sim/clock.h"
#include "sim/device.h"
#include "sim/periph.h"

namespace {

constexpr u32 RAM_START = 0xA0100000;
constexpr u32 RAM_END = 0xA0200000;

struct Buffers : ::testing::Test {
    std::unique_ptr<sim::Board> board;
    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        sim::reset_peripherals();
        board = testsupport::board_from_text(ktest::cpu_only(0));
        ASSERT_TRUE(board);
        ktest::load_kernel();
        kernel_init_record r{RAM_START, RAM_END, 0, 0xA00F0000, 0x8000, 0x01400000};
        ASSERT_TRUE(k_io_control(IOCTL_K_INIT, &r, sizeof r, nullptr, 0, nullptr));
    }
    void TearDown() override { board.reset(); }

    static u32 os(u32 slot, u32 a = 0, u32 b = 0, u32 c = 0, u32 d = 0) {
        return os_call_table()[slot](a, b, c, d, 0, 0) & 0xFFFF;
    }
    // Creates a buffer; its index, or 0xFFFF with the error in *e.
    static u32 create(u32 size, u16 id = 1, u16 kind = 3, u32* e = nullptr, u32* got = nullptr) {
        u8 request[4], sz[4], index[4] = {0xFF, 0xFF, 0, 0};
        k_put16(request, kind);
        k_put16(request + 2, id);
        k_put32(sz, size);
        const u32 r = os(OS_CREATE_BUFFER, addr_of(request), addr_of(sz), addr_of(index));
        if (e) *e = r;
        if (got) *got = k_get32(sz);
        return r ? 0xFFFF : k_get32(index);
    }
    static std::pair<u32, u32> status(u32 index) {
        u8 used[4], free[4];
        os(OS_GET_BUFFER_STATUS, index, addr_of(used), addr_of(free));
        return {k_get32(used), k_get32(free)};
    }
    static u32 poll(u32* cause) {
        u8 out[4] = {};
        u32 n = 0;
        EXPECT_TRUE(k_io_control(IOCTL_K_POLL_STATUS, nullptr, 0, out, 4, &n));
        *cause = k_get32(out);
        return n;
    }
};

TEST_F(Buffers, CapacityAndWholeOrPartTransfers) {
    const u32 b = create(100);
    ASSERT_NE(b, 0xFFFFu);
    EXPECT_EQ(status(b), std::make_pair(0u, 100u));  // an empty ring holds nothing
    std::vector<u8> data(100);
    std::iota(data.begin(), data.end(), 0);
    EXPECT_EQ(os(OS_WRITE_BUFFER, b, 100, addr_of(data.data())), 0u);
    EXPECT_EQ(os(OS_WRITE_BUFFER_BYTE, b, 0x55), 0x24D7u);
    EXPECT_EQ(status(b), std::make_pair(100u, 0u));

    // Block and part writes against 9 free bytes.
    std::vector<u8> out(100);
    EXPECT_EQ(os(OS_READ_BUFFER, b, 9, addr_of(out.data())), 0u);
    EXPECT_EQ(os(OS_WRITE_BUFFER, b, 10, addr_of(data.data())), 0x24D7u);
    EXPECT_EQ(status(b).first, 91u);
    u8 len[4];
    k_put32(len, 10);
    EXPECT_EQ(os(OS_WRITE_BUFFER_PART, b, addr_of(len), addr_of(data.data())), 0u);
    EXPECT_EQ(k_get32(len), 9u);
    EXPECT_EQ(status(b), std::make_pair(100u, 0u));
    // The whole ring read back across its wrap.
    EXPECT_EQ(os(OS_READ_BUFFER, b, 100, addr_of(out.data())), 0u);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 91),
              std::vector<u8>(data.begin() + 9, data.end()));
    EXPECT_EQ(std::vector<u8>(out.begin() + 91, out.end()),
              std::vector<u8>(data.begin(), data.begin() + 9));

    // Three bytes held: a 4-byte read refuses, a peek leaves them, a part read takes them.
    EXPECT_EQ(os(OS_WRITE_BUFFER_WORD, b, 0xBBAA), 0u);
    EXPECT_EQ(os(OS_WRITE_BUFFER_BYTE, b, 0xCC), 0u);
    EXPECT_EQ(os(OS_READ_BUFFER, b, 4, addr_of(out.data())), 0x25D7u);
    EXPECT_EQ(os(OS_READ_BUFFER_DWORD, b, addr_of(out.data())), 0x25D7u);
    k_put32(len, 4);
    EXPECT_EQ(os(OS_PEEK_BUFFER_PART, b, addr_of(len), addr_of(out.data())), 0u);
    EXPECT_EQ(k_get32(len), 3u);
    EXPECT_EQ(os(OS_PEEK_BUFFER, b, 3, addr_of(out.data())), 0u);
    EXPECT_EQ(status(b).first, 3u);
    k_put32(len, 4);
    EXPECT_EQ(os(OS_READ_BUFFER_PART, b, addr_of(len), addr_of(out.data())), 0u);
    EXPECT_EQ(k_get32(len), 3u);
    EXPECT_EQ(std::vector<u8>(out.begin(), out.begin() + 3), (std::vector<u8>{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(os(OS_READ_BUFFER_BYTE, b, addr_of(out.data())), 0x25D7u);
    // Dword least significant byte first; clear drops what is held.
    EXPECT_EQ(os(OS_WRITE_BUFFER_DWORD, b, 0x44332211), 0u);
    EXPECT_EQ(os(OS_READ_BUFFER_WORD, b, addr_of(out.data())), 0u);
    EXPECT_EQ(k_get16(out.data()), 0x2211);
    EXPECT_EQ(os(OS_CLEAR_BUFFER, b), 0u);
    EXPECT_EQ(status(b).first, 0u);

    // Refused indexes: both status words 0.
    u8 used[4] = {1, 1, 1, 1}, free[4] = {1, 1, 1, 1};
    EXPECT_EQ(os(OS_GET_BUFFER_STATUS, 256, addr_of(used), addr_of(free)), 0x22D7u);
    EXPECT_EQ(k_get32(used) | k_get32(free), 0u);
    EXPECT_EQ(os(OS_WRITE_BUFFER_BYTE, 256, 1), 0x22D7u);
    EXPECT_EQ(os(OS_READ_BUFFER_BYTE, b + 1, addr_of(out.data())), 0x22D7u);
}

TEST_F(Buffers, TryLocksAnswerAtOnce) {
    const u32 b = create(16);
    u8 v = 0;
    g_buffers[b].write_lock = 1;  // a writer is inside
    EXPECT_EQ(os(OS_WRITE_BUFFER_BYTE, b, 1), 0x22D7u);
    EXPECT_EQ(os(OS_READ_BUFFER_BYTE, b, addr_of(&v)), 0x25D7u);  // the reader side is free
    EXPECT_EQ(os(OS_DELETE_BUFFER, b), 0x22D7u);
    g_buffers[b].write_lock = 0;
    g_buffers[b].read_lock = 1;  // a reader is inside
    EXPECT_EQ(os(OS_WRITE_BUFFER_BYTE, b, 1), 0u);
    EXPECT_EQ(os(OS_READ_BUFFER_BYTE, b, addr_of(&v)), 0x23D7u);
    EXPECT_EQ(os(OS_DELETE_BUFFER, b), 0x23D7u);
    EXPECT_EQ(g_buffers[b].write_lock, 0u);  // given back when the read lock failed
    EXPECT_EQ(g_buffers[b].in_use, 1u);
    g_buffers[b].read_lock = 0;
    EXPECT_EQ(os(OS_DELETE_BUFFER, b), 0u);
    EXPECT_EQ(os(OS_DELETE_BUFFER, b), 0x22D7u);
}

TEST_F(Buffers, ReuseBySameIdAndTheTableOf256) {
    for (u32 i = 0; i < 8; ++i) ASSERT_EQ(create(64, 2), i);
    EXPECT_EQ(os(OS_DELETE_BUFFER, 5), 0u);
    EXPECT_EQ(spb_get32(SPB_BUFFERS_DELETED), 1u);
    EXPECT_EQ(create(64, 3), 8u);   // another id takes a new slot
    EXPECT_EQ(create(100, 2), 9u);  // the same id, but more than slot 5 holds
    EXPECT_EQ(create(32, 2), 5u);   // fits: slot 5 again
    EXPECT_EQ(status(5), std::make_pair(0u, 32u));
    EXPECT_EQ(spb_get32(SPB_BUFFERS_DELETED), 0u);

    for (u32 i = 10; i < 256; ++i) ASSERT_EQ(create(4, 1), i);
    EXPECT_EQ(spb_get16(SPB_BUFFERS_CREATED), 256);
    EXPECT_EQ(os(OS_DELETE_BUFFER, 20), 0u);
    u32 e = 0;
    EXPECT_EQ(create(4, 2, 3, &e), 0xFFFFu);  // no slot left, and no match
    EXPECT_EQ(e, 0x0EE0u);
    EXPECT_EQ(create(4, 1), 20u);  // the matching deleted slot
    EXPECT_EQ(spb_get16(SPB_BUFFERS_CREATED), 256);
}

TEST_F(Buffers, TakeWhatIsLeftKeepsATrueCapacityAndFailuresFreeTheSlot) {
    // Kind 2 asks for more than kernel RAM holds and gets the rest.
    u32 got = 0, e = 0;
    const u32 b = create(0x200000, 0, 2, &e, &got);
    ASSERT_EQ(e, 0u);
    ASSERT_LT(got, 0x200000u);
    EXPECT_EQ(g_buffers[b].requested_size, got);
    EXPECT_EQ(status(b), std::make_pair(0u, got));
    std::vector<u8> data(got + 1, 0x5A);
    EXPECT_EQ(os(OS_WRITE_BUFFER, b, got + 1, addr_of(data.data())), 0x24D7u);
    EXPECT_EQ(os(OS_WRITE_BUFFER, b, got, addr_of(data.data())), 0u);
    EXPECT_EQ(status(b), std::make_pair(got, 0u));
    EXPECT_EQ(os(OS_WRITE_BUFFER_BYTE, b, 1), 0x24D7u);

    // Kernel RAM is gone: creation fails, and the slot is not kept.
    EXPECT_EQ(create(16, 0, 3, &e), 0xFFFFu);
    EXPECT_EQ(e, 0x0EE0u);
    EXPECT_EQ(spb_get16(SPB_BUFFERS_CREATED), 1);
    EXPECT_EQ(g_buffers[b + 1].write_lock | g_buffers[b + 1].read_lock | g_buffers[b + 1].in_use,
              0u);
    // A query request allocates nothing and is refused.
    EXPECT_EQ(create(16, 0, 0, &e), 0xFFFFu);
    EXPECT_EQ(e, 0x00DEu);
}

TEST_F(Buffers, IdsUpToSixteenAlignTheStorageAndLargerIdsAlignItToAWord) {
    struct Case {
        u16 id;
        u32 alignment;
    };
    for (const Case& c : {Case{0, 1}, Case{2, 4}, Case{5, 32}, Case{16, 0x10000}, Case{17, 4},
                          Case{200, 4}, Case{0xFFFF, 4}}) {
        spb_set32(SPB_RAM_NEXT, spb_get32(SPB_RAM_NEXT) | 1);  // an odd next-free address
        u32 e = 0;
        const u32 b = create(16, c.id, 3, &e);
        ASSERT_EQ(e, 0u) << c.id;
        EXPECT_EQ(g_buffers[b].id, c.id);
        EXPECT_EQ(g_buffers[b].start % c.alignment, 0u) << c.id;
    }
}

TEST_F(Buffers, SrqWordOnChannel3ReachesTheCauseWord) {
    u32 cause = 0;
    EXPECT_EQ(os(OS_POST_SRQ_WORD, 3, 0xBEEF), 0u);
    EXPECT_EQ(g_srq_channels[3].channel, 3);
    EXPECT_EQ(g_buffers[g_srq_channels[3].buffer].requested_size, 512u);
    EXPECT_EQ(g_pending_srq, 3u);
    EXPECT_FALSE(k_srq_signal_due());  // the host driver is not woken for channel 3
    EXPECT_EQ(os(OS_POST_SRQ_WORD, 5, 0x0001), 0u);
    EXPECT_TRUE(k_srq_signal_due());
    EXPECT_EQ(os(OS_POST_SRQ_WORD, 3, 0x0002), 0u);
    ASSERT_EQ(poll(&cause), 4u);
    EXPECT_EQ(cause, 0x0003BEEFu);
    // The next poll takes the lowest channel that holds words.
    ASSERT_EQ(poll(&cause), 4u);
    EXPECT_EQ(cause, 0x00030002u);
    ASSERT_EQ(poll(&cause), 4u);
    EXPECT_EQ(cause, 0x00050001u);
    EXPECT_EQ(poll(&cause), 0u);
    EXPECT_EQ(g_pending_srq, 0u);

    // A full channel refuses the word.
    for (u32 i = 0; i < 256; ++i) ASSERT_EQ(os(OS_POST_SRQ_WORD, 4, i), 0u);
    EXPECT_EQ(os(OS_POST_SRQ_WORD, 4, 0xFFFF), 0x24D7u);
    EXPECT_EQ(os(OS_POST_SRQ_WORD, 16, 1), 0x00DEu);
}

TEST_F(Buffers, SrqChannelOpenCloseAndInfo) {
    u8 v[3][2];
    EXPECT_EQ(os(OS_OPEN_SRQ_CHANNEL, 16, 1, 2, 3), 0x00DEu);
    EXPECT_EQ(os(OS_GET_SRQ_CHANNEL_INFO, 7, addr_of(v[0]), addr_of(v[1]), addr_of(v[2])), 0x91E0u);
    EXPECT_EQ(os(OS_OPEN_SRQ_CHANNEL, 7, 11, 22, 33), 0u);
    EXPECT_EQ(os(OS_OPEN_SRQ_CHANNEL, 7, 1, 2, 3), 0x90E0u);
    EXPECT_EQ(os(OS_GET_SRQ_CHANNEL_INFO, 7, addr_of(v[0]), addr_of(v[1]), addr_of(v[2])), 0u);
    EXPECT_EQ(k_get16(v[0]), 11);
    EXPECT_EQ(k_get16(v[1]), 22);
    EXPECT_EQ(k_get16(v[2]), 33);
    const u32 buffer = g_srq_channels[7].buffer;
    EXPECT_EQ(os(OS_CLOSE_SRQ_CHANNEL, 7), 0u);
    EXPECT_EQ(g_srq_channels[7].buffer, K_NO_BUFFER);
    EXPECT_EQ(g_buffers[buffer].in_use, 0u);
    EXPECT_EQ(os(OS_CLOSE_SRQ_CHANNEL, 7), 0x91E0u);
    // Opened again, the channel reuses the deleted buffer.
    EXPECT_EQ(os(OS_OPEN_SRQ_CHANNEL, 7, 0, 0, 0), 0u);
    EXPECT_EQ(g_srq_channels[7].buffer, buffer);
}

TEST_F(Buffers, HostChannelWordsGoToTheHostLinkOnePerStepWhileItIsFree) {
    sim::ModuleModel& link = board->cpu();
    g_ni_busy.exchange(0);
    g_wake_host.exchange(0);
    EXPECT_EQ(k_drain_host_channel(), 1u);  // closed
    EXPECT_EQ(os(OS_POST_SRQ_WORD, 1, 0x1111), 0u);
    EXPECT_EQ(os(OS_POST_SRQ_WORD, 1, 0x2222), 0u);
    EXPECT_EQ(g_wake_host.load(), 1u);
    EXPECT_EQ(g_pending_srq, 0u);
    u32 cause = 0;
    ASSERT_EQ(poll(&cause), 4u);
    EXPECT_EQ(cause & KCAUSE_NI_READY, KCAUSE_NI_READY);
    EXPECT_EQ(cause & KCAUSE_SRQ_MASK, 0u);

    // The host has not taken the previous word: nothing is sent.
    link.config_write(MREG_LINK, 1, 0xFFFF);
    link.config_write(MREG_LINK_DATA, 0, 0xFFFF);
    EXPECT_EQ(k_drain_host_channel(), 0u);
    EXPECT_EQ(link.config_read(MREG_LINK_DATA), 0);
    // Free: one word per step.
    link.config_write(MREG_LINK, 0, 0xFFFF);
    EXPECT_EQ(k_drain_host_channel(), 0u);
    EXPECT_EQ(link.config_read(MREG_LINK_DATA), 0x1111);
    EXPECT_EQ(link.config_read(MREG_LINK), 0);
    link.config_write(MREG_LINK, 1, 0xFFFF);
    EXPECT_EQ(k_drain_host_channel(), 0u);
    EXPECT_EQ(link.config_read(MREG_LINK_DATA), 0x1111);
    link.config_write(MREG_LINK, 0, 0xFFFF);
    EXPECT_FALSE(k_srq_send_host_word());  // the NI step's form: nothing more to send
    EXPECT_EQ(link.config_read(MREG_LINK_DATA), 0x2222);
    EXPECT_FALSE(k_srq_host_channel_has_data());

    // While the NI thread is busy the poster does not wake the host.
    g_wake_host.exchange(0);
    g_ni_busy.exchange(1);
    EXPECT_EQ(os(OS_POST_SRQ_WORD, 1, 0x3333), 0u);
    EXPECT_EQ(g_wake_host.load(), 0u);
    g_ni_busy.exchange(0);
}

}  // namespace
