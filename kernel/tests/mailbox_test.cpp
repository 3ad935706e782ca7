// Host command forwarding through the host mailbox, MAC_HOST_REPLY, and the
// carrier mailbox with a scripted partner bus master.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "dispatch_fixture.h"
#include "entry.h"
#include "irq.h"
#include "kernel_test.h"
#include "macro.h"
#include "mailbox.h"
#include "peku/host_mailbox.h"
#include "sim/board.h"

namespace {

using bytes = std::vector<u8>;

constexpr u32 MAILBOX = 0xA0300000;  // beside the kernel RAM of the fixture
constexpr u8 PARTNER = 0xEE;         // slot 14, layer 0

// The partner section adds a second bus master to the simulated board; partner() below relies on
// it being there.
std::string board_text() { return ktest::cpu_only(0) + "[partner]\nslot = 14\nlayer = 0\n"; }

host_mailbox& mb() { return *ptr_at<host_mailbox>(MAILBOX); }
// The state is the first word of the mailbox, so this refers to the same memory as mb(). It is
// atomic because a host thread may change it while the kernel side reads it.
std::atomic_ref<u32> state() { return std::atomic_ref<u32>(*ptr_at<u32>(MAILBOX)); }

// The host driver's side: takes the request and writes a reply frame.
void host_serves(const bytes& reply) {
    // The exchange claims the request and checks in one step that there was one. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_EQ(state().exchange(HSB_TAKEN), HSB_REQUEST);
    std::memcpy(mb().reply, reply.data(), reply.size());
    mb().reply_length = static_cast<u32>(reply.size());
    // The state changes last: whoever sees HSB_REPLY_READY must find the reply bytes and their
    // length already in place.
    state().exchange(HSB_REPLY_READY);
}

// The error code goes out low byte first, so 0x09E0 would end the reply as E0 09.
bytes error_reply(u8 code, error_code e) {
    return {code, 0x00, static_cast<u8>(e), static_cast<u8>(e >> 8)};
}

struct Mailbox : ktest::Dispatch {
    void SetUp() override { start(ktest::IRQ_IMAGE, board_text(), MAILBOX); }

    // IOCTL_K_MACRO with a reply area of cap bytes (0xCC beyond it must stay).
    static bytes run(const bytes& frame, u32 cap = 64) {
        // Eight guard bytes follow the capacity passed to IOControl; the loop below checks that
        // they still hold 0xCC. The result is then cut to the length the kernel reported.
        bytes out(cap + 8, 0xCC);
        u32 n = 0;
        EXPECT_EQ(IOControl(0, IOCTL_K_MACRO, const_cast<u8*>(frame.data()),
                            static_cast<u32>(frame.size()), out.data(), cap, &n),
                  1);
        for (u32 i = cap; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xCC) << "written past the capacity at " << i;
        out.resize(n);
        return out;
    }
    // Reading the status uses up the host request bit: a second call without a new request no
    // longer shows it.
    static u32 poll_status() {
        u32 cause = 0;
        EXPECT_EQ(IOControl(0, IOCTL_K_POLL_STATUS, nullptr, 0, &cause, 4, nullptr), 1);
        return cause;
    }

