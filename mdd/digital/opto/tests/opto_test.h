// The opto family driver's test fixture: a board of models of the build's
// module type in three variants, the kernel, and the driver's framework
// (linked into the test program) registered for the slots as the loaders do.
#pragma once

#include <vector>

#include "mdd_test.h"
#include "opto.h"
#include "sim/interrupts.h"
#include "sim/opto.h"
#include "testsupport/rack.h"

namespace optotest {

using namespace mtest;

// Slot 2 variant 2 and slot 3 variant 1, both with a watchdog; slot 4
// variant 3 without one (configuration register 8 high byte 2: enable-line
// source 1); slot 6 variant 2 without one (source 2); nothing at slot 5.
inline const std::string kOptoBoard = testsupport::rack_text({
    testsupport::opto_module(2, OPTO_TYPE, 2, 0x0900),
    testsupport::opto_module(3, OPTO_TYPE, 1, 0x0A00),
    testsupport::opto_module(4, OPTO_TYPE, 3, 0x0B00, "watchdog = 0, config8_high = 2"),
    testsupport::opto_module(6, OPTO_TYPE, 2, 0x0C00, "watchdog = 0"),
});

constexpr u16 V2 = 0x22, V1 = 0x33, V3 = 0x44, EMPTY = 0x55, V2_PLAIN = 0x66;

// An open record of 20 bytes.
struct record {
    std::vector<u8> bytes = std::vector<u8>(OPTO_RECORD_USED, 0);
    record(u16 kind, u16 first, u16 last, u16 flags = 0) {
        put16(0, kind);
        put16(REC_FIRST, first);
        put16(REC_LAST, last);
        put16(REC_FLAGS, flags);
        put16(REC_ONE, 1);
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
// A line channel: inputs where the build has them, else outputs.
inline u16 line_kind() { return OPTO_ROW.inputs ? CHK_DIGITAL_IN : CHK_DIGITAL_OUT; }
inline record lines(u16 first, u16 last, u32 events = 0, u16 kind = line_kind()) {
    return record(kind, first, last, events ? FLAG_USE : 0).put32(REC_EVENTS, events);
}
inline record watchdog(u32 period, u32 option = 0) {
    return record(CHK_WATCHDOG, 0, 0, FLAG_USE)
        .put16(REC_ONE, 0)
        .put16(REC_KIND_WORD, 1)
        .put32(REC_EVENTS, option)
        .put32(REC_PERIOD, period);
}
inline record enable(bool claim) {
    return record(CHK_BIT, 0, 0, claim ? FLAG_USE : 0).put16(REC_KIND_WORD, 1);
}
inline record special(u16 sub) {
    record r(CHK_SPECIAL, sub, sub);
    return r.put16(REC_KIND_WORD, 1);
}
// The lines of the build that an input (or output) open accepts.
inline u32 accepted(bool inputs) {
    if (inputs ? !OPTO_ROW.inputs : !OPTO_ROW.outputs) return 0;
    return opto_to_lines(~(inputs ? OPTO_ROW.inputs_rejected : OPTO_ROW.outputs_rejected) &
                         0xFFFFF);
}

struct Opto : Framework {
    Opto() {
        board_text = kOptoBoard;
        driver_key = opto_key_of(OPTO_TYPE);
    }
    sim::OptoModule* model(u16 slot) {
        return static_cast<sim::OptoModule*>(board->module(slot & 0xF, 0));
    }
    opto_object* obj(u16 slot) { return static_cast<opto_object*>(mdd_get_instance(slot)); }
    u16 reg(u16 slot, u16 r) { return model(slot)->peek(r); }
    // The register writes since entry n of the write log, as (register, value).
    std::vector<std::pair<u16, u16>> writes_since(u16 slot, size_t n) {
        std::vector<std::pair<u16, u16>> out;
        const auto log = model(slot)->write_log();
        for (size_t i = n; i < log.size(); ++i) out.push_back({log[i].reg, log[i].value});
        return out;
    }
    size_t log_size(u16 slot) { return model(slot)->write_log().size(); }
    static u16 read_as(u32 h, u16 type, u32* v) {
        u8 b[4] = {};
        const u16 st = access(IOCTL_MDD_READ, h, type, b);
        *v = type == DT_UCHAR ? b[0] : type == DT_USHORT ? mdd_get16(b) : mdd_get32(b);
        return st;
    }
    static u16 write_as(u32 h, u16 type, u32 v) {
        u8 b[4];
        mdd_put32(b, v);
        return access(IOCTL_MDD_WRITE, h, type, b);
    }
    static u16 trigger(u32 h) { return access(IOCTL_MDD_WRITE, h, DT_TRIGGER, nullptr); }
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

// What the event callbacks received: (user, word).
struct events_seen {
    std::vector<std::pair<u32, u32>> seen;
};
inline events_seen g_events;
inline void record_event(u32 user, u32, u32 length, void* data) {
    g_events.seen.push_back({user, length == 4 ? mdd_get32(data) : 0xFFFFFFFFu});
}

}  // namespace optotest
