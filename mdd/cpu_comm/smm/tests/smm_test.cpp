// The message driver's module code on the framework build 2014 beside the
// kernel's objects: channels through the driver's service entry and
// IOControl as the loaders and the library reach them, service requests
// read from the kernel's SRQ channels, and the kernel's NI runner stepped
// by the test, which runs the driver's dispatch step once the local queue
// is bound.
#include <atomic>
#include <thread>

#include "buffer.h"
#include "mdd_test.h"
#include "peku/module_types.h"
#include "smm.h"
#include "testsupport/message.h"
#include "tick.h"

namespace {

constexpr u16 TASK = SMM_SLOT_ADDRESS;
constexpr u16 HOST = 5;  // a host queue's id, so its SRQ channel
constexpr u16 WORD = 0x07CB;
constexpr u32 TAG = 0xC0DE1234;
constexpr u32 HEAD = sizeof(smm_message_head);

std::vector<u8> open_record(u16 kind, u16 id, u16 key = 0, u16 word = WORD, u32 tag = TAG,
                            u16 flags = 0) {
    const smm_open_record r = testsupport::message_open_record(kind, flags, key, id, word, tag);
    const u8* b = reinterpret_cast<const u8*>(&r);
    return {b, b + sizeof r};
}

// What local-queue callbacks received, in order.
struct delivery {
    u32 user, id;
    std::vector<u8> data;
};
std::vector<delivery> g_calls;
u32 record_call(u32 user, u32 id, u32 length, const void* data) {
    const u8* d = static_cast<const u8*>(data);
    g_calls.push_back({user, id, {d, d + length}});
    return 0x5555;  // ignored by the driver
}

struct Smm : mtest::Framework {
    void SetUp() override {
        driver_key = MDD_KEY_MESSAGE;
        mtest::Framework::SetUp();
        g_calls.clear();
        u32 init = 0;
        ASSERT_TRUE(ioctl(IOCTL_MDD_GET_INIT, nullptr, 0, &init, 4));
        ASSERT_TRUE(ioctl(IOCTL_MDD_INIT, nullptr, 0, nullptr, 0));
        const u32 d = descriptor(TASK);
        task_registration_record r{init, d, MDD_KEY_MESSAGE, 0, TASK, 0, 0, 0, 0x0600, 0, 0};
        task_registration_reply reply{};
        ASSERT_EQ(mtest::os(OS_INSTALL_TASK, addr_of(&r), addr_of(&reply)), 0u);
        ASSERT_EQ(mtest::os(OS_WRITE_PAR_USHORT, TASK, 28, SMM_SLOT_ADDRESS), 0u);
        ASSERT_EQ(mtest::os(OS_CALL_TASK_PROC, TASK, SVC_START), 0u);
    }
    static smm_object* obj() { return static_cast<smm_object*>(mdd_get_instance(TASK)); }