    sim::MailboxPartner& partner() { return *board->partner(); }
    // One call of the mailbox service as the dispatcher makes it.
    static void poll() {
        u32 s = k_irq_off();
        k_mbox_poll();
        k_irq_restore(s);
    }
};

// A long frame: the u16 at 2 counts the bytes after the first two, so 10 stands for 12 bytes in
// all, the closing zero of the name included.
const bytes OPEN = {HOST_FILE_OPEN, 0x4F, 0x0A, 0x00, 0x01, 0x00, 'a', '.', 't', 'x', 't', 0};

TEST_F(Mailbox, QueuesTheFrameAndAsksForTheHost) {
    EXPECT_EQ(poll_status() & KCAUSE_HOST_REQUEST, 0u);
    // The capacity of 100 differs from run's default so that the check of reply_capacity below
    // proves it was passed on.
    EXPECT_EQ(run(OPEN, 100), error_reply(HOST_FILE_OPEN, HOST_QUEUED));
    EXPECT_EQ(state().load(), HSB_REQUEST);
    EXPECT_EQ(mb().request_length, OPEN.size());
    EXPECT_EQ(bytes(mb().request, mb().request + OPEN.size()), OPEN);
    // Until the host answers, the reply area holds the same four-byte queued answer that the
    // caller received.
    EXPECT_EQ(mb().reply_length, 4u);
    EXPECT_EQ(bytes(mb().reply, mb().reply + 4), error_reply(HOST_FILE_OPEN, HOST_QUEUED));
    EXPECT_EQ(mb().reply_capacity, 100u);
    EXPECT_EQ(g_wake_host.load(), 1u);
    EXPECT_NE(poll_status() & KCAUSE_HOST_REQUEST, 0u);
    EXPECT_EQ(poll_status() & KCAUSE_HOST_REQUEST, 0u);  // once per request

    // A second host command before the reply was fetched changes nothing.
    const bytes close = {HOST_FILE_CLOSE, 0x04, 1, 2, 3, 4};
    // The refusal must leave the mailbox untouched: the length and first byte still belong to
    // OPEN, and no new request is signalled to the host.
    EXPECT_EQ(run(close), error_reply(HOST_FILE_CLOSE, HOST_BUSY));
    EXPECT_EQ(mb().request_length, OPEN.size());
    EXPECT_EQ(mb().request[0], HOST_FILE_OPEN);
    EXPECT_EQ(poll_status() & KCAUSE_HOST_REQUEST, 0u);
}

TEST_F(Mailbox, EveryHostCodeIsForwarded) {
    for (u8 code : {HOST_FILE_OPEN, HOST_FILE_CLOSE, HOST_FILE_READ, HOST_FILE_WRITE,
                    HOST_LOAD_TASK, HOST_LOAD_MDD, HOST_FILE_SEEK, HOST_SETTINGS}) {
        EXPECT_EQ(run({code, 0x00}), error_reply(code, HOST_QUEUED)) << int(code);
        EXPECT_EQ(mb().request[0], code);
        // No host serves this test, so the mailbox is freed by hand; otherwise the next code would
        // be answered with HOST_BUSY.
        state().exchange(HSB_IDLE);
    }
}

TEST_F(Mailbox, ReplyFollowsTheStates) {
    const bytes fetch = {MAC_HOST_REPLY, 0xD0};
    // With nothing queued there is no reply to wait for, so the answer is a plausibility error and
    // not HOST_BUSY.
    EXPECT_EQ(run(fetch), error_reply(MAC_HOST_REPLY, ERR_PLAUSIBILITY));
    run(OPEN);
    EXPECT_EQ(run(fetch), error_reply(MAC_HOST_REPLY, HOST_BUSY));
    state().exchange(HSB_TAKEN);
    EXPECT_EQ(run(fetch), error_reply(MAC_HOST_REPLY, HOST_BUSY));
    // host_serves expects to find HSB_REQUEST, so the state is put back from HSB_TAKEN first.
    state().exchange(HSB_REQUEST);
    host_serves({0x70, 0x06, 0x78, 0x56, 0x34, 0x12});
    // The host's frame is wrapped in a long reply: 4 head bytes and 6 host bytes give the length
    // 0x0A. Fetching it also frees the mailbox, so a second fetch finds nothing.
    EXPECT_EQ(run(fetch), (bytes{0x77, 0x01, 0x0A, 0x00, 0x70, 0x06, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(state().load(), HSB_IDLE);
    EXPECT_EQ(run(fetch), error_reply(MAC_HOST_REPLY, ERR_PLAUSIBILITY));
    // A state the protocol does not know frees the mailbox.
    state().exchange(7);
    EXPECT_EQ(run(fetch), error_reply(MAC_HOST_REPLY, ERR_PLAUSIBILITY));
    EXPECT_EQ(state().load(), HSB_IDLE);
    EXPECT_EQ(run(OPEN), error_reply(HOST_FILE_OPEN, HOST_QUEUED));
}

TEST_F(Mailbox, ReplyIsCutToTheCapacity) {
    run(OPEN);
    host_serves({0x72, 0x01, 0x0A, 0x00, 1, 2, 3, 4, 5, 6});
    // Of the 8 bytes allowed, 4 go to the outer head, leaving room for 4 of the host's 10. The
    // outer length says 8, while the inner head keeps the host's own 0x0A.
    EXPECT_EQ(run({MAC_HOST_REPLY, 0xD0}, 8),
              (bytes{0x77, 0x01, 0x08, 0x00, 0x72, 0x01, 0x0A, 0x00}));
    EXPECT_EQ(state().load(), HSB_IDLE);  // the rest is gone
    EXPECT_EQ(run({MAC_HOST_REPLY, 0xD0}), error_reply(MAC_HOST_REPLY, ERR_PLAUSIBILITY));

    // A reply length past the mailbox's reply area is cut to the area.
    run(OPEN);
    host_serves({0x72, 0x02});
    // Set after host_serves, which stores the true length of 2. The capacity of 20000 in the fetch
    // leaves the mailbox's reply area as the limit that cuts the reply.
    mb().reply_length = 0xFFFFFFFF;
    bytes r = run({MAC_HOST_REPLY, 0xD0}, 20000);
    ASSERT_EQ(r.size(), HOST_MAILBOX_REPLY_SIZE + 4);
    EXPECT_EQ(k_get16(r.data() + 2), HOST_MAILBOX_REPLY_SIZE + 4);
}

TEST_F(Mailbox, FrameLongerThanTheRequestAreaIsRefused) {
    bytes big(HOST_MAILBOX_REQUEST_SIZE + 1, 0);
    big[0] = HOST_FILE_WRITE;
    big[1] = 0x0F;
    // The length word matches the frame's real size, so it is the size of the request area that
    // causes the refusal and not an inconsistent frame. It is rewritten below after the frame
    // shrinks by one byte to the largest size accepted.
    k_put16(big.data() + 2, static_cast<u16>(big.size() - 2));
    EXPECT_EQ(run(big), error_reply(HOST_FILE_WRITE, k_macro_refusal(HOST_FILE_WRITE)));
    EXPECT_EQ(state().load(), HSB_IDLE);
    big.pop_back();
    k_put16(big.data() + 2, static_cast<u16>(big.size() - 2));
    EXPECT_EQ(run(big), error_reply(HOST_FILE_WRITE, HOST_QUEUED));
    EXPECT_EQ(mb().request_length, HOST_MAILBOX_REQUEST_SIZE);
}

TEST_F(Mailbox, ServedByAHostThread) {
    std::atomic<bool> stop{false};
    std::thread host([&] {
        while (!stop.load()) {
            // The host thread spins until a request appears and touches the request bytes only
            // after that, since the kernel side fills them before it sets the state.
            if (state().load() != HSB_REQUEST) continue;
            state().exchange(HSB_TAKEN);
            const u8 code = mb().request[0];
            // Byte 2 carries the round number i. Echoing it lets the test tell this round's reply
            // from one left over from the round before.
            const u8 tag = mb().request[2];
            mb().reply[0] = code;
            mb().reply[1] = 0x03;
            mb().reply[2] = tag;
            mb().reply_length = 3;
            state().exchange(HSB_REPLY_READY);
        }
    });
    for (u8 i = 0; i < 50; ++i) {
        ASSERT_EQ(run({HOST_FILE_CLOSE, 0x04, i, 0, 0, 0}),
                  error_reply(HOST_FILE_CLOSE, HOST_QUEUED));
        bytes r;
        // The bound keeps a host that never answers from hanging the test: r then still holds the
        // HOST_BUSY reply and the comparison below fails.
        for (int tries = 0; tries < 1000000; ++tries) {
            r = run({MAC_HOST_REPLY, 0xD0});
            if (r != error_reply(MAC_HOST_REPLY, HOST_BUSY)) break;
        }
        ASSERT_EQ(r, (bytes{0x77, 0x01, 0x07, 0x00, HOST_FILE_CLOSE, 0x03, i}));
    }
    stop.store(true);
    host.join();
}

TEST_F(Mailbox, NoMailboxAnswersNotImplemented) {
    // Starts the board again in place of the one from SetUp, this time with mailbox address 0,
    // which means there is no host mailbox.
    start(ktest::IRQ_IMAGE, board_text(), 0);
    EXPECT_EQ(run(OPEN), error_reply(HOST_FILE_OPEN, ERR_NOT_IMPLEMENTED));
    EXPECT_EQ(run({MAC_HOST_REPLY, 0xD0}), error_reply(MAC_HOST_REPLY, ERR_NOT_IMPLEMENTED));
    EXPECT_EQ(poll_status() & KCAUSE_HOST_REQUEST, 0u);
}

// ---- the carrier mailbox ---------------------------------------------------

// What a probe handler saw of the last frame it ran.
struct seen_frame {
    u32 runs = 0;
    bytes frame;
    u32 capacity = 0;
    // Kept as integers because only the alignment is checked; the buffers themselves are not read
    // again after the handler returns.
    uintptr_t frame_address = 0, reply_address = 0;
};
// Global because probe is a plain function in the macro table and gets no pointer to the fixture.
// SetUp clears it for each test.
seen_frame g_seen;

// Records the frame and answers a long reply of up to 8 data bytes 0xA0,
// 0xA1, ..., as many as the capacity holds.
u32 probe(const u8* frame, u32 length, u8* reply, u32 capacity, u32* reply_length) {
    ++g_seen.runs;
    g_seen.frame.assign(frame, frame + length);
    g_seen.capacity = capacity;
    g_seen.frame_address = reinterpret_cast<uintptr_t>(frame);
    g_seen.reply_address = reinterpret_cast<uintptr_t>(reply);
    // At most 12 bytes: the 4-byte head and 8 data bytes. A capacity of 8 gives n = 8 and the data
    // A0 to A3. The length word counts the head too.
    const u32 n = capacity < 12 ? capacity : 12;
    reply[0] = frame[0];
    reply[1] = MLEN_REPLY_LONG;
    k_put16(reply + 2, static_cast<u16>(n));
    for (u8 i = 0; i + 4u < n; ++i) reply[4 + i] = static_cast<u8>(0xA0 + i);
    *reply_length = n;
    return 0;
}

// Puts probe into the macro table for a test code and for MAC_CALL_FUNC, so the tests see exactly
// which frame, capacity and buffer addresses the carrier mailbox hands to a handler.
struct CarrierMailbox : Mailbox {
    static constexpr u8 PROBE = 0xF0;
    void SetUp() override {
        Mailbox::SetUp();
        g_seen = {};
        g_macro_table[PROBE] = probe;
        g_macro_table[MAC_CALL_FUNC] = probe;
    }
    // Feeds raw words as if PARTNER had sent them, which lets a test stop in the middle of a
    // frame; partner().send takes a frame as bytes.
    void push(std::vector<u16> words) { board->carrier().push_mailbox(PARTNER, words); }
};

TEST_F(CarrierMailbox, FrameCompletesAfterItsWords) {
    // Two parameter bytes (request nibble 2): complete after two words.
    push({0x6200 | PROBE});
    poll();
    EXPECT_EQ(g_seen.runs, 0u);
    EXPECT_TRUE(partner().words().empty());
    push({0xBBAA});
    poll();
    ASSERT_EQ(g_seen.runs, 1u);
    EXPECT_EQ(g_seen.frame, (bytes{PROBE, 0x62, 0xAA, 0xBB}));
    EXPECT_EQ(g_seen.capacity, 8u);  // six reply data bytes and the head
    EXPECT_EQ(partner().reply(), (bytes{PROBE, 0x01, 8, 0, 0xA0, 0xA1, 0xA2, 0xA3}));

    // A long frame whose second word is 6: complete after four words.
    partner().clear();
    // The length word 6 plus the first two bytes makes 8 bytes, or four words. Only three are sent
    // here, so the first poll must keep them and run nothing.
    push({0xD000 | 0x0D00 | PROBE, 6, 0x2211});
    poll();
    EXPECT_EQ(g_seen.runs, 1u);
    push({0x4433});
    poll();
    ASSERT_EQ(g_seen.runs, 2u);
    EXPECT_EQ(g_seen.frame, (bytes{PROBE, 0xDD, 6, 0, 0x11, 0x22, 0x33, 0x44}));
    EXPECT_EQ(g_seen.capacity, K_MBOX_BUFFER);
    EXPECT_TRUE(partner().reply_complete());
}

TEST_F(CarrierMailbox, CallFuncDataLiesOnWordBoundaries) {
    partner().send({0x44, 0xEE, 10, 0, 8, 0, 1, 0, 2, 0, 0x5A, 0xA5});
    poll();
    ASSERT_EQ(g_seen.runs, 1u);
    EXPECT_EQ(g_seen.frame, (bytes{0x44, 0xEE, 10, 0, 8, 0, 1, 0, 2, 0, 0x5A, 0xA5}));
    // Parameters start at byte 10 of the frame and reply data at byte 6, so both buffers must
    // begin two bytes past a multiple of 4. The capacity is two bytes below that of the long frame
    // in the test before.
    EXPECT_EQ((g_seen.frame_address + 10) % 4, 0u);
    EXPECT_EQ((g_seen.reply_address + 6) % 4, 0u);
    EXPECT_EQ(g_seen.capacity, K_MBOX_BUFFER - 2);
    EXPECT_EQ(partner().reply(),
              (bytes{0x44, 0x01, 12, 0, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7}));
}

TEST_F(CarrierMailbox, DispatcherAnswersThroughThePartner) {
    auto dispatch = [] {
        u32 request = 0;
        u32 s = k_irq_off();
        // Goes through the interrupt hook instead of calling k_mbox_poll directly, so this also
        // covers the dispatcher finding the mailbox line high.
        k_irq_hook(&request);
        k_irq_restore(s);
    };
    // One frame per call; the line stays high while the next one waits.
    partner().send({MAC_SYNC, 0x00});
    partner().send({MAC_TYPE_CHECK, 0x20});
    dispatch();
    EXPECT_EQ(partner().reply(), (bytes{MAC_SYNC, 0x02}));
    EXPECT_TRUE(k_gpio_high(K_GPIO_MAILBOX));
    dispatch();
    // The partner collects words until clear() is called, so the second check sees both replies in
    // order.
    EXPECT_EQ(partner().reply(), (bytes{MAC_SYNC, 0x02, MAC_TYPE_CHECK, 0x04, 0x16, 0x00}));
    EXPECT_EQ(board->carrier().mailbox_words(), 0u);
    EXPECT_FALSE(k_gpio_high(K_GPIO_MAILBOX));
}

TEST_F(CarrierMailbox, OversizedFrameIsRefusedAndTheNextOneServed) {
    bytes big(12002, 0);
    big[0] = PROBE;
    big[1] = 0xDD;
    // 12000 plus the first two bytes is the frame's true size of 12002, so only its size can be
    // the reason for refusal.
    k_put16(big.data() + 2, 12000);
    partner().send(big);
    partner().send({MAC_SYNC, 0x00});
    // One poll must take in the whole oversized frame and answer it. Words left behind would be
    // read as the head of the next frame, and the MAC_SYNC below would fail.
    poll();
    EXPECT_EQ(g_seen.runs, 0u);
    EXPECT_EQ(partner().reply(), error_reply(PROBE, k_macro_refusal(PROBE)));
    partner().clear();
    poll();
    EXPECT_EQ(partner().reply(), (bytes{MAC_SYNC, 0x02}));
}

TEST_F(CarrierMailbox, BusyPartnerIsWaitedForAtMostTheBudget) {
    // With a limit given the partner becomes free again while the kernel waits, and the reply
    // arrives. Without one, as further down, it stays busy until set_busy(false).
    partner().set_busy(true, 1000);
    partner().send({MAC_SYNC, 0x00});
    poll();
    EXPECT_EQ(partner().reply(), (bytes{MAC_SYNC, 0x02}));

    // A partner that stays busy loses the reply; the next frame starts clean.
    partner().clear();
    partner().set_busy(true);
    partner().send({MAC_TYPE_CHECK, 0x20});
    poll();
    EXPECT_TRUE(partner().words().empty());
    partner().set_busy(false);
    partner().send({MAC_SYNC, 0x00});
    poll();
    EXPECT_EQ(partner().reply(), (bytes{MAC_SYNC, 0x02}));
}

TEST_F(CarrierMailbox, HostCommandAndItsReplyThroughTheCarrier) {
    partner().send({HOST_FILE_CLOSE, 0x04, 1, 2, 3, 4});
    poll();
    EXPECT_EQ(partner().reply(), error_reply(HOST_FILE_CLOSE, HOST_QUEUED));
    // The reply nibble of length code 0x04 is 0, yet the capacity passed on is 4, just enough for
    // an error reply.
    EXPECT_EQ(mb().reply_capacity, 4u);
    // The host side works on the host mailbox directly, while the request and the fetch travel
    // over the carrier. The fetched reply is 4 head bytes and the host's 2, hence the length 6.
    host_serves({HOST_FILE_CLOSE, 0x02});
    partner().clear();
    partner().send({MAC_HOST_REPLY, 0xD0});
    poll();
    EXPECT_EQ(partner().reply(), (bytes{0x77, 0x01, 0x06, 0x00, HOST_FILE_CLOSE, 0x02}));
    EXPECT_EQ(state().load(), HSB_IDLE);
}

}  // namespace
