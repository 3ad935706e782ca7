// A scripted stand-in for a connection's op_send_macro, for the tests of
// the macro rows: it records every request (the bytes sent, the reply area,
// the destination) and answers canned replies in order, then the default.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <vector>

#include "lib_board.h"
#include "library.h"
#include "testsupport/board.h"

namespace lib_test {

using Bytes = std::vector<u8>;

// A frame as the test expects it: the word, then little-endian fields.
struct Frame {
    Bytes b;
    Frame() = default;  // reply data: fields only
    explicit Frame(u16 word) { w(word); }
    Frame& put(u32 v, int n) {
        for (int i = 0; i < n; ++i) b.push_back(static_cast<u8>(v >> (8 * i)));
        return *this;
    }
    Frame& c(u8 v) { return put(v, 1); }
    Frame& w(u16 v) { return put(v, 2); }
    Frame& l(u32 v) { return put(v, 4); }
    Frame& raw(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
    operator Bytes() const { return b; }
};

struct Sent {
    Bytes bytes;  // the inline frame, then the further data
    u16 reply_area;
    void* dest;
};

struct Answer {
    error_code result = ERR_OK;
    Bytes data;
    u16 extra = 0;  // the count word of a length-code-14 reply
};

inline std::vector<Sent> g_sent;
inline std::deque<Answer> g_answers;
inline Answer g_default;  // when no answer is queued

inline error_code scripted_kernel(connection_record*, macro_request* m) {
    Sent s{Bytes(m->frame, m->frame + m->send_bytes), m->reply_size, m->reply};
    const u8* data = static_cast<const u8*>(m->data);
    if (m->data_length_in) s.bytes.insert(s.bytes.end(), data, data + m->data_length_in);
    g_sent.push_back(s);
    Answer a = g_default;
    if (!g_answers.empty()) {
        a = g_answers.front();
        g_answers.pop_front();
    }
    m->header[0] = m->frame[0];
    m->extra_word = a.extra;
    if (a.result != ERR_OK) {
        m->header[1] = 0;
        m->data_length = 0;
        m->data_offset = 2;
        return a.result;
    }
    bool long_reply = (m->frame[1] >> 4) >= 13;
    m->data_offset = static_cast<u16>((long_reply ? 4 : 2) + ((m->frame[1] & 0xF) == 14 ? 2 : 0));
    // Never more than the reply area announced, as the transport guarantees.
    u32 room = m->reply_size > m->data_offset ? m->reply_size - m->data_offset : 0;
    m->data_length = static_cast<u16>(a.data.size() < room ? a.data.size() : room);
    m->header[1] = long_reply ? 1 : static_cast<u8>(m->data_offset + m->data_length);
    if (m->data_length) std::memcpy(m->reply, a.data.data(), m->data_length);
    return ERR_OK;
}

inline void answer(Answer a) { g_answers.push_back(std::move(a)); }
inline void answer(error_code failure) { g_answers.push_back({failure, {}, 0}); }

// Points the connection at the double and forgets earlier requests.
inline void use_macro_double(connection_record* c) {
    c->board->ops.send_macro = scripted_kernel;
    g_sent.clear();
    g_answers.clear();
    g_default = {};
}

// One request of a table of rows: the call, the frame and reply area it
// must send, the reply it gets, what it must then have written, its result.
struct RowCase {
    const char* name;
    std::function<u32()> call;
    Bytes sent;
    u16 reply_area;
    Answer reply;
    std::function<void()> check;
    u32 result = 0;
};

// Runs each row once (before() first) and checks it sent one request,
// stored nothing and filled its destination.
template <std::size_t N>
void expect_rows(RowCase (&rows)[N], const std::function<void()>& before = {}) {
    for (RowCase& row : rows) {
        SCOPED_TRACE(row.name);
        if (before) before();
        g_sent.clear();
        answer(row.reply);
        EXPECT_EQ(row.call(), row.result);
        ASSERT_EQ(g_sent.size(), 1u);
        EXPECT_EQ(g_sent[0].bytes, row.sent);
        EXPECT_EQ(g_sent[0].reply_area, row.reply_area);
        if (row.check) row.check();
        EXPECT_EQ(lib_get_pending_error(), 0);
    }
}

// The board of these tests: a carrier with the CPU module alone.
inline testsupport::BootOptions cpu_only_board() {
    return testsupport::BootOptions()
        .with_config(
            "numbering = \"linear\"\n"
            "[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\nrevision = 1\n")
        .quiet();
}

// A kernel connection whose macros go to the double, with this kernel's
// block limits.
class MacroRows : public Library {
  protected:
    void SetUp() override {
        Library::SetUp();
        c_ = connect();
        ASSERT_NE(c_, nullptr);
        use_macro_double(c_);
        c_->link_kind = LINK_KERNEL;
        c_->send_block_limit = 10160;
        c_->reply_block_limit = 10160;
    }
    void TearDown() override {
        g_answers.clear();
        Library::TearDown();
    }
    connection_record* c_ = nullptr;
};

}  // namespace lib_test