    static u32 open(const std::vector<u8>& record, u32* status = nullptr) {
        const mtest::entry_result r =
            entry(TASK & 0xFF, SVC_OPEN_CHANNEL, record.data(), static_cast<u16>(record.size()), 4);
        if (status) *status = r.status;
        return r.status == 0 ? mdd_get32(r.out.data()) : 0;
    }
    static u32 open_ok(const std::vector<u8>& record) {
        u32 status = 0xFFFF;
        const u32 h = open(record, &status);
        EXPECT_EQ(status, 0u);
        return h;
    }
    static u16 send(u32 h, std::vector<u8> data) {
        u16 n = static_cast<u16>(data.size());
        data.resize(data.size() + 1);
        return access(IOCTL_MDD_WRITE, h, DT_BLOCK, data.data(), &n);
    }
    static u16 send(u32 h, u32 n, u8 fill) { return send(h, std::vector<u8>(n, fill)); }
    // One read with the given room; the block read in *out.
    static u16 receive(u32 h, std::vector<u8>* out, u16 room = SMM_BLOCK_MAX) {
        out->assign(room + 1u, 0xEE);
        u16 n = room;
        const u16 st = access(IOCTL_MDD_READ, h, DT_BLOCK, out->data(), &n);
        out->resize(n);
        return st;
    }
    static u16 attach(u32 h, u32 user, u32 id) {
        u32 request[4] = {user, id, 0, 0};
        u16 n = sizeof request;
        return command(h, CHC_ATTACH_EVENT, &n, request);
    }
    // The words posted on an SRQ channel since the last call.
    static std::vector<u16> posted(u32 channel = HOST) {
        std::vector<u16> words;
        u16 w = 0;
        while (k_read_srq_word(channel, &w) == 0) words.push_back(w);
        return words;
    }
    static smm_queue* queue(u32 h) {
        return ptr_at<smm_queue>(smm_of(ptr_at<channel_node>(h))->queue);
    }
    static u32 list_length(smm_queue* q) {
        u32 n = 0;
        for (; q; q = ptr_at<smm_queue>(q->next)) ++n;
        return n;
    }
    // Host sends until the queue holds exactly `free` free bytes, read back
    // from the queue; the words posted meanwhile are dropped.
    static void fill_to(u32 h, u32 free) {
        smm_queue* q = queue(h);
        while (q->free - free >= SMM_BLOCK_MAX) {
            ASSERT_EQ(send(h, SMM_DATA_MAX, 1), 0u);
        }
        if (q->free > free) {
            ASSERT_EQ(send(h, q->free - free - HEAD, 2), 0u);
        }
        ASSERT_EQ(q->free, free);
        posted();
    }
};

TEST_F(Smm, IdentityStartAndOneInstance) {
    EXPECT_EQ(mdd_class.key, 0x8FFF);
    EXPECT_EQ(mdd_class.module_id, 0x2B67);
    EXPECT_STREQ(mdd_class.models, "Message MDD");
    EXPECT_STREQ(mdd_version_text, "1.F.001");
    const u16 rows[][2] = {{0xFFFF, 'A'}, {MDD_REVISION_END, MDD_REVISION_END}};
    for (u32 i = 0; i < 2; ++i) {
        mdd_revision_answer a{};
        EXPECT_TRUE(ioctl(IOCTL_MDD_GET_REVISION, &i, 4, &a, sizeof a));
        EXPECT_EQ(a.variant, rows[i][0]);
        EXPECT_EQ(a.letter, rows[i][1]);
    }
    EXPECT_EQ(obj()->base.par.state, MDD_STATE_STARTED);
    EXPECT_EQ(obj()->base.par.caption_capacity, 0);
    EXPECT_EQ(obj()->work_block | obj()->bound | obj()->pending_close, 0u);
    u8 answer[4] = {};
    EXPECT_EQ(mdd_class.methods[METHOD_QUERY_VALUE].function != 0, true);
    EXPECT_EQ(ptr_at<u32(void*, void*, void*)>(mdd_class.methods[METHOD_QUERY_VALUE].function)(
                  obj(), answer, answer),
              ERR_NOT_IMPLEMENTED);
}

TEST_F(Smm, OpenRefusalsAndChannelShape) {
    u32 st = 0;
    std::vector<u8> shorter = open_record(CHK_MSG_RECEIVE, HOST);
    shorter.pop_back();
    EXPECT_EQ(open(shorter, &st), 0u);
    EXPECT_EQ(st, ERR_IN_PARAM_COUNT);
    EXPECT_EQ(open(open_record(0x0D05, HOST), &st), 0u);
    EXPECT_EQ(st, param_error(0));
    EXPECT_EQ(smm_active_list(), nullptr);  // nothing set up for either

    const u32 rx = open_ok(open_record(CHK_MSG_RECEIVE, HOST));
    const u32 tx = open_ok(open_record(CHK_MSG_SEND, HOST));
    for (u32 h : {rx, tx}) {
        u32 v = 0;
        u16 n = 4;
        EXPECT_EQ(command(h, CHC_GET_TYPE, &n, &v), 0u);
        EXPECT_EQ(v, DT_BLOCK);
        EXPECT_EQ(command(h, CHC_GET_SIZE, &n, &v), 0u);
        EXPECT_EQ(v, 8u);
        EXPECT_EQ(command(h, CHC_GET_LARGEST_SIZE, &n, &v), 0u);
        EXPECT_EQ(v, 512u);
        EXPECT_EQ(command(h, CHC_GET_CAPTION_SIZE, &n, &v), 0u);
        EXPECT_EQ(v, 0u);
        // The module list: 145, then 72, after the framework's 23 codes.
        u8 list[128] = {};
        n = sizeof list;
        ASSERT_EQ(command(h, CHC_LIST_CODES, &n, list), 0u);
        EXPECT_EQ(mdd_get16(list), 27);
        EXPECT_EQ(mdd_get16(list + sizeof(code_list_record)), CHC_ATTACH_EVENT);
        EXPECT_EQ(mdd_get16(list + sizeof(code_list_record) + 2), CHC_STATUS);
        // 72 is not answered by the driver: the framework's default.
        n = 4;
        EXPECT_EQ(command(h, CHC_STATUS, &n, &v), ERR_NO_ACCESS_SERVICE);
    }
    // A receive channel does not write, a send channel does not read.
    std::vector<u8> out;
    EXPECT_EQ(send(rx, 4, 0), ERR_NO_ACCESS_SERVICE);
    EXPECT_EQ(receive(tx, &out), ERR_NO_ACCESS_SERVICE);
    // Both ends on one queue, set up once.
    EXPECT_EQ(queue(rx), queue(tx));
    EXPECT_EQ(queue(rx)->refs, 2);
    EXPECT_EQ(queue(rx)->free, SMM_RING_SIZE);
    EXPECT_EQ(queue(rx)->flags, SMM_QUEUE_SPACE_POSTED);
}

TEST_F(Smm, HostQueueMessagesZeroBytesWrapAndExactFill) {
    const u32 rx = open_ok(open_record(CHK_MSG_RECEIVE, HOST));
    const u32 tx = open_ok(open_record(CHK_MSG_SEND, HOST));
    smm_queue* q = queue(rx);
    std::vector<u8> out;

    // A 0-byte message takes 8 ring bytes; its read is the head alone.
    ASSERT_EQ(send(tx, {}), 0u);
    EXPECT_EQ(q->free, SMM_RING_SIZE - HEAD);
    EXPECT_EQ(posted(), std::vector<u16>{WORD});
    ASSERT_EQ(receive(rx, &out), 0u);
    EXPECT_EQ(out, (std::vector<u8>{0, 0, 0, 0, 0x34, 0x12, 0xDE, 0xC0}));
    EXPECT_EQ(q->free, SMM_RING_SIZE);
    EXPECT_EQ(q->count, 0u);

    // Move the pointers to 5 bytes before the ring's end: the next message
    // straddles it, head and data alike, and reads back whole.
    const u32 lead = SMM_RING_SIZE - 5;
    while (q->write - q->ring_start + SMM_BLOCK_MAX <= lead) {
        ASSERT_EQ(send(tx, SMM_DATA_MAX, 0x11), 0u);
        ASSERT_EQ(receive(rx, &out), 0u);
    }
    ASSERT_EQ(send(tx, lead - (q->write - q->ring_start) - HEAD, 0x22), 0u);
    ASSERT_EQ(receive(rx, &out), 0u);
    ASSERT_EQ(q->write, q->ring_last - 4);
    std::vector<u8> data(100);
    for (u32 i = 0; i < data.size(); ++i) data[i] = static_cast<u8>(i + 1);
    ASSERT_EQ(send(tx, data), 0u);
    EXPECT_LT(q->write, q->read);
    ASSERT_EQ(receive(rx, &out), 0u);
    ASSERT_EQ(out.size(), HEAD + data.size());
    EXPECT_EQ(mdd_get16(out.data()), 100);
    EXPECT_EQ(mdd_get32(out.data() + 4), TAG);
    EXPECT_EQ(std::vector<u8>(out.begin() + HEAD, out.end()), data);
    EXPECT_EQ(q->free, SMM_RING_SIZE);
    posted();

    // A message that exactly fills the free space is taken; the next one
    // is refused, posts the write failure and leaves the queue as it was.
    fill_to(tx, 300);
    ASSERT_EQ(send(tx, 300 - HEAD, 3), 0u);
    EXPECT_EQ(q->free, 0u);
    EXPECT_EQ(posted(), std::vector<u16>{WORD});
    const u32 count = q->count;
    EXPECT_EQ(send(tx, {}), ERR_BUFFER_FULL);
    EXPECT_EQ(posted(), std::vector<u16>{SMM_EV_WRITE_FAILED});
    EXPECT_EQ(q->count, count);
}

TEST_F(Smm, ReadsAndSendsOutsideTheBlockTakeNothing) {
    const u32 rx = open_ok(open_record(CHK_MSG_RECEIVE, HOST));
    const u32 tx = open_ok(open_record(CHK_MSG_SEND, HOST));
    smm_queue* q = queue(rx);
    std::vector<u8> out;
    // An empty queue: no data, nothing moves.
    EXPECT_EQ(receive(rx, &out), ERR_NO_DATA);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(q->free, SMM_RING_SIZE);
    EXPECT_EQ(q->count, 0u);
    // A host queue takes blocks of up to 512 bytes, its largest transfer; a
    // longer one is refused before the ring.
    EXPECT_EQ(send(tx, SMM_BLOCK_MAX + 1, 0), ERR_IN_PARAM_COUNT);
    EXPECT_TRUE(posted().empty());
    ASSERT_EQ(send(tx, SMM_BLOCK_MAX, 7), 0u);
    // A read with less room than the record takes nothing.
    const u16 record = SMM_BLOCK_MAX + HEAD;
    EXPECT_EQ(receive(rx, &out, record - 1), ERR_OUT_PARAM_COUNT);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(q->count, 1u);
    ASSERT_EQ(receive(rx, &out, record), 0u);
    EXPECT_EQ(out.size(), record);
    EXPECT_EQ(out.back(), 7);
    EXPECT_EQ(q->free, SMM_RING_SIZE);
}

TEST_F(Smm, FlowWordsFormAHysteresis) {
    const u32 rx = open_ok(open_record(CHK_MSG_RECEIVE, HOST));
    const u32 tx = open_ok(open_record(CHK_MSG_SEND, HOST));
    smm_queue* q = queue(rx);
    std::vector<u8> out;
    fill_to(tx, 2100);
    // Reads while space available stands post nothing.
    ASSERT_EQ(send(tx, 60, 1), 0u);
    EXPECT_EQ(q->free, 2032u);
    EXPECT_EQ(posted(), (std::vector<u16>{SMM_EV_NEARLY_FULL, WORD}));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(send(tx, 60, 1), 0u);
    EXPECT_EQ(posted(), (std::vector<u16>{WORD, WORD, WORD}));
    // Reads post nothing until the free space reaches 8192, then once.
    while (q->free < SMM_SPACE_AVAILABLE_FROM) {
        EXPECT_TRUE(posted().empty());
        ASSERT_EQ(receive(rx, &out), 0u);
    }
    EXPECT_EQ(posted(), std::vector<u16>{SMM_EV_SPACE_AVAILABLE});
    ASSERT_EQ(receive(rx, &out), 0u);
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(q->flags, SMM_QUEUE_SPACE_POSTED);

    // A write that crosses the mark by its head alone still signals.
    fill_to(tx, SMM_NEARLY_FULL_BELOW + 4);
    ASSERT_EQ(send(tx, {}), 0u);
    EXPECT_EQ(posted(), (std::vector<u16>{SMM_EV_NEARLY_FULL, WORD}));
}

TEST_F(Smm, SharedQueuesAreReleasedWithTheirLastChannelAndReused) {
    const u32 a = open_ok(open_record(CHK_MSG_SEND, HOST));
    const u32 b = open_ok(open_record(CHK_MSG_RECEIVE, HOST));
    // Any key differing makes another queue.
    const u32 other_word = open_ok(open_record(CHK_MSG_SEND, HOST, 0, WORD + 1));
    const u32 other_key = open_ok(open_record(CHK_MSG_SEND, HOST, 1));
    const u32 other_id = open_ok(open_record(CHK_MSG_SEND, HOST + 1));
    smm_queue* q = queue(a);
    EXPECT_EQ(queue(b), q);
    for (u32 h : {other_word, other_key, other_id}) EXPECT_NE(queue(h), q);
    EXPECT_EQ(list_length(smm_active_list()), 4u);

    // A message stays countable across a later open of the same queue.
    ASSERT_EQ(send(a, 10, 1), 0u);
    const u32 c = open_ok(open_record(CHK_MSG_RECEIVE, HOST));
    EXPECT_EQ(q->count, 1u);
    EXPECT_EQ(q->refs, 3);
    for (u32 h : {a, c}) EXPECT_EQ(close(h), 0u);
    EXPECT_EQ(q->refs, 1);
    EXPECT_EQ(list_length(smm_free_list()), 0u);
    EXPECT_EQ(close(b), 0u);
    EXPECT_EQ(smm_free_list(), q);
    EXPECT_EQ(list_length(smm_active_list()), 3u);

    // The next new key set takes the released record with its ring, set
    // up empty.
    const u32 ring = q->ring;
    const u32 d = open_ok(open_record(CHK_MSG_RECEIVE, 9, 0x44, 0x1111));
    EXPECT_EQ(queue(d), q);
    EXPECT_EQ(q->ring, ring);
    EXPECT_EQ(q->queue_id, 9);
    EXPECT_EQ(q->queue_key, 0x44);
    EXPECT_EQ(q->notify_word, 0x1111);
    EXPECT_EQ(q->read, ring);
    EXPECT_EQ(q->write, ring);
    EXPECT_EQ(q->count, 0u);
    EXPECT_EQ(q->free, SMM_RING_SIZE);
    std::vector<u8> out;
    EXPECT_EQ(receive(d, &out), ERR_NO_DATA);
}

TEST_F(Smm, QueueIdAboveFifteenStoresAndAnswersTheKernelsRefusal) {
    const u32 tx = open_ok(open_record(CHK_MSG_SEND, 16));
    EXPECT_EQ(send(tx, 4, 1), param_error(0));
    EXPECT_EQ(queue(tx)->count, 1u);
}

TEST_F(Smm, NoMemoryForARingKeepsTheQueueRefused) {
    // Take the kernel RAM down to less than a ring.
    u8 request[4], size[4], address[4];
    mdd_put32(request, 0);  // query
    ASSERT_EQ(mtest::os(OS_ALLOC_MEMORY, addr_of(request), addr_of(size), addr_of(address)), 0u);
    mdd_put32(request, 0x20005);
    mdd_put32(size, mdd_get32(size) - 4096);
    ASSERT_EQ(mtest::os(OS_ALLOC_MEMORY, addr_of(request), addr_of(size), addr_of(address)), 0u);
    u32 st = 0;
    EXPECT_EQ(open(open_record(CHK_MSG_RECEIVE, HOST), &st), 0u);
    EXPECT_EQ(st, ERR_NO_MEMORY);
    ASSERT_NE(smm_active_list(), nullptr);
    EXPECT_EQ(smm_active_list()->status, ERR_NO_MEMORY);
    EXPECT_EQ(smm_active_list()->free, 0u);
    EXPECT_EQ(smm_active_list()->ring, SMM_NO_RING);
    EXPECT_EQ(open(open_record(CHK_MSG_SEND, HOST), &st), 0u);
    EXPECT_EQ(st, ERR_NO_MEMORY);
    EXPECT_EQ(list_length(smm_active_list()), 1u);
}

// ---- the local queue --------------------------------------------------------------------

TEST_F(Smm, LocalQueueIsBoundOnceAndDrainedOneMessagePerStep) {
    // A callback-flag channel binds nothing and calls at once.
    const u32 now = open_ok(
        open_record(CHK_MSG_SEND, SMM_LOCAL_QUEUE, 0, 0, mdk_fn(record_call), SMM_CALLBACK_FLAG));
    EXPECT_EQ(obj()->work_block, 0u);
    ASSERT_EQ(attach(now, 0x11, 0x22), 0u);
    ASSERT_EQ(send(now, {9, 8}), 0u);
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].user, 0x11u);
    EXPECT_EQ(g_calls[0].id, 0x22u);
    EXPECT_EQ(g_calls[0].data, (std::vector<u8>{9, 8}));
    EXPECT_EQ(k_ni_entries(TASK), 0u);
    g_calls.clear();

    const u32 a = open_ok(open_record(CHK_MSG_SEND, SMM_LOCAL_QUEUE, 0, 0, mdk_fn(record_call)));
    const u32 b = open_ok(open_record(CHK_MSG_SEND, SMM_LOCAL_QUEUE, 0, 0, mdk_fn(record_call)));
    EXPECT_NE(obj()->work_block, 0u);
    EXPECT_EQ(obj()->bound, addr_of(queue(a)));
    EXPECT_EQ(k_ni_entries(TASK), 1u);  // the wake-up of the binding, once
    ASSERT_EQ(attach(a, 1, 10), 0u);
    ASSERT_EQ(attach(b, 2, 20), 0u);
    ASSERT_EQ(send(a, {1}), 0u);
    ASSERT_EQ(send(b, {2, 2}), 0u);
    ASSERT_EQ(send(a, {}), 0u);
    EXPECT_EQ(queue(a)->pending, 3);
    EXPECT_TRUE(g_calls.empty());
    k_run_ni_step();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].user, 1u);
    EXPECT_EQ(g_calls[0].id, 10u);
    EXPECT_EQ(g_calls[0].data, std::vector<u8>{1});
    for (int i = 0; i < 3; ++i) k_run_ni_step();
    ASSERT_EQ(g_calls.size(), 3u);
    EXPECT_EQ(g_calls[1].user, 2u);
    EXPECT_EQ(g_calls[1].data, (std::vector<u8>{2, 2}));
    EXPECT_EQ(g_calls[2].user, 1u);
    EXPECT_TRUE(g_calls[2].data.empty());
    EXPECT_EQ(queue(a)->pending, 0);
    EXPECT_EQ(queue(a)->free, SMM_RING_SIZE);

    // The local queue's messages go out of a 512-byte buffer, head included:
    // a longer one is refused before the ring.
    EXPECT_EQ(send(a, SMM_DATA_MAX + 1, 0), ERR_IN_PARAM_COUNT);
    EXPECT_EQ(queue(a)->pending, 0);

    // A full local queue refuses and leaves the pending count.
    smm_queue* q = queue(a);
    while (q->free >= SMM_BLOCK_MAX) ASSERT_EQ(send(a, SMM_DATA_MAX, 1), 0u);
    const u16 pending = q->pending;
    EXPECT_EQ(send(a, SMM_DATA_MAX, 1), ERR_BUFFER_FULL);
    EXPECT_EQ(q->pending, pending);
    EXPECT_TRUE(posted(SMM_LOCAL_QUEUE).empty());
}

