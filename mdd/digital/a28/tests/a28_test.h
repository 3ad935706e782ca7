// The A28 driver's test fixture: a board of A28 models in both register
// maps and variants, the kernel, and the driver's framework (linked into
// the test program) registered for the slots as the loaders do.
#pragma once

#include <vector>

#include "a28.h"
#include "mdd_test.h"
#include "sim/a28.h"
#include "sim/interrupts.h"
#include "testsupport/rack.h"

namespace a28test {

using namespace mtest;
// Slot 2 map A variant 1, slot 3 map B variant 1 (logic level 4), slot 4
// map B variant 2, slot 6 map A variant 2, slot 7 map B with a table reset
// request; nothing at slot 5.
inline const std::string kA28Board = testsupport::rack_text({
    testsupport::a28_module(2, 0x0101, 2, 0x0900),
    testsupport::a28_module(3, 0x0101, 4, 0x0A00, "logic_level = 4"),
    testsupport::a28_module(4, 0x0102, 4, 0x0B00),
    testsupport::a28_module(6, 0x0102, 2, 0x0C00),
    testsupport::a28_module(7, 0x0100, 4, 0x0D00, "table_reset = true"),
});

constexpr u16 MAP_A = 0x22, MAP_B = 0x33, MAP_B_V2 = 0x44, EMPTY = 0x55, MAP_A_V2 = 0x66,
              MAP_B_RESET = 0x77;

// An open record of 34 bytes.
struct record {
    std::vector<u8> bytes = std::vector<u8>(A28_RECORD_USED, 0);
    record(u16 kind, u16 first, u16 last, u16 flags = FLAG_EXCLUSIVE) {
        put16(0, kind);
        put16(REC_FIRST, first);
        put16(REC_LAST, last);
        put16(REC_FLAGS, flags);
        put16(REC_READ, 1);
        put16(REC_WRITE, 1);
    }
    record& put16(u32 at, u32 v) {
        mdd_put16(&bytes[at], v);
        return *this;
    }
    record& put32(u32 at, u32 v) {
        mdd_put32(&bytes[at], v);
        return *this;
    }
    record& byte(u32 at, u8 v) {
        bytes[at] = v;
        return *this;
    }
    operator std::vector<u8>() const { return bytes; }
};

struct A28 : Framework {
    A28() {
        board_text = kA28Board;
        driver_key = A28_KEY;
    }
    sim::A28Module* model(u16 slot) {
        return static_cast<sim::A28Module*>(board->module(slot & 0xF, 0));
    }
    a28_object* obj(u16 slot) { return static_cast<a28_object*>(mdd_get_instance(slot)); }
    u16 reg(u16 slot, u16 r) { return model(slot)->peek(r); }
    // Code 145 with a callback.
    static u16 attach(u32 h, mdd_event_callback f, u32 user = 0, u32 id = 0) {
        u8 b[16] = {};
        mdd_put32(b, user);
        mdd_put32(b + 4, id);
        mdd_put32(b + 12, addr_of(reinterpret_cast<void*>(f)));
        u16 l = sizeof b;
        return command(h, CHC_ATTACH_EVENT, &l, b);
    }
    void deliver() {
        for (int i = 0; i < 20; ++i) sim::deliver_interrupts();
    }
};

}  // namespace a28test
