// The dispatcher, the settings words and their worker in the test's own
// process, against doubles of the library exports whose parts are not built
// yet, of the kernel's macro entry and of PKD1:.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The host-side helpers first: the server's header routes the socket calls
// to the board's.
#include "server_board.h"

#include "peku/hostdrv.h"
#include "server.h"

namespace {

using srv_test::bytes;
using srv_test::get16;
using srv_test::get32;
using srv_test::hex;
using srv_test::long_frame;
using srv_test::put16;
using srv_test::put32;
using srv_test::to_hex;

// Runs while the program's globals are initialised, before the first test starts, so the fixture
// can take the boot as done.
const bool booted = testsupport::boot_once();

// What the doubles saw and what they answer.
struct Doubles {
    std::mutex lock;
    std::vector<std::string> calls;
    u32 answer = 0;       // of the settings and board calls
    u32 connect = 0;      // of kob_connect_cpu
    u32 task_lookup = 0;  // of kob_get_task_number_prog
    u32 windows_error = 0;
    bool kernel_writes = true;
    // Addresses the kernel double was given, kept because the alignment test needs where the frame
    // and the reply lay, not what they held.
    u32 frame_address = 0, reply_address = 0;
    std::atomic<bool> hold{false};  // a settings write blocks while set
    // True while a double is inside wait_held(). Tests poll it to know that the worker has reached
    // the library call and not merely been handed the job.
    std::atomic<bool> in_write{false};
    task_install_record installed{};
    std::string installed_name;
    u8 wlan_written[SRV_WLAN_SIZE] = {};
    u16 lan_size = 0;
    std::vector<u32> park;  // IOCTL_PKD_PARK_NI values in order
    u8 flash_out[10] = {};
    BOOL flash_ok = TRUE;

