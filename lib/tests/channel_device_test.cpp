// Channels and driver services on the device road: a connection without
// kernel (link kind 5) reaches the test's stream devices (TMD1: for the
// test driver's row, SMM1: for the message driver's), loaded by kob_load_mdd.
// The devices log every request and fail on demand, so the tests see the
// requests' layouts, the message setup with its undo after each failing
// step, and the driver services.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "errors.h"
#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/mdd.h"
#include "peku/module_types.h"
#include "stream_driver.h"
#include "testsupport/board.h"
#include "testsupport/folders.h"

namespace {

// The board has the CPU module alone. The test driver and the message driver come from DLLs that
// the fixture installs.
testsupport::BootedBoard* g_board = new testsupport::BootedBoard(
    testsupport::BootOptions()
        .with_config("numbering = \"linear\"\n"
                     "[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\nrevision = 1\n")
        .quiet());
// Registered before main runs, so the board is up for all tests of this program and its state is
// shared between them.
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

// What a device holds and was asked.
struct Device {
    const char16_t* name;
    // Returns what the device held before the log was cleared: state(true) both reads the log so
    // far and starts a new one.
    stream_state state(bool clear_log = false) const {
        stream_state s{};
        HANDLE h =
            CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(h, INVALID_HANDLE_VALUE);
        u8 clear = clear_log ? 1 : 0;
        DWORD got = 0;
        EXPECT_TRUE(DeviceIoControl(h, STREAM_STATE, &clear, 1, &s, sizeof s, &got, nullptr));
        CloseHandle(h);
        return s;
    }
    // Plants an answer for the next count requests that match code and command. status is what the
    // driver answers, while os_error makes the DeviceIoControl call itself fail; the library
    // reports the two in different ways.
    void fault(u32 code, u16 command, u32 status, u32 os_error = 0, u16 count = 1) const {
        stream_fault f{code, command, count, status, os_error, 0};
        send(f);
    }
    // Makes the device report more bytes than it was asked for. Unlike a fault it is not counted
    // down, so a test sets it back to 0 when done.
    void extra_returned(u32 bytes) const {
        stream_fault f{0, 0, 0, 0, 0, bytes};
        send(f);
    }
    void send(const stream_fault& f) const {
        HANDLE h =
            CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD got = 0;
        // DeviceIoControl takes its input through a pointer that is not const, hence the cast.
        EXPECT_TRUE(DeviceIoControl(h, STREAM_FAULT, const_cast<stream_fault*>(&f), sizeof f,
                                    nullptr, 0, &got, nullptr));
        CloseHandle(h);
    }
    // Finds an open channel by the driver's handle, or returns null. The result points into a
    // static copy shared by all Device objects, so it is good just until the next call of channel,
    // on either device.
    const stream_channel* channel(u32 handle) const {
        static stream_state s;
        s = state();
        for (const stream_channel& c : s.channel)
            if (c.handle == handle && c.open) return &c;
        return nullptr;
    }
};
const Device TMD{u"TMD1:"};
const Device SMM{u"SMM1:"};

// Assembles the value byte by byte, low byte first, so it works at odd offsets in a record.
u16 get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
// The bytes 78 56 34 12 give 0x12345678. The upper half is widened before the shift so that it
// cannot overflow an int.
u32 get32(const u8* p) { return get16(p) | u32(get16(p + 2)) << 16; }

// Does nothing; the tests need a callback that is not null, because that makes the open set up the
// message channels.
u32 on_message(channel_record*, u32, u32, void*) { return 0; }

// Each test starts with a connection, the test driver loaded for slot 1 and an empty request log.
class DeviceChannels : public lib_test::Library {
  protected:
    void SetUp() override {
        Library::SetUp();
        // The same DLL is installed under two names, so one implementation plays both drivers and
        // both can be asked for their log in the same way.
        testsupport::install_test_driver("mds_stream_driver.dll", "\\Windows", "mddtmd.dll");
        testsupport::install_test_driver("mds_stream_driver.dll", "\\Windows", "mddsmm.dll");
        c_ = connect();
        ASSERT_NE(c_, nullptr);
        ASSERT_EQ(c_->link_kind, LINK_LOCAL);
        ASSERT_EQ(kob_load_mdd(c_, 1, 0, 0, MDD_KEY_TEST, 0, &m_), 0u);
        // Drops the requests made while loading, so that log[0] is the first request of the test
        // itself.
        TMD.state(true);
    }
    void TearDown() override {
        kob_clear_error();
        Library::TearDown();
    }
    // Opens a channel with a four-word record: the kind first, the data type last. The 7 is the
    // user value that the callback test finds again in the callback block. On failure the result
    // is null, and the caller has to check it.
    channel_record* open(u16 kind, kob_channel_callback callback = nullptr, u16 type = DT_USHORT) {
        const u16 record[4] = {kind, 0, 0, type};
        channel_record* ch = nullptr;
        EXPECT_EQ(kob_open_channel(m_, sizeof record, record, callback, 7, &ch), 0u);
        return ch;
    }
    // The connection's message state, to compare before and after.
    struct message_state {
        u32 channel, count, first_block;
        u16 tmd_open, smm_open;
        bool operator==(const message_state&) const = default;
    };
    // The message device is asked only when its driver is loaded, since it may not exist before;
    // until then its open channels count as 0.
    message_state messages() const {
        return {c_->message_channel, c_->message_callback_count, c_->first_callback_block,
                TMD.state().open, c_->message_driver ? SMM.state().open : u16(0)};
    }
    connection_record* c_ = nullptr;
    mdd_record* m_ = nullptr;
};

TEST_F(DeviceChannels, TheTypedFamilySendsTheHandleAndTheValue) {
    // The expected sizes of one request, in bytes.
    struct row {
        u32 code;
        DWORD in, out;
    };
    channel_record* ch = open(5, nullptr, DT_ULONG);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(ch->magic, LIB_MAGIC);
    EXPECT_EQ(ch->driver, addr_of(m_));
    // The links go both ways: the record names its driver, and the driver's list starts with the
    // record.
    EXPECT_EQ(m_->first_channel, addr_of(ch));
    const stream_state opened = TMD.state(true);
    EXPECT_EQ(opened.log[0].code, IOCTL_MDS_OPEN_CHANNEL);
    EXPECT_EQ(opened.log[0].in_size, 2 + 8);  // task number and the record
    EXPECT_EQ(opened.log[0].out_size, 8u);
    // node is the driver's own handle for the channel, while ch is the library's. Requests to the
    // device carry node.
    EXPECT_NE(TMD.channel(ch->node), nullptr);

    u8 b = 0;
    u16 w = 0;
    i16 s = 0;
    u32 l = 0;
    i32 sl = 0;
    // Each write is followed by a read of the same type, so the device has to hand back the value
    // just stored. The negative values show that the sign survives.
    EXPECT_EQ(kob_write_channel_uchar(ch, 0xA5), 0u);
    EXPECT_EQ(kob_read_channel_uchar(ch, &b), 0u);
    EXPECT_EQ(kob_write_channel_ushort(ch, 0xBEEF), 0u);
    EXPECT_EQ(kob_read_channel_ushort(ch, &w), 0u);
    EXPECT_EQ(kob_write_channel_short(ch, -2), 0u);
    EXPECT_EQ(kob_read_channel_short(ch, &s), 0u);
    EXPECT_EQ(kob_write_channel_long(ch, -70000), 0u);
    EXPECT_EQ(kob_read_channel_long(ch, &sl), 0u);
    EXPECT_EQ(kob_write_channel_ulong(ch, 0x12345678), 0u);
    EXPECT_EQ(kob_read_channel_ulong(ch, &l), 0u);
    EXPECT_EQ(kob_trigger_channel(ch), 0u);
    EXPECT_EQ(b, 0xA5);
    EXPECT_EQ(w, 0xBEEF);
    EXPECT_EQ(s, -2);
    EXPECT_EQ(sl, -70000);
    EXPECT_EQ(l, 0x12345678u);
    // Requests begin with the 4-byte handle and replies with 4 bytes of their own; the value
    // follows. A 16-bit write therefore sends 4 + 2 = 6 and gets 4, and the read turns the sizes
    // round.
    const row rows[] = {
        {IOCTL_MDS_WRITE_UCHAR, 5, 4},  {IOCTL_MDS_READ_UCHAR, 4, 5},
        {IOCTL_MDS_WRITE_USHORT, 6, 4}, {IOCTL_MDS_READ_USHORT, 4, 6},
        {IOCTL_MDS_WRITE_SHORT, 6, 4},  {IOCTL_MDS_READ_SHORT, 4, 6},
        {IOCTL_MDS_WRITE_LONG, 8, 4},   {IOCTL_MDS_READ_LONG, 4, 8},
        {IOCTL_MDS_WRITE_ULONG, 8, 4},  {IOCTL_MDS_READ_ULONG, 4, 8},
        {IOCTL_MDS_TRIGGER, 4, 4},
    };
    const stream_state st = TMD.state();
    // The exact count shows that no call sent a second request, and it keeps the loop within the
    // entries logged.
    ASSERT_EQ(st.logged, std::size(rows));
    for (u32 i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(st.log[i].code, rows[i].code);
        EXPECT_EQ(st.log[i].handle, ch->node);
        EXPECT_EQ(st.log[i].in_size, rows[i].in);
        EXPECT_EQ(st.log[i].out_size, rows[i].out);
    }
}

TEST_F(DeviceChannels, BlocksAreCutTo16BitsAndNeverCopiedPastTheirCapacity) {
    channel_record* ch = open(2);
    TMD.state(true);
    u8 buffer[700] = {};
    u32 length = 0x10008;  // only the low 16 bits count
    EXPECT_EQ(kob_read_channel_block(ch, &length, buffer), 0u);
    // 0x10008 cut to 16 bits is 8, and the request has room for those 8 bytes plus the 4 in front:
    // 12.
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(buffer[7], 7);
    EXPECT_EQ(TMD.state().log[0].out_size, 12u);
    // Above 516 bytes the reply area comes from the heap, after one
    // compaction when the first try fails.
    const u32 compactions = sim::wince::recorded().compact_heaps;
    // One failing allocation: the first try fails, the heap is compacted and the second try
    // succeeds.
    sim::wince::fail_local_allocs(1);
    length = 600;
    EXPECT_EQ(kob_read_channel_block(ch, &length, buffer), 0u);
    EXPECT_EQ(length, 600u);
    // The device fills a block with the low byte of each index, so byte 599 is 599 - 512 = 87.
    // Finding it shows that the block was copied to its end.
    EXPECT_EQ(buffer[599], static_cast<u8>(599));
    EXPECT_EQ(sim::wince::recorded().compact_heaps, compactions + 1);
    // With two failures the retry fails as well, so the call gives up and sets the length to 0.
    sim::wince::fail_local_allocs(2);
    length = 600;
    EXPECT_EQ(kob_read_channel_block(ch, &length, buffer), ERR_NO_MEMORY);
    EXPECT_EQ(length, 0u);
    kob_clear_error();

    // A device that reports more than the buffer held: the count is cut to
    // the capacity and nothing is written beyond it.
    TMD.extra_returned(64);
    // Filled with a marker so that a write past the eight bytes asked for would show at buffer[8].
    std::memset(buffer, 0xEE, sizeof buffer);
    length = 8;
    EXPECT_EQ(kob_read_channel_block(ch, &length, buffer), 0u);
    EXPECT_EQ(length, 8u);
    EXPECT_EQ(buffer[8], 0xEE);
    u32 value = 0;
    u16 capacity = 4;
    // The same limit holds for a query: the device's surplus must not raise the count above the 4
    // bytes of value.
    EXPECT_EQ(kob_channel_info(ch, CHC_GET_TYPE, &capacity, &value), 0u);
    EXPECT_EQ(capacity, 4u);
    const u8 data[4] = {1, 2, 3, 4};
    length = sizeof data;
    EXPECT_EQ(kob_write_channel_block(ch, &length, data), 0u);
    EXPECT_EQ(length, 4u);
    // The surplus has to be switched off here, or the requests below would still meet it.
    TMD.extra_returned(0);

    // Errors leave the length at 0: a status, and a call that fails.
    TMD.fault(IOCTL_MDS_READ_BLOCK, STREAM_ANY, 0x1234);
    length = 8;
    // A status from the driver is returned unchanged and becomes the pending error.
    EXPECT_EQ(kob_read_channel_block(ch, &length, buffer), 0x1234u);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(lib_get_pending_error(), 0x1234);
    kob_clear_error();
    TMD.fault(IOCTL_MDS_WRITE_BLOCK, STREAM_ANY, 0, ERROR_ACCESS_DENIED);
    length = 4;
    // When the call itself fails there is no driver status, so the system's error is translated
    // instead.
    EXPECT_EQ(kob_write_channel_block(ch, &length, data), lib_map_os_error(ERROR_ACCESS_DENIED));
    EXPECT_EQ(length, 0u);
    kob_clear_error();
}

TEST_F(DeviceChannels, CommandsQueriesAndACloseTheDriverRefuses) {
    channel_record* ch = open(1);
    TMD.state(true);
    u32 value = 0x11223344;
    EXPECT_EQ(kob_channel_control(ch, 0x60, 4, &value), 0u);
    u16 length = 4;
    u32 answer = 0;
    EXPECT_EQ(kob_channel_info(ch, 0x41, &length, &answer), 0u);
    // The test device returns the value stored by the control request, which shows that the data
    // made the trip in both directions.
    EXPECT_EQ(answer, 0x11223344u);
    EXPECT_EQ(length, 4u);
    stream_state st = TMD.state(true);
    EXPECT_EQ(st.log[0].code, IOCTL_MDS_CHANNEL_CONTROL);
    EXPECT_EQ(st.log[0].command, 0x60);
    // 4 bytes of handle, 2 of command and 4 of data. The query sends the first two parts, 6 bytes,
    // and has room for 4 + 4 = 8 in its reply.
    EXPECT_EQ(st.log[0].in_size, 10);
    EXPECT_EQ(st.log[1].code, IOCTL_MDS_CHANNEL_INFO);
    EXPECT_EQ(st.log[1].in_size, 6);
    EXPECT_EQ(st.log[1].out_size, 8u);

    TMD.fault(IOCTL_MDS_CHANNEL_INFO, 0x41, 0x0BE0);
    length = 4;
    EXPECT_EQ(kob_channel_info(ch, 0x41, &length, &answer), 0x0BE0u);
    EXPECT_EQ(length, 0u);
    kob_clear_error();

    // The driver refuses the close: the record stays, listed and usable.
    channel_record* held = ch;
    TMD.fault(IOCTL_MDS_CHANNEL_CONTROL, CHC_CLOSE, 0x0A0A);
    EXPECT_EQ(kob_close_channel(&held), 0x0A0Au);
    EXPECT_EQ(held, ch);
    EXPECT_EQ(m_->first_channel, addr_of(ch));
    kob_clear_error();
    // The planted refusal was good for one request, so the same handle can now be closed.
    EXPECT_EQ(kob_close_channel(&held), 0u);
    EXPECT_EQ(held, nullptr);
    EXPECT_EQ(m_->first_channel, 0u);
    EXPECT_EQ(TMD.state().open, 0);
    // The freed record is no handle any more.
    EXPECT_EQ(kob_read_channel_ushort(ch, reinterpret_cast<u16*>(&answer)), ERR_HANDLE_INVALID);
}

TEST_F(DeviceChannels, CallbacksShareOneBaseChannelPerConnection) {
    // The first channel with a callback loads the message driver and opens two channels on it: the
    // base channel, which receives for the connection, and a sending channel for this one.
    channel_record* first = open(3, on_message);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(c_->message_driver, 0u);
    auto* md = ptr_at<mdd_record>(c_->message_driver);
    EXPECT_EQ(md->key, MDD_KEY_MESSAGE);
    ASSERT_NE(c_->message_channel, 0u);
    EXPECT_EQ(c_->message_callback_count, 1u);

    // The receiving and the sending record: this process's queue.
    const u32 pid = c_->board->process_id;
    auto* base = ptr_at<channel_record>(c_->message_channel);
    auto* sender = ptr_at<channel_record>(first->linked[0]);
    const stream_channel* r = SMM.channel(base->node);
    ASSERT_NE(r, nullptr);
    // Byte 0 holds the kind and byte 2 is 1 for the receiver and 0 for the sender. The 32-bit
    // value at byte 14 is the address of the callback block for the sender and 0 for the receiver.
    EXPECT_EQ(get16(r->record), CHK_MSG_RECEIVE);
    EXPECT_EQ(get16(r->record + 2), 1);
    EXPECT_EQ(get16(r->record + 4), pid & 0xFFFF);
    EXPECT_EQ(get16(r->record + 6), 1);
    EXPECT_EQ(get16(r->record + 12), pid >> 16);
    EXPECT_EQ(get32(r->record + 14), 0u);
    // Refills the static copy behind r, so r may not be read after this line.
    const stream_channel* s = SMM.channel(sender->node);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(get16(s->record), CHK_MSG_SEND);
    EXPECT_EQ(get16(s->record + 2), 0);
    EXPECT_EQ(get16(s->record + 4), pid & 0xFFFF);
    EXPECT_EQ(get32(s->record + 14), first->callback_block);
    // The module sends into the sending channel.
    EXPECT_EQ(TMD.channel(first->node)->target, sender->node);
    // The block ties the parts together: it names the module's channel, the sending channel and
    // the user value from the open, and the connection's list starts with it.
    auto* block = ptr_at<callback_block>(first->callback_block);
    EXPECT_EQ(c_->first_callback_block, first->callback_block);
    EXPECT_EQ(std::memcmp(block->tag, "MMDK", 4), 0);
    EXPECT_EQ(block->channel, addr_of(first));
    EXPECT_EQ(block->message_channel, addr_of(sender));
    EXPECT_EQ(block->user_value, 7u);
    // A channel with a callback is not handed to a task.
    channel_record* held = first;
    // The refusal leaves the caller's handle as it was, so the channel stays in use.
    EXPECT_EQ(kob_export_channel_handle(c_, 0x300, 4, &held), ERR_NO_CALLBACKS);
    EXPECT_EQ(held, first);
    kob_clear_error();

    channel_record* second = open(3, on_message);
    EXPECT_EQ(c_->message_channel, addr_of(base));
    EXPECT_EQ(c_->message_callback_count, 2u);
    // One base channel and two sending channels; a second callback adds a sender, not a base.
    EXPECT_EQ(SMM.state().open, 3);
    // Saved now, because the close sets first to null and the search of the log below needs the
    // driver's handle.
    const u32 first_node = first->node;
    EXPECT_EQ(kob_close_channel(&first), 0u);
    EXPECT_EQ(c_->message_channel, addr_of(base));
    EXPECT_EQ(c_->message_callback_count, 1u);
    EXPECT_EQ(SMM.state().open, 2);
    // The first block has left the list, so the list now starts with the second one.
    EXPECT_EQ(c_->first_callback_block, second->callback_block);
    // Closing told the module to stop sending before the sender closed.
    const stream_state st = TMD.state();
    bool stopped = false;
    // The number of logged requests can exceed the entries kept, so the loop is bounded by both.
    for (u32 i = 0; i < st.logged && i < STREAM_LOG; ++i)
        if (st.log[i].handle == first_node && st.log[i].command == CHC_SET_EVENT_HANDLE &&
            st.log[i].code == IOCTL_MDS_CHANNEL_CONTROL)
            stopped = true;
    EXPECT_TRUE(stopped);
    EXPECT_EQ(kob_close_channel(&second), 0u);
    // The base channel goes with the last callback channel: the count reaches 0 and no message
    // channel stays open.
    EXPECT_EQ(c_->message_channel, 0u);
    EXPECT_EQ(c_->message_callback_count, 0u);
    EXPECT_EQ(c_->first_callback_block, 0u);
    EXPECT_EQ(SMM.state().open, 0);

    // After that the setup has to run again from the start, giving a new base channel and one
    // sender: two open.
    channel_record* third = open(3, on_message);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(c_->message_channel, 0u);
    EXPECT_EQ(SMM.state().open, 2);
}

TEST_F(DeviceChannels, ChannelsWithoutEventsOrWithEventsEnabledGetNoCallback) {
    const message_state before = messages();
    const u16 record[3] = {1, 0, 0};
    // Starts as a non-null value, so the null found below must have been written by the failing
    // open.
    channel_record* ch = reinterpret_cast<channel_record*>(1);
    // A channel of this kind has no events, so the callback is refused and the channel does not
    // stay in the driver's list.
    EXPECT_EQ(kob_open_channel(m_, sizeof record, record, on_message, 0, &ch), ERR_NO_CALLBACKS);
    EXPECT_EQ(ch, nullptr);
    EXPECT_EQ(m_->first_channel, 0u);
    EXPECT_EQ(messages(), before);
    kob_clear_error();

    // Events enabled: refused; not answered (0x96E0): counts as not enabled.
    const u16 enabled[5] = {3, 0, 0, 0, 1};
    EXPECT_EQ(kob_open_channel(m_, sizeof enabled, enabled, on_message, 0, &ch),
              ERR_SYNC_CALLBACKS);
    EXPECT_EQ(ch, nullptr);
    EXPECT_EQ(messages(), before);
    EXPECT_EQ(lib_get_pending_error(), ERR_SYNC_CALLBACKS);
    kob_clear_error();
    const u16 events[3] = {3, 0, 0};
    // An unanswered query does not stop the open; an answer of enabled does, as shown above.
    TMD.fault(IOCTL_MDS_CHANNEL_INFO, CHC_EVENTS_ENABLED, ERR_NO_ACCESS_SERVICE);
    EXPECT_EQ(kob_open_channel(m_, sizeof events, events, on_message, 0, &ch), 0u);
    EXPECT_NE(ch->callback_block, 0u);
    EXPECT_EQ(kob_close_channel(&ch), 0u);
}

// One failing step of the message setup and what the open answers.
struct setup_failure {
    // Goes into the name of the generated test and has no effect on the run.
    const char* step;
    const Device* device;
    u32 code;
    u16 command;
    u32 status;
    // Counted for an open that finds the base channel in place. When the open has to make the
    // base, the test adds one.
    u32 allocs_before;  // with heap_fails: the allocations that succeed first
    bool heap_fails;
    // Such a step cannot fail while another channel holds the base, so the second round is left
    // out.
    bool makes_base;  // the step runs only when the open makes the base channel
};

class SetupFailures : public DeviceChannels, public ::testing::WithParamInterface<setup_failure> {};

TEST_P(SetupFailures, UndoEverythingTheOpenSetUp) {
    const setup_failure& f = GetParam();
    mdd_record* md = nullptr;
    // Loaded beforehand so that the message device exists when a fault is planted in it.
    ASSERT_EQ(kob_load_mdd(c_, 0, 0, 0, MDD_KEY_MESSAGE, 0, &md), 0u);
    // Once when the open makes the base channel, once when an earlier
    // callback channel holds it.
    for (int round = 0; round < (f.makes_base ? 1 : 2); ++round) {
        SCOPED_TRACE(round);
        channel_record* earlier = nullptr;
        // Opened before the snapshot is taken, so its block, count and message channels belong to
        // the state the failed open must leave untouched.
        if (round == 1) earlier = open(3, on_message);
        const message_state before = messages();
        const u32 first_channel = m_->first_channel;
        TMD.state(true);
        if (f.heap_fails) {
            const bool base_made = c_->message_channel == 0;
            // In the heap case one allocation succeeds before the failure when the base exists.
            // When the base is still to be made, 1 + 1 = 2 succeed and the third fails, so the
            // same step is hit in both rounds.
            sim::wince::fail_local_allocs(1, f.allocs_before + (base_made ? 1 : 0));
        } else {
            f.device->fault(f.code, f.command, f.status);
        }
        const u16 record[13] = {3, 0, 0};
        channel_record* ch = reinterpret_cast<channel_record*>(1);
        EXPECT_EQ(kob_open_channel(m_, sizeof record, record, on_message, 0, &ch), f.status);
        // Switches off a failure that was not used, so it cannot hit the calls below.
        sim::wince::fail_local_allocs(0);
        EXPECT_EQ(ch, nullptr);
        EXPECT_EQ(lib_get_pending_error(), f.status);
        kob_clear_error();
        EXPECT_EQ(messages(), before);
        EXPECT_EQ(m_->first_channel, first_channel);
        // The driver opened the channel and closed it again.
        const stream_state st = TMD.state();
        ASSERT_GE(st.logged, 2);
        // The first request opened the channel and the last one closed it, whichever step failed
        // between them.
        EXPECT_EQ(st.log[0].code, IOCTL_MDS_OPEN_CHANNEL);
        EXPECT_EQ(st.log[st.logged - 1].command, CHC_CLOSE);
        if (earlier) {
            EXPECT_EQ(kob_close_channel(&earlier), 0u);
        }
        // With the earlier channel gone the message device has nothing open, so the failed open
        // did not keep a hold on the base channel.
        EXPECT_EQ(messages().smm_open, 0);
    }
}

// The steps stand in the order the letters give: the two queries to the module's channel, the base
// channel, the heap, the sending channel, and last the request that gives the module its target.
// Only the base channel's step runs for one round.
INSTANTIATE_TEST_SUITE_P(
    EachStep, SetupFailures,
    ::testing::Values(
        setup_failure{"a", &TMD, IOCTL_MDS_CHANNEL_INFO, CHC_GET_ACCESS, 0x0BE0, 0, false, false},
        setup_failure{"b", &TMD, IOCTL_MDS_CHANNEL_INFO, CHC_EVENTS_ENABLED, 0x0BE0, 0, false,
                      false},
        setup_failure{"d", &SMM, IOCTL_MDS_OPEN_CHANNEL, CHK_MSG_RECEIVE, 0x0EE0, 0, false, true},
        setup_failure{"e", &TMD, 0, 0, ERR_NO_MEMORY, 1, true, false},
        setup_failure{"f", &SMM, IOCTL_MDS_OPEN_CHANNEL, CHK_MSG_SEND, 0x0EE0, 0, false, false},
        setup_failure{"g", &TMD, IOCTL_MDS_CHANNEL_CONTROL, CHC_SET_EVENT_HANDLE, 0x96E0, 0, false,
                      false}),
    [](const auto& info) {
        // The letter tells which step failed and the index keeps the names distinct, as in
        // Step_a_0.
        return std::string("Step_") + info.param.step + "_" + std::to_string(info.index);
    });

TEST_F(DeviceChannels, AMessageDriverThatDoesNotLoadUndoesTheOpen) {
    // The message driver's device refuses its slot.
    RegisterDevice(u"SMM", 1, u"\\Windows\\mddsmm.dll", 0);
    SMM.fault(IOCTL_MDS_INIT_SLOT, STREAM_ANY, 0, ERROR_GEN_FAILURE);
    const message_state before = messages();
    const u16 record[13] = {3, 0, 0};
    channel_record* ch = nullptr;
    EXPECT_EQ(kob_open_channel(m_, sizeof record, record, on_message, 0, &ch),
              lib_map_os_error(ERROR_GEN_FAILURE));
    EXPECT_EQ(ch, nullptr);
    // The driver that failed to load is not kept in the connection, so a later open would not take
    // it for a working one.
    EXPECT_EQ(c_->message_driver, 0u);
    EXPECT_EQ(messages(), before);
    EXPECT_EQ(m_->first_channel, 0u);
}

TEST_F(DeviceChannels, DriverServices) {
    u32 first = 0, second = 0;
    EXPECT_EQ(kob_get_mdd_version(m_, &first, &second), 0u);
    EXPECT_EQ(first, 0x01530001u);
    EXPECT_EQ(second, 0x20260719u);

    // Texts: the capacity keeps a byte for the zero; the driver's count
    // includes its own zero.
    char text[80];
    // Filled with x so that a missing final zero, or a byte written too far, can be seen.
    std::memset(text, 'x', sizeof text);
    u16 length = sizeof text;
    EXPECT_EQ(kob_read_infotext(m_, 1, 0, &length, text), 0u);
    EXPECT_STREQ(text, "1.S.001");
    // The seven characters and the driver's own zero make 8.
    EXPECT_EQ(length, 8);
    std::memset(text, 'x', sizeof text);
    length = 8;  // exactly the text and its zero
    EXPECT_EQ(kob_read_infotext(m_, 1, 0, &length, text), 0u);
    EXPECT_STREQ(text, "1.S.001");
    // With a capacity of 8 one byte is held back for the zero, so the driver delivers 7 characters
    // and counts 7. The library's zero lands in text[7] and text[8] keeps its x.
    EXPECT_EQ(length, 7);
    EXPECT_EQ(text[8], 'x');
    length = 0;
    // Without room for even the final zero the call is refused.
    EXPECT_EQ(kob_read_infotext(m_, 1, 0, &length, text), ERR_OUT_PARAM_COUNT);
    kob_clear_error();
    TMD.fault(IOCTL_MDS_INFOTEXT, STREAM_ANY, 0x95E0);
    length = sizeof text;
    EXPECT_EQ(kob_read_infotext(m_, 0, 0, &length, text), 0x95E0u);
    EXPECT_EQ(length, 0);
    kob_clear_error();

    const u16 request[6] = {41, 0, 0, 0, 0, 0};
    u16 value = 0;
    EXPECT_EQ(kob_device_status(m_, request, &value), 0u);
    // The test device answers with the first word of the request plus one.
    EXPECT_EQ(value, 42);
    // The request is 2 bytes followed by the six words: 2 + 12 = 14.
    EXPECT_EQ(TMD.state().log[TMD.state().logged - 1].in_size, 14);
    TMD.fault(IOCTL_MDS_DEVICE_STATUS, STREAM_ANY, 0x0BE0);
    EXPECT_EQ(kob_device_status(m_, request, &value), 0x0BE0u);
    // The value is cleared on an error, so the 42 from the call before does not remain.
    EXPECT_EQ(value, 0);
    kob_clear_error();

    // Scans: a channel the library knows keeps its record, the others get
    // new ones at the end of the list.
    channel_record* known = open(1);
    const u16 record[3] = {2, 0, 0};
    u8 answer[8] = {};
    DWORD got = 0;
    HANDLE dev = ptr_at<void>(m_->instance_handle);
    u8 open_request[8] = {0x01, 0x03};
    std::memcpy(open_request + 2, record, sizeof record);
    // Opens a channel straight on the driver, past the library, so that the driver has one for
    // which the library holds no record.
    ASSERT_TRUE(DeviceIoControl(dev, IOCTL_MDS_OPEN_CHANNEL, open_request, sizeof open_request,
                                answer, sizeof answer, &got, nullptr));
    // The driver's handle follows the first four bytes of the reply.
    const u32 unknown = get32(answer + 4);
    u32 handles[4] = {};
    length = sizeof handles;
    EXPECT_EQ(kob_scan_handles(m_, 0, &length, handles), 0u);
    // The length is in bytes: four handles of 4 bytes make 16, though two channels are open here.
    EXPECT_EQ(length, sizeof handles);
    // The scan returns addresses of library records, not the driver's handles, so its results can
    // be passed to the channel functions.
    EXPECT_EQ(handles[0], addr_of(known));
    auto* made = ptr_at<channel_record>(handles[1]);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->node, unknown);
    // The new record is appended behind the known one, so the existing order is kept.
    EXPECT_EQ(known->next, handles[1]);
    u16 op = 0;
    length = sizeof op;
    EXPECT_EQ(kob_scan_channel(made, 5, &length, &op), 0u);
    EXPECT_EQ(op, 5);