TEST_F(Smm, TheBindingKeepsItsQueue) {
    const u32 a = open_ok(open_record(CHK_MSG_SEND, SMM_LOCAL_QUEUE, 0, 0, mdk_fn(record_call)));
    smm_queue* bound = queue(a);
    ASSERT_EQ(close(a), 0u);
    k_run_ni_step();  // completes the close
    EXPECT_EQ(obj()->pending_close, 0u);
    EXPECT_EQ(bound->refs, 1);  // the binding's own
    EXPECT_EQ(smm_free_list(), nullptr);
    // Another key set gets a queue of its own, which the task does not drain.
    const u32 b = open_ok(open_record(CHK_MSG_SEND, SMM_LOCAL_QUEUE, 7, 0, mdk_fn(record_call)));
    EXPECT_NE(queue(b), bound);
    EXPECT_EQ(obj()->bound, addr_of(bound));
    ASSERT_EQ(send(b, {1}), 0u);
    k_run_ni_step();
    EXPECT_TRUE(g_calls.empty());
    // The bound queue's keys find it again.
    const u32 c = open_ok(open_record(CHK_MSG_SEND, SMM_LOCAL_QUEUE, 0, 0, mdk_fn(record_call)));
    EXPECT_EQ(queue(c), bound);
    ASSERT_EQ(send(c, {3}), 0u);
    k_run_ni_step();
    EXPECT_EQ(g_calls.size(), 1u);
}