    void note(const std::string& c) {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(c);
    }
    int count(const std::string& c) {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (auto& x : calls) n += x == c;
        return n;
    }
};
Doubles d;

connection_record* const CONN = reinterpret_cast<connection_record*>(0x1000);

// Called by the LAN and time writes, the two doubles a test can hold. With hold clear it returns
// at once; with hold set it keeps the calling thread here until a test or TearDown clears it.
void wait_held() {
    d.in_write = true;
    while (d.hold) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    d.in_write = false;
}

void install_doubles() {
    srv_library& l = srv_lib();
    l.connect_cpu = [](u16 board, u16, u16, u8* info, connection_record** h) -> u32 {
        d.note("connect" + std::to_string(board));
        if (info) {
            std::memset(info, 0, 16);
            info[4] = 3, info[6] = 'G', info[7] = 1;
        }
        *h = d.connect ? nullptr : CONN;
        // A non-zero d.connect gives both a null handle and that code. It matters only once a test
        // has set conn0 or conn6 to null, since a connection already held is not asked for again.
        return d.connect;
    };
    l.clear_error = []() -> u32 {
        d.note("clear");
        return 0;
    };
    l.reset_board = [](u16 board, u16 timeout) -> u32 {
        d.note("reset " + std::to_string(board) + " " + std::to_string(timeout));
        return d.answer;
    };
    l.activity_down = [](connection_record*) -> u32 {
        d.note("down");
        return d.answer ? d.answer : 1;  // never 0 here: the thread would stop serving
    };
    l.fs_off = [](connection_record*) -> u32 {
        d.note("fs off");
        return d.answer;
    };
    l.fs_on = [](connection_record*) -> u32 {
        d.note("fs on");
        return d.answer;
    };
    l.get_task_number_prog = [](connection_record*, u16 key, u16*, u16*) -> u32 {
        d.note("lookup " + std::to_string(key));
        return d.task_lookup;
    };
    l.load_mdd = [](connection_record*, u16 slot, u16 layer, u16, u16 key, u32,
                    mdd_record** h) -> u32 {
        d.note("load " + std::to_string(slot) + " " + std::to_string(layer) + " " +
               std::to_string(key));
        *h = nullptr;
        return d.answer;
    };
    l.transfer_and_install = [](connection_record*, const task_install_record* r, u16*) -> u32 {
        d.note("install");
        // The name is copied out at once because the record carries only its address, and the test
        // compares it after the call has returned.
        d.installed = *r;
        d.installed_name = ptr_at<const char>(r->file_name);
        return d.answer;
    };
    l.read_current_lan = [](connection_record*, void* rec, u16 size) -> u32 {
        d.note("lan " + std::to_string(size));
        std::memset(rec, 0x11, size);
        // Byte 1 follows the size asked for, so a reader that passes on the wrong size also gets
        // the wrong record version.
        static_cast<u8*>(rec)[1] = size >= SRV_LAN_V2_SIZE ? 2 : 1;
        return d.answer;
    };
    l.write_current_lan = [](connection_record*, const void*, u16 size) -> u32 {
        d.note("write lan");
        d.lan_size = size;
        wait_held();
        return d.answer;
    };
    l.read_current_wlan = [](connection_record*, void* rec) -> u32 {
        d.note("wlan");
        u8* r = static_cast<u8*>(rec);
        std::memset(r, 0, SRV_WLAN_SIZE);
        srv_put16(r + WLAN_KEY_FLAG_OFFSET, 1);
        // The keys in force are 0xAB throughout, which differs from both the zeroes of a blanked
        // key and the 0x5C of a newly given one. One look at a byte then tells which of the three
        // was used.
        std::memset(r + WLAN_KEYS_OFFSET, 0xAB, WLAN_KEYS_SIZE);
        return d.answer;
    };
    l.write_current_wlan = [](connection_record*, const void* rec) -> u32 {
        d.note("write wlan");
        std::memcpy(d.wlan_written, rec, SRV_WLAN_SIZE);
        return d.answer;
    };
    l.get_hostname = [](connection_record*, char* text, u16 size) -> u32 {
        d.note("hostname");
        std::snprintf(text, size, "board7");
        return d.answer;
    };
    l.set_hostname = [](connection_record*, const char*) -> u32 { return d.answer; };
    l.get_timezone = [](connection_record*, void* rec) -> u32 {
        std::memset(rec, 0x22, SRV_TIMEZONE_SIZE);
        return d.answer;
    };
    l.set_timezone = [](connection_record*, const void*) -> u32 { return d.answer; };
    l.get_ntp = [](connection_record*, ntp_settings* n) -> u32 {
        d.note("ntp " + std::to_string(n->capacity));
        // The words are 1 to 6, so a swapped or shifted word shows in the reply. The capacity is
        // noted because the dispatcher derives it from the size in the frame.
        for (u32 i = 0; i < 6; ++i) n->word[i] = i + 1;
        std::snprintf(n->name, n->capacity, "ntp.example");
        return d.answer;
    };
    l.set_ntp = [](connection_record*, const ntp_settings* n) -> u32 {
        d.note(std::string("set ntp ") + n->name + " " + std::to_string(n->capacity));
        return d.answer;
    };
    l.get_time = [](connection_record*, FILETIME* t) -> u32 {
        std::memset(t, 0x33, sizeof *t);
        return d.answer;
    };
    l.set_time = [](connection_record*, const FILETIME*) -> u32 {
        d.note("set time");
        wait_held();
        return d.answer;
    };
    l.get_os_version_ex = [](connection_record*, u8* version, u8* image) -> u32 {
        EXPECT_EQ(version, nullptr);
        // Each image byte holds its own index, so the reply shows which part of the 16 bytes was
        // taken.
        for (int i = 0; i < 16; ++i) image[i] = static_cast<u8>(i);
        return d.answer;
    };
    l.get_windows_error = [](u32* v) -> u32 {
        *v = d.windows_error;
        return 0;
    };
    l.kernel_macro = [](const u8* frame, u32 length, u8* reply, u32, u32* written) -> BOOL {
        d.frame_address = addr_of(frame);
        d.reply_address = addr_of(reply);
        d.note("kernel");
        // With kernel_writes off the call fails and reports zero bytes written, which the
        // dispatcher has to turn into an error reply of its own.
        if (!d.kernel_writes) {
            *written = 0;
            return FALSE;
        }
        reply[0] = frame[0];
        reply[1] = 3;
        // The length goes back inside the reply, so a test can see the size the kernel was told
        // even when the frame was moved to another address first.
        reply[2] = static_cast<u8>(length);
        *written = 3;
        return TRUE;
    };
    l.pkd_control = [](DWORD code, void* in, DWORD, void* out, DWORD out_size, DWORD*) -> BOOL {
        if (code == IOCTL_PKD_PARK_NI) {
            // Kept apart from calls because the order of the ones and zeroes is what the tests
            // compare.
            d.park.push_back(*static_cast<u32*>(in));
            return TRUE;
        }
        if (code == IOCTL_PKD_FLASH_OPTION) {
            d.note("flash " + std::to_string(*static_cast<u32*>(in)));
            std::memcpy(out, d.flash_out, std::min<DWORD>(out_size, sizeof d.flash_out));
            return d.flash_ok;
        }
        return FALSE;
    };
}

// Each test gets fresh server state, the doubles and a settings worker with its job record. Tests
// talk to the dispatcher through call(). After a frame that queues a write they use settle()
// before fetching the result, since a busy job turns other frames away.
class Dispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        srv_init_state();
        install_doubles();
        // Cleared before the worker is created, so that the new worker's calls cannot be lost from
        // the record.
        d.calls.clear();
        d.answer = d.connect = d.task_lookup = d.windows_error = 0;
        d.kernel_writes = true;
        d.park.clear();
        d.flash_ok = TRUE;
        std::memset(d.flash_out, 0, sizeof d.flash_out);
        worker_ = srv_create_settings_worker(&job_);
        ASSERT_NE(worker_, nullptr);
    }
    void TearDown() override {
        // Releases a write that is still held before the worker is stopped. Otherwise the worker
        // could not leave the double and the stop would have to wait until it gives up.
        d.hold = false;
        srv_destroy_settings_worker(worker_, job_);
    }
    // Serves one frame as a channel does; the reply.
    bytes call(bytes frame, settings_job* job = nullptr, int* action = nullptr) {
        // The length goes in as the reply's capacity and comes back as its size, and the reply is
        // copied out so that a later call cannot change it. The frame must fit SRV_FRAME_CAPACITY.
        // It stays in in_ afterwards, which the tests of srv_post_reply_action() rely on.
        u8* reply = nullptr;
        u32 length = SRV_REPLY_CAPACITY;
        std::memcpy(in_, frame.data(), frame.size());
        int a = srv_dispatch_aligned(&buffers_, in_, static_cast<u32>(frame.size()), &reply,
                                     &length, job ? job : job_);
        if (action) *action = a;
        return bytes(reply, reply + length);
    }
    // Waits until the queued job is done.
    void settle() {
        // Gives up after 2000 rounds of at least 1 ms without reporting it. A job that hangs then
        // shows as a busy code in the test's next expectation.
        for (int i = 0; i < 2000 && srv_state(&job_->state) == SRV_JOB_BUSY; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The four-byte error reply: the frame's first byte, a zero, then the code with its low byte
    // first. error(0x7E, 0x16E0) is 7E 00 E0 16.
    bytes error(u8 letter, u16 code) {
        bytes r = {letter, 0, 0, 0};
        put16(r, 2, code);
        return r;
    }
    static bytes set_settings(u16 sub, const bytes& data) {
        // The sub-code takes the first two of these four bytes and the other two stay zero; the
        // data of the setting follows.
        bytes tail(4);
        put16(tail, 0, sub);
        tail.insert(tail.end(), data.begin(), data.end());
        return long_frame(SRV_SET_SETTINGS, tail);
    }

    HANDLE worker_ = nullptr;
    settings_job* job_ = nullptr;
    alignas(4) u8 in_[SRV_FRAME_CAPACITY];
    srv_channel_buffers buffers_;
};

TEST_F(Dispatch, AQueuedWriteMakesEveryFrameBusyUntilItsResultIsStored) {
    d.hold = true;
    EXPECT_EQ(call(set_settings(HOST_SUB_TIME, bytes(8, 1))), error(0x7E, 0x02E2));
    // Waits up to about a second for the worker to enter the write, so that the frames below
    // arrive while it is really under way.
    for (int i = 0; i < 1000 && !d.in_write; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // This frame is still answered normally while a write is queued. The two after it get 0x01E2
    // under their own first byte, even the one that asks for the result.
    EXPECT_EQ(call(hex("00 00")), hex("00 02"));
    EXPECT_EQ(call(hex("77 F4 10 00 7E 8F")), error(0x77, 0x01E2));
    EXPECT_EQ(call(hex("01 20")), error(0x01, 0x01E2));
    EXPECT_EQ(d.count("kernel"), 0) << "nothing is served while busy";
    d.hold = false;
    settle();
    // The reply's own size is 0x000C = 12 bytes, of which the last 8 are the stored result. That
    // is why a capacity of 7 is refused below. The last four bytes are the Windows error, zero
    // after a write that worked.
    const bytes stored = hex("77 01 0C 00 7E 08 06 00 00 00 00 00");
    EXPECT_EQ(call(hex("77 F4 10 00 7E 8F")), stored);
    EXPECT_EQ(call(hex("77 F4 10 00 7E 8F")), stored) << "fetched again";
    EXPECT_EQ(call(hex("77 F4 07 00 7E 8F")), error(0x77, 0x17E0)) << "capacity 7 of 8";
    EXPECT_EQ(call(hex("77 F4 10 00 7D 0F")), error(0x77, 0x0BE0)) << "another word";
    // A failure of the settings library carries the Windows error.
    d.answer = ERR_SETTINGS;
    // Only ERR_SETTINGS brings this value into the result: 0x57 appears in the last four bytes,
    // where the successful write had zeroes.
    d.windows_error = 0x57;
    call(set_settings(HOST_SUB_TIME, bytes(8, 1)));
    settle();
    EXPECT_EQ(call(hex("77 F4 10 00 7E 8F")), hex("77 01 0C 00 7E 08 06 00 57 00 00 00"));
    // Any code other than ERR_SETTINGS is stored as the plain four-byte error reply, here 7E 00 34
    // 12, so the fetched reply shrinks from 12 to 8 bytes.
    d.answer = 0x1234;
    call(set_settings(HOST_SUB_HOSTNAME, {'a', 0}));
    settle();
    EXPECT_EQ(call(hex("77 F4 10 00 7E 8F")), hex("77 01 08 00 7E 00 34 12"));
    EXPECT_GE(d.count("clear"), 2);
}

TEST_F(Dispatch, SettingsWritesAreCheckedAgainstTheirFields) {
    // 0x02E2 means the write was accepted and queued; the other codes refuse it before the worker
    // sees it. Several cases sit one byte off a limit, such as 35 bytes of LAN record against a
    // least size of 36. The 25-byte NTP case has its 24 bytes of words and one name byte, but that
    // byte is 1 and so ends no name.
    struct Case {
        const char* what;
        bytes frame;
        u16 code;
    } cases[] = {
        {"LAN one byte short", set_settings(HOST_SUB_LAN, bytes(35)), 0x16E0},
        {"LAN at its least", set_settings(HOST_SUB_LAN, bytes(36)), 0x02E2},
        {"WLAN not 400 bytes", set_settings(HOST_SUB_WLAN, bytes(399)), 0x16E0},
        {"host name without its NUL", set_settings(HOST_SUB_HOSTNAME, {'a', 'b'}), 0x16E0},
        {"host name", set_settings(HOST_SUB_HOSTNAME, {'a', 0}), 0x02E2},
        {"time zone not 144 bytes", set_settings(HOST_SUB_TIMEZONE, bytes(143)), 0x16E0},
        {"NTP without its words", set_settings(HOST_SUB_NTP, bytes(20)), 0x16E0},
        {"NTP name without its NUL", set_settings(HOST_SUB_NTP, bytes(25, 1)), 0x16E0},
        {"time not 8 bytes", set_settings(HOST_SUB_TIME, bytes(7)), 0x16E0},
        {"flash option not 2 bytes", set_settings(HOST_SUB_FLASH_OPTION, bytes(3)), 0x16E0},
        {"sub-code 0", set_settings(HOST_SUB_NONE, bytes(4)), 0x09E0},
        {"sub-code 7", set_settings(HOST_SUB_IMAGE_VERSION, bytes(4)), 0x09E0},
        {"sub-code 9", set_settings(9, bytes(4)), 0x09E0},
        {"no room for the sub-code", hex("7E 8F 02 00"), 0x16E0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(call(k.frame), error(0x7E, k.code)) << k.what;
        // An accepted case leaves the job busy, and without this wait the next case would get the
        // busy code instead of its own.
        settle();
    }
    // A connection that cannot be made answers with the library's code.
    srv().conn6 = nullptr;
    // With conn6 null the frame needs a new connection, and the failing connect double refuses it
    // at once with 0x0902 instead of queueing the write.
    d.connect = 0x0902;
    EXPECT_EQ(call(set_settings(HOST_SUB_TIME, bytes(8))), error(0x7E, 0x0902));
}

TEST_F(Dispatch, TheWorkerRunsEachWriteAndStoresItsReply) {
    // The flash option: 12 bytes with the host driver's answer in 10-11.
    d.flash_out[4] = 0x05;
    call(set_settings(HOST_SUB_FLASH_OPTION, hex("01 00")));
    settle();
    // The fetched reply is 0x0010 = 16 bytes and the stored one inside it 0x000C = 12. Byte 4 of
    // the driver's answer, 0x05, lands in bytes 10-11 of the stored reply.
    EXPECT_EQ(call(hex("77 F4 20 00 7E 8F")),
              hex("77 01 10 00 7E 01 0C 00 08 00 00 00 00 00 05 00"));
    EXPECT_EQ(d.count("flash 1"), 1);
    // NTP: the six words, the name and its length.
    bytes ntp(24, 0);
    const std::string name = "pool";
    // The extra byte is the terminator, without which the frame is refused. It is not counted in
    // the capacity handed to the library, which is 4 for "pool".
    ntp.insert(ntp.end(), name.c_str(), name.c_str() + name.size() + 1);
    call(set_settings(HOST_SUB_NTP, ntp));
    settle();
    EXPECT_EQ(d.count("set ntp pool 4"), 1);
    // A WLAN write whose keys come back zero with the flag set keeps the
    // keys in force; keys that are given are written.
    bytes wlan(SRV_WLAN_SIZE, 0);
    put16(wlan, WLAN_KEY_FLAG_OFFSET, 1);
    call(set_settings(HOST_SUB_WLAN, wlan));
    settle();
    // The first and the last key byte are both checked, so a copy that stops short of the whole
    // key area fails.
    EXPECT_EQ(d.wlan_written[WLAN_KEYS_OFFSET], 0xAB);
    EXPECT_EQ(d.wlan_written[WLAN_KEYS_OFFSET + WLAN_KEYS_SIZE - 1], 0xAB);
    std::memset(wlan.data() + WLAN_KEYS_OFFSET, 0x5C, WLAN_KEYS_SIZE);
    call(set_settings(HOST_SUB_WLAN, wlan));
    settle();
    EXPECT_EQ(d.wlan_written[WLAN_KEYS_OFFSET], 0x5C);
    // A queued LAN write is carried out as the job-less path does it.
    bytes lan(40, 0);
    EXPECT_EQ(call(long_frame(SRV_WRITE_LAN, lan)), error(0x7D, 0x02E2));
    settle();
    EXPECT_EQ(d.lan_size, 40);
    // A LAN write stores only its two-byte success reply, so the total is 6 bytes, unlike the 12
    // of a time write.
    EXPECT_EQ(call(hex("77 F4 10 00 7D 0F")), hex("77 01 06 00 7D 02"));
    // Without a job the same frame is written at once; too short a record
    // is refused.
    srv_channel_buffers b;
    // With a null job the reply is the final outcome and nothing is queued. The 34-byte record is
    // below the least size of 36.
    u8* reply = nullptr;
    u32 len = 0;
    bytes f = long_frame(SRV_WRITE_LAN, bytes(34));
    std::memcpy(in_, f.data(), f.size());
    srv_dispatch_aligned(&b, in_, static_cast<u32>(f.size()), &reply, &len, nullptr);
    EXPECT_EQ(bytes(reply, reply + len), error(0x7D, 0x16E0));
}

TEST_F(Dispatch, SettingsReadsFitTheReplyAndHideTheWlanKeys) {
    // The 12-byte head of a successful settings read: the total size at byte 2, the sub-code at
    // byte 8, the rest zero. For the host name "board7" the total is 12 + 7 = 19, terminator
    // included.
    auto head = [](u16 sub, u16 total) {
        bytes h = {0x7E, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        put16(h, 2, total);
        put16(h, 8, sub);
        return h;
    };
    bytes r = call(hex("7E F4 00 00 04 00"));
    EXPECT_EQ(r, hex("7E 01 10 00 00 00 00 00 00 00 00 00 FF 01 00 00"));
    // The frame holds the sub-code and then the size the client has room for. 0x018F is 399, one
    // short of the 400-byte WLAN record.
    EXPECT_EQ(call(hex("7E F4 02 00 8F 01")), error(0x7E, 0x17E0));
    EXPECT_EQ(d.count("wlan"), 0) << "refused before the library is asked";
    // 0x0190 is exactly 400 and fits. The reply keeps the key flag but blanks the keys, so a
    // client that sends this record back writes zero keys with the flag set, the case in which the
    // worker keeps the keys in force.
    r = call(hex("7E F4 02 00 90 01"));
    ASSERT_EQ(r.size(), SRV_SETTINGS_HEAD + SRV_WLAN_SIZE);
    EXPECT_EQ(get16(r, SRV_SETTINGS_HEAD + WLAN_KEY_FLAG_OFFSET), 1) << "the key flag stays";
    EXPECT_EQ(bytes(r.begin() + SRV_SETTINGS_HEAD + WLAN_KEYS_OFFSET,
                    r.begin() + SRV_SETTINGS_HEAD + WLAN_KEYS_OFFSET + WLAN_KEYS_SIZE),
              bytes(WLAN_KEYS_SIZE, 0))
        << "keys never leave the board";
    r = call(hex("7E F4 03 00 20 00"));
    bytes want = head(3, 19);
    const char host[] = "board7";
    want.insert(want.end(), host, host + sizeof host);
    EXPECT_EQ(r, want);
    // No room for the name's terminator (found by fuzzing: the byte before
    // the data was written).
    EXPECT_EQ(call(hex("7E F4 03 00 00 00")), error(0x7E, 0x17E0));
    // The size is 0x40 = 64. Taking off 24 bytes of words and one for the terminator leaves 39 for
    // the name. In the reply the words start at byte 12, the last of them at 32, and the name at
    // 36.
    r = call(hex("7E F4 05 00 40 00"));
    EXPECT_EQ(d.count("ntp 39"), 1) << "capacity size - 25";
    ASSERT_EQ(r.size(), SRV_SETTINGS_HEAD + 25 + 11);
    EXPECT_EQ(get32(r, 12), 1u);
    EXPECT_EQ(get32(r, 32), 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&r[36])), "ntp.example");
    // 0x18 is 24, so 24 - 25 would take the name's capacity below zero; the size has to be refused
    // before the subtraction.
    EXPECT_EQ(call(hex("7E F4 05 00 18 00")), error(0x7E, 0x17E0)) << "size below 25";
    // A size of 0 is accepted here. Only bytes 4 to 15 of the 16-byte image come back, so the
    // total is 12 + 12 = 24.
    r = call(hex("7E F4 07 00 00 00"));
    EXPECT_EQ(to_hex(r), to_hex([&] {
                  bytes w = head(7, 24);
                  for (int i = 4; i < 16; ++i) w.push_back(static_cast<u8>(i));
                  return w;
              }()));
    // The reply carries bytes 4 to 9 of the driver's answer, six in number, which gives the total
    // of 12 + 6 = 18.
    d.flash_out[4] = 0x01, d.flash_out[5] = 0x42, d.flash_out[6] = 0x01, d.flash_out[8] = 1;
    r = call(hex("7E F4 08 00 00 00"));
    bytes flash = head(8, 18);
    for (u8 b : {0x01, 0x42, 0x01, 0x00, 0x01, 0x00}) flash.push_back(b);
    EXPECT_EQ(r, flash);
    d.flash_ok = FALSE;
    EXPECT_EQ(call(hex("7E F4 08 00 00 00")), error(0x7E, 0x09E0));
    // Sizes that cannot fit the 10250-byte reply.
    EXPECT_EQ(call(hex("7E F4 01 00 FF 27")), error(0x7E, 0x17E0));
    // Both sizes are one byte too large. The settings read above has a 12-byte head, so 0x27FF =
    // 10239 makes 10251; the LAN read has a 4-byte head, so 0x2807 = 10247 makes 10251 as well.
    EXPECT_EQ(call(hex("7D F2 07 28")), error(0x7D, 0x17E0));
    // LAN reads answer their record's version.
    EXPECT_EQ(call(hex("7D F2 2C 00")).size(), 48u);
    // 0x24 is 36, and with the 4-byte head the total is 40. The 44-byte read above gives 48 in the
    // same way.
    EXPECT_EQ(get16(call(hex("7D F2 24 00")), 2), 40);
    // Library failures: 0x2008 with the Windows error, others as they are,
    // each after clearing the thread's pending error.
    d.answer = ERR_SETTINGS;
    d.windows_error = 0x1F;
    EXPECT_EQ(call(hex("7E F4 06 00 00 00")), hex("7E 01 0A 00 1F 00 00 00 00 00"));
    d.answer = 0x02E0;
    // Taken just before the failing read, so that the check afterwards finds exactly one clear for
    // one failure.
    const int clears = d.count("clear");
    EXPECT_EQ(call(hex("7E F4 04 00 00 00")), error(0x7E, 0x02E0));
    EXPECT_EQ(d.count("clear"), clears + 1);
}

TEST_F(Dispatch, AlignedWordsAndForwarding) {
    // The expected remainders by 4 of the addresses the kernel is given. The input buffer is
    // aligned to 4, so a remainder of 2 shows that the dispatcher moved the frame. It puts byte 2,
    // the first after the command word, on a 4-byte boundary. The reply is shifted on its own
    // account, as the second case shows.
    struct Case {
        const char* frame;
        u32 frame_mod, reply_mod;
    } cases[] = {
        {"44 EE 08 00 00 00 00 00 00 00", 2, 2},
        {"78 2E 04 00 00 00", 2, 0},
        {"44 0E 08 00 00 00 00 00 00 00", 0, 0},
        {"01 20", 0, 0},
    };
    for (const Case& k : cases) {
        bytes r = call(hex(k.frame));
        EXPECT_EQ(d.frame_address % 4, k.frame_mod) << k.frame;
        EXPECT_EQ(d.reply_address % 4, k.reply_mod) << k.frame;
        EXPECT_EQ(r.size(), 3u);
        EXPECT_EQ(r[2], hex(k.frame).size()) << "the frame's own length goes to the kernel";
    }
    // Four forwarded frames give four pairs, so no call leaves the interrupt parked for the next
    // one.
    EXPECT_EQ(d.park, (std::vector<u32>{1, 0, 1, 0, 1, 0, 1, 0})) << "parked around each call";
    d.kernel_writes = false;
    EXPECT_EQ(call(hex("2F 20")), error(0x2F, 0x17E0)) << "no reply from the kernel";
}

TEST_F(Dispatch, ParksOfTwoPathsNest) {
    // Only the first park and the last resume reach the driver. Two parks and one resume leave
    // just the 1 in the record, and the second resume adds the 0.
    srv_park_ni();
    srv_park_ni();
    srv_resume_ni();
    EXPECT_EQ(d.park, std::vector<u32>{1}) << "the other path's call is still parked";
    srv_resume_ni();
    EXPECT_EQ(d.park, (std::vector<u32>{1, 0}));
}

TEST_F(Dispatch, BoardControlAndItsActions) {
    // The operation is a 32-bit value at byte 2 and the guard follows at byte 6, in a frame of 8
    // bytes.
    auto board = [](u32 op, u16 guard) {
        bytes f(8);
        put16(f, 0, SRV_BOARD_CONTROL);
        put32(f, 2, op);
        put16(f, 6, guard);
        return f;
    };
    int action = -1;
    EXPECT_EQ(call(board(BOARD_OP_RESET, SRV_BOARD_GUARD), nullptr, &action), hex("24 02"));
    // An action of 1 leaves the operation to srv_post_reply_action(), which reads it from the same
    // frame, so no other call() may come between the two. Switching the file system off is done
    // within the dispatch instead and leaves the action at 0.
    EXPECT_EQ(action, 1);
    srv_post_reply_action(in_);
    EXPECT_EQ(d.count("reset 0 500"), 1);
    EXPECT_EQ(call(board(BOARD_OP_FS_OFF, SRV_BOARD_GUARD), nullptr, &action), hex("24 02"));
    EXPECT_EQ(action, 0);
    EXPECT_EQ(d.count("fs off"), 1);
    d.answer = 0x0A08;
    EXPECT_EQ(call(board(BOARD_OP_FS_ON, SRV_BOARD_GUARD)), error(0x24, 0x0A08));
    EXPECT_GE(d.count("clear"), 1);
    d.answer = 0;
    // The guard is the registry's when it sets one.
    srv().board_guard = 0x1234;
    EXPECT_EQ(call(board(BOARD_OP_RESET, SRV_BOARD_GUARD), nullptr, &action), error(0x24, 0x09E0));
    EXPECT_EQ(action, 0);
    EXPECT_EQ(call(board(BOARD_OP_ACTIVITY_DOWN, 0x1234), nullptr, &action), hex("24 02"));
    EXPECT_EQ(action, 1);
    srv_post_reply_action(in_);
    EXPECT_EQ(d.count("down"), 1) << "a power-down that did not begin lets the client go on";
    // Without a type-0 connection the operation is not run.
    srv().conn0 = nullptr;
    // The missing connection is noticed during the dispatch, while the client can still be told.
    // Its code goes into the reply and no action remains for afterwards.
    d.connect = 0x0502;
    EXPECT_EQ(call(board(BOARD_OP_ACTIVITY_DOWN, 0x1234), nullptr, &action), error(0x24, 0x0502));
    EXPECT_EQ(action, 0);
}

TEST_F(Dispatch, DriverLoadsAndTaskInstalls) {
    // After the command come slot 2, layer 1 and the key 0x800E, which is the 32782 in the noted
    // call.
    const bytes load = hex("75 06 02 00 01 00 0E 80");
    d.task_lookup = 0;
    EXPECT_EQ(call(load), hex("75 02"));
    EXPECT_EQ(d.count("load 2 1 32782"), 1) << "a driver whose task exists is loaded still";
    d.task_lookup = ERR_TASK_NOT_INSTALLED;
    EXPECT_EQ(call(load), hex("75 02"));
    d.task_lookup = 0x1203;
    EXPECT_EQ(call(load), error(0x75, 0x1203));
    EXPECT_EQ(d.count("load 2 1 32782"), 2) << "another lookup error loads nothing";
    // Three pairs for three frames: the driver lookup is parked too, even when its error means
    // that nothing is loaded.
    EXPECT_EQ(d.park, (std::vector<u32>{1, 0, 1, 0, 1, 0}));

    bytes tail;
    // Nine words, low byte first. The second and third form one 32-bit size with the low half
    // first, so 0x0302 and 0x0004 become 0x00040302. The last word is the high part of the
    // program, far from its low part in the first.
    for (u16 v : {0x0101, 0x0302, 0x0004, 0x0505, 0x0606, 0x0707, 0x0808, 0x0003, 0x0909}) {
        tail.push_back(static_cast<u8>(v));
        tail.push_back(static_cast<u8>(v >> 8));
    }
    const char name[] = "\\task.dll";
    // The terminator is left out on purpose: the end of the name has to come from the frame's
    // length word.
    tail.insert(tail.end(), name, name + sizeof name - 1);
    bytes f = long_frame(SRV_INSTALL_TASK, tail);
    put16(f, 2, static_cast<u16>(f.size()));  // the name ends 2 bytes before the frame's end
    // These two bytes lie beyond the length just stored. A name read up to the end of the received
    // bytes would end in 0xEE 0xEE and fail the comparison.
    f.resize(f.size() + 2, 0xEE);
    EXPECT_EQ(call(f), hex("74 02"));
    EXPECT_EQ(d.installed_name, "\\task.dll");
    EXPECT_EQ(d.installed.program, 0x0101);
    EXPECT_EQ(d.installed.data_size, 0x00040302u);
    EXPECT_EQ(d.installed.flags, 0x0505);
    EXPECT_EQ(d.installed.interrupt, 0x0606);
    EXPECT_EQ(d.installed.level, 0x0707);
    EXPECT_EQ(d.installed.task_number, 0x0808);
    EXPECT_EQ(d.installed.task_kind, 0x0003);
    EXPECT_EQ(d.installed.program_high, 0x0909);
    d.answer = 0x0504;
    EXPECT_EQ(call(f), error(0x74, 0x0504));
}

TEST_F(Dispatch, TheRemoteCodeSwitchGuardsTheFoldersThatHoldCode) {
    // The tail is the mode, a zero byte, the name and two zero bytes.
    auto open = [](u8 mode, const std::string& name) {
        bytes tail = {mode, 0};
        tail.insert(tail.end(), name.begin(), name.end());
        tail.push_back(0);
        tail.push_back(0);
        return long_frame(SRV_FILE_OPEN, tail);
    };
    srv().remote_code = false;
    EXPECT_EQ(call(hex("75 06 02 00 01 00 0E 80")), error(0x75, 0x9CE0));
    bytes install = long_frame(SRV_INSTALL_TASK, bytes(30));
    EXPECT_EQ(call(install), error(0x74, 0x9CE0));
    EXPECT_EQ(d.count("install") + d.count("load 2 1 32782"), 0);
    // The names reach a guarded folder by different spellings: other letter case, forward slashes,
    // dot segments and no leading slash. Each is tried with the four modes that can change a file.
    for (const char* name : {"\\Windows\\mine.dll", "/WINDOWS/x.dll", "\\a\\..\\windows\\.\\y",
                             "\\OnboardFlash\\TARNEK\\MDD\\mdd.dll", "windows\\z"})
        for (u8 mode : {SRV_OPEN_WRITE, SRV_OPEN_APPEND, SRV_OPEN_READ_UPDATE, SRV_OPEN_REPLACE})
            EXPECT_EQ(call(open(mode, name)), error(0x70, 0x9CE0)) << name << " " << int(mode);
    bytes r = call(open(SRV_OPEN_READ, "\\Windows\\pekuiisr.dll"));
    ASSERT_EQ(r.size(), 6u) << "reading stays allowed";
    bytes close = hex("71 04 00 00 00 00");
    // The handle is bytes 2 to 5 of the open reply and goes into the close frame at the same
    // place.
    put32(close, 2, get32(r, 2));
    EXPECT_EQ(call(close), hex("71 02"));
    // Shares its first letters with a guarded folder but is another name, so the comparison has to
    // cover a whole path component and not just a prefix.
    r = call(open(SRV_OPEN_WRITE, "\\Windowsish.txt"));
    EXPECT_EQ(r.size(), 6u) << "other folders stay writable";
    put32(close, 2, get32(r, 2));
    EXPECT_EQ(call(close), hex("71 02"));
}

TEST_F(Dispatch, TheStreamTableIsBounded) {
    std::vector<u32> handles;
    for (u32 i = 0; i < SRV_STREAM_LIMIT; ++i) {
        const std::string name = "\\Windows\\pekuiisr.dll";
        bytes tail = {SRV_OPEN_READ, 0};
        tail.insert(tail.end(), name.c_str(), name.c_str() + name.size() + 1);
        tail.push_back(0);
        bytes r = call(long_frame(SRV_FILE_OPEN, tail));
        ASSERT_EQ(r.size(), 6u) << i;
        handles.push_back(get32(r, 2));
    }
    bytes tail = {SRV_OPEN_READ, 0};
    const char name[] = "\\Windows\\pekuiisr.dll";
    tail.insert(tail.end(), name, name + sizeof name);
    tail.push_back(0);
    // Compared after the refused open, because a full table must be noticed before the file is
    // opened; otherwise the descriptor would be left behind.
    const int before = srv_test::open_descriptors();
    EXPECT_EQ(call(long_frame(SRV_FILE_OPEN, tail)), error(0x70, 0x0807));
    EXPECT_EQ(srv_test::open_descriptors(), before) << "nothing was opened";
    for (u32 h : handles) {
        bytes close = hex("71 04 00 00 00 00");
        put32(close, 2, h);
        EXPECT_EQ(call(close), hex("71 02"));
    }
    bytes r = call(long_frame(SRV_FILE_OPEN, tail));
    ASSERT_EQ(r.size(), 6u);
    // Handles go on rising after the table has been emptied, so a client that still holds an old
    // one does not reach the new stream with it.
    EXPECT_GT(get32(r, 2), handles.back()) << "a new handle, not a reused one";
    bytes close = hex("71 04 00 00 00 00");
    put32(close, 2, get32(r, 2));
    call(close);
}

TEST_F(Dispatch, AWorkerStillBusyAtItsStopNeverWritesIntoFreedMemory) {
    // Uses a worker of its own, since this one is stopped inside the test and TearDown stops the
    // fixture's.
    settings_job* job = nullptr;
    HANDLE worker = srv_create_settings_worker(&job);
    ASSERT_NE(worker, nullptr);
    d.hold = true;
    call(set_settings(HOST_SUB_TIME, bytes(8)), job);
    for (int i = 0; i < 1000 && !d.in_write; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The stop gives up after 2000 ms; the worker lets go of the record last.
    srv_destroy_settings_worker(worker, job);
    // Released only after the stop has returned, so the worker finishes its write when nobody
    // waits for it any more. The test must not touch job from here on.
    d.hold = false;
    for (int i = 0; i < 1000 && d.in_write; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Leaving the double is not the worker's end: it still has to store the result and let go of
    // the record, and this pause gives it time for that within the test.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(d.in_write);
}

}  // namespace