    // A reset frees the records; the next open starts a new list.
    channel_record* with_callback = open(3, on_message);
    ASSERT_NE(with_callback, nullptr);
    // The reset also undoes the message setup of the callback channel: its block, the count, and
    // the base and sending channels on the other device.
    EXPECT_EQ(kob_reset_mdd(m_), 0u);
    EXPECT_EQ(m_->first_channel, 0u);
    EXPECT_EQ(c_->message_callback_count, 0u);
    EXPECT_EQ(c_->first_callback_block, 0u);
    EXPECT_EQ(c_->message_channel, 0u);
    EXPECT_EQ(SMM.state().open, 0);
    // Handles from before the reset are refused, including that of a channel the test never
    // closed.
    EXPECT_EQ(kob_read_channel_ushort(known, &value), ERR_HANDLE_INVALID);
    kob_clear_error();
    channel_record* fresh = open(1);
    EXPECT_EQ(m_->first_channel, addr_of(fresh));
    TMD.fault(IOCTL_MDS_RESET, STREAM_ANY, 0, ERROR_GEN_FAILURE);
    // When the driver fails the reset the records are kept, so fresh is still listed.
    EXPECT_EQ(kob_reset_mdd(m_), lib_map_os_error(ERROR_GEN_FAILURE));
    EXPECT_EQ(m_->first_channel, addr_of(fresh));
}