TEST_F(Smm, DeferredClosesDropTheirMessagesAndKeepEachOther) {
    const u32 keep = open_ok(open_record(CHK_MSG_SEND, SMM_LOCAL_QUEUE, 0, 0, mdk_fn(record_call)));
    const u32 a = open_ok(open_record(CHK_MSG_SEND, SMM_LOCAL_QUEUE, 0, 0, mdk_fn(record_call)));
    const u32 b = open_ok(open_record(CHK_MSG_SEND, SMM_LOCAL_QUEUE, 0, 0, mdk_fn(record_call)));
    smm_queue* q = queue(keep);
    ASSERT_EQ(attach(keep, 1, 0), 0u);
    ASSERT_EQ(attach(a, 2, 0), 0u);
    ASSERT_EQ(attach(b, 3, 0), 0u);
    ASSERT_EQ(send(a, {0xA1}), 0u);
    ASSERT_EQ(send(keep, {0x11}), 0u);
    ASSERT_EQ(send(b, {0xB1}), 0u);
    ASSERT_EQ(send(a, {0xA2}), 0u);
    const u16 refs = q->refs;
    // Both closes wait for the task; the second does not replace the first.
    ASSERT_EQ(close(a), 0u);
    ASSERT_EQ(close(b), 0u);
    EXPECT_EQ(q->refs, refs);
    EXPECT_EQ(smm_of(ptr_at<channel_node>(a))->close_pending, 1);
    // The closed node is handed out again; its old messages are not the
    // new channel's.
    const u32 again =
        open_ok(open_record(CHK_MSG_SEND, SMM_LOCAL_QUEUE, 0, 0, mdk_fn(record_call)));
    ASSERT_TRUE(again == a || again == b);
    ASSERT_EQ(attach(again, 4, 0), 0u);
    ASSERT_EQ(send(again, {0x44}), 0u);
    for (int i = 0; i < 6; ++i) k_run_ni_step();
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].user, 1u);
    EXPECT_EQ(g_calls[0].data, std::vector<u8>{0x11});
    EXPECT_EQ(g_calls[1].user, 4u);
    EXPECT_EQ(g_calls[1].data, std::vector<u8>{0x44});
    EXPECT_EQ(obj()->pending_close, 0u);
    EXPECT_EQ(q->refs, refs - 1);  // two closed, one opened
    EXPECT_EQ(q->pending, 0);
}

