// The A36 driver's test fixture: a board with a newer and an older A36
// model, the kernel, and the driver's framework (linked into the test
// program) registered for the slots as the loaders do.
#pragma once

#include <algorithm>
#include <vector>

#include "a36.h"
#include "mdd_test.h"
#include "sim/a36.h"
#include "sim/interrupts.h"
#include "testsupport/rack.h"

namespace a36test {

using namespace mtest;
// Slot 2 a newer module, slot 3 an older one; nothing at slot 5.
inline const std::string kA36Board = testsupport::rack_text({
    testsupport::a36_module(2, 3, 4, 0x0900, A36_IDENT_NEWER),
    testsupport::a36_module(3, 3, 2, 0x0A00, A36_IDENT_OLDER),
});

constexpr u16 NEWER = 0x22, OLDER = 0x33, EMPTY = 0x55;

// An open record of 28 bytes.
struct record {
    std::vector<u8> bytes = std::vector<u8>(A36_RECORD_USED, 0);
    record(u16 kind, u16 first, u16 last, u16 read = 1, u16 write = 1) {
        put16(0, kind);
        put16(REC_FIRST, first);
        put16(REC_LAST, last);
        put16(REC_READ, read);
        put16(REC_WRITE, write);
    }
    record& put16(u32 at, u32 v) {
        mdd_put16(&bytes[at], v);
        return *this;
    }
    record& put32(u32 at, u32 v) {
        mdd_put32(&bytes[at], v);
        return *this;
    }
    operator std::vector<u8>() const { return bytes; }
};

// What a callback of code 145 received.
struct caught {
    u32 user, id, length;
    std::vector<u8> data;
    u32 word(u32 i = 0) const { return mdd_get32(&data[4 * i]); }
};
inline std::vector<caught> g_caught;
inline void catch_event(u32 user, u32 id, u32 length, void* data) {
    const u8* d = static_cast<const u8*>(data);
    g_caught.push_back({user, id, length, std::vector<u8>(d, d + length)});
}

struct A36 : Framework {
    A36() {
        board_text = kA36Board;
        driver_key = A36_KEY;
        g_caught.clear();
    }
    sim::A36Module* model(u16 slot) {
        return static_cast<sim::A36Module*>(board->module(slot & 0xF, 0));
    }
    a36_object* obj(u16 slot) { return static_cast<a36_object*>(mdd_get_instance(slot)); }
    u16 reg(u16 slot, u16 r) { return model(slot)->peek(r); }
    u32 open_ok(u16 slot, const std::vector<u8>& r) {
        u32 st = 0;
        const u32 h = open(slot, r, &st);
        EXPECT_EQ(st, 0u);
        return h;
    }
    u16 open_status(u16 slot, const std::vector<u8>& r) {
        u32 st = 0;
        EXPECT_EQ(open(slot, r, &st), 0u);
        return static_cast<u16>(st);
    }
    // The register writes since the log index from, as (register, value).
    std::vector<std::pair<u16, u16>> writes(u16 slot, size_t from = 0) {
        std::vector<std::pair<u16, u16>> out;
        const auto log = model(slot)->write_log();
        for (size_t i = from; i < log.size(); ++i) out.push_back({log[i].reg, log[i].value});
        return out;
    }
    size_t log_size(u16 slot) { return model(slot)->writes(); }
    // True when want appears in order within the writes since from.
    bool wrote_in_order(u16 slot, const std::vector<std::pair<u16, u16>>& want, size_t from = 0) {
        const auto got = writes(slot, from);
        size_t i = 0;
        for (const auto& w : got)
            if (i < want.size() && w == want[i]) ++i;
        return i == want.size();
    }
    static u16 read_block(u32 h, std::vector<u8>* out, u16 capacity) {
        out->assign(capacity, 0);
        u16 l = capacity;
        const u16 st = access(IOCTL_MDD_READ, h, DT_BLOCK, out->data(), &l);
        out->resize(l);
        return st;
    }
    static u16 write_block(u32 h, std::vector<u8> data) {
        u16 l = static_cast<u16>(data.size());
        return access(IOCTL_MDD_WRITE, h, DT_BLOCK, data.data(), &l);
    }
    static u16 read_long(u32 h, u32* v) {
        u8 b[4] = {};
        const u16 st = access(IOCTL_MDD_READ, h, DT_LONG, b);
        *v = mdd_get32(b);
        return st;
    }
    static u16 write_long(u32 h, u32 v) {
        u8 b[4];
        mdd_put32(b, v);
        return access(IOCTL_MDD_WRITE, h, DT_LONG, b);
    }
    static u16 no_data(u32 h, u16 code) {
        u16 l = 0;
        return command(h, code, &l, nullptr);
    }
    // Code 145 with the catching callback.
    static u16 attach(u32 h, u32 user = 0, u32 id = 0) {
        u8 b[16] = {};
        mdd_put32(b, user);
        mdd_put32(b + 4, id);
        mdd_put32(b + 12, addr_of(reinterpret_cast<void*>(catch_event)));
        u16 l = sizeof b;
        return command(h, CHC_ATTACH_EVENT, &l, b);
    }
    // Pending module interrupts through the kernel's dispatch.
    static void serve() {
        for (int i = 0; i < 20; ++i) sim::deliver_interrupts();
    }
    // The interrupt service called directly: only while the module line is
    // kept low, so that the kernel's dispatch does not enter it as well.
    void serve_directly(u16 slot) { a36_isr(obj(slot), nullptr); }
};

}  // namespace a36test