TEST_F(DeviceChannels, ForeignAndDamagedRecordsAreNoHandles) {
    channel_record* ch = open(1);
    u16 value = 0;
    // Copies of a live record are no records of the library's.
    channel_record copy = *ch;
    // A copy with its driver link pointing at itself; its magic and the other fields are still
    // those of a live record, so they are not enough to make it a handle.
    copy.driver = addr_of(&copy);
    EXPECT_EQ(kob_read_channel_ushort(&copy, &value), ERR_HANDLE_INVALID);
    kob_clear_error();
    copy = *ch;
    // This copy keeps the real driver link but has no driver handle, and it is refused as well.
    copy.node = 0;
    EXPECT_EQ(kob_read_channel_ushort(&copy, &value), ERR_HANDLE_INVALID);
    kob_clear_error();
    // The original still works, so refusing the copies did not disturb it.
    EXPECT_EQ(kob_read_channel_ushort(ch, &value), 0u);
    EXPECT_EQ(kob_check_handle_valid(), ERR_NOT_IMPLEMENTED);
    // Here the error also becomes pending, unlike the refusals that are merely returned, so it is
    // cleared before the next call.
    EXPECT_EQ(lib_get_pending_error(), ERR_NOT_IMPLEMENTED);
    kob_clear_error();
    EXPECT_EQ(kob_get_channel_id(), ERR_NOT_IMPLEMENTED);
}

}  // namespace