// A message's number in its first bytes, as many as it has (up to four).
void number(std::vector<u8>& m, u32 n) {
    for (size_t b = 0; b < 4 && b < m.size(); ++b) m[b] = static_cast<u8>(n >> (8 * b));
}

TEST_F(Smm, AHostQueueSendsToItsReaderAcrossThreads) {
    const u32 rx = open_ok(open_record(CHK_MSG_RECEIVE, HOST));
    const u32 tx = open_ok(open_record(CHK_MSG_SEND, HOST));
    constexpr u32 N = 3000;  // several times the ring
    // The sender keeps at most WINDOW messages ahead and, after a full
    // ring, waits for the next read, so the service requests it posts
    // never overrun their SRQ channel while the reader drains it.
    constexpr u32 WINDOW = 100;
    std::atomic<bool> stop{false};
    std::atomic<u32> got{0};
    std::atomic<u32> refused{0};
    std::thread sender([&] {
        for (u32 i = 0; i < N && !stop;) {
            if (i - got >= WINDOW) continue;
            std::vector<u8> m(1 + i % 300, static_cast<u8>(i));
            number(m, i);
            const u32 seen = got;
            const u16 st = send(tx, m);
            if (st == 0) {
                ++i;
            } else if (st == ERR_BUFFER_FULL) {
                ++refused;
                while (got == seen && !stop) {}
            } else {
                ADD_FAILURE() << st;
                stop = true;
            }
        }
    });
    bool intact = true;
    u32 words = 0;
    std::vector<u8> out;
    for (u64 spins = 0; got < N && intact && !stop && spins < 200000000; ++spins) {
        words += static_cast<u32>(posted().size());
        const u16 st = receive(rx, &out);
        if (st == ERR_NO_DATA) continue;
        const u32 n = 1 + got % 300;
        std::vector<u8> want(n, static_cast<u8>(got));
        number(want, got);
        intact = st == 0 && out.size() == HEAD + n && mdd_get16(out.data()) == n &&
                 std::vector<u8>(out.begin() + HEAD, out.end()) == want;
        EXPECT_TRUE(intact) << "message " << got << " status " << st;
        ++got;
    }
    stop = true;
    sender.join();
    words += static_cast<u32>(posted().size());
    EXPECT_EQ(got, N);
    // A word per message, one per refusal, and the flow words between.
    EXPECT_GE(words, N + refused);
    EXPECT_EQ(queue(rx)->free, SMM_RING_SIZE);
    EXPECT_EQ(queue(rx)->count, 0u);
}

TEST_F(Smm, DirectSendersRaceTheTask) {
    const u32 tx = open_ok(open_record(CHK_MSG_SEND, SMM_LOCAL_QUEUE, 0, 0, mdk_fn(record_call)));
    constexpr u32 N = 2000;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (u32 i = 0; i < N;) {
            std::vector<u8> m(4);
            mdd_put32(m.data(), i);
            const u16 st = send(tx, m);
            if (st == 0)
                ++i;
            else if (st != ERR_BUFFER_FULL)
                ADD_FAILURE() << st;
        }
        done = true;
    });
    for (u64 spins = 0; g_calls.size() < N && spins < 200000000; ++spins) k_run_ni_step();
    sender.join();
    ASSERT_EQ(g_calls.size(), N);
    for (u32 i = 0; i < N; ++i) ASSERT_EQ(mdd_get32(g_calls[i].data.data()), i);
    EXPECT_EQ(queue(tx)->pending, 0);
    EXPECT_TRUE(done);
}

}  // namespace
