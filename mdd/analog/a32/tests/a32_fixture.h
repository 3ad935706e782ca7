// The A32 driver's test fixture: the framework's fixture on a board of A32
// models, one per register map and variant, with the driver's module code
// linked into the test program and installed per slot as the loaders do.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "a32.h"
#include "conformance.h"
#include "mdd_test.h"
#include "sim/a32.h"
#include "sim/board.h"
#include "testsupport/rack.h"

namespace a32test {

// slot: revision group, variant
//   2 D v0   3 D v2   4 D v1   5 C v0   6 B v0   7 A (rev 2) v0
//   8 D v0 factory-calibrated   9 A (rev 0: cfg 8 = 0, EEPROM rev 1) v0
//   10 D v2 factory-calibrated  11 D v3  13 D (rev 6) v0 factory-calibrated
inline const std::string kBoard = testsupport::rack_text({
    testsupport::a32_module(2, 0, 5),
    testsupport::a32_module(3, 2, 5),
    testsupport::a32_module(4, 1, 5),
    testsupport::a32_module(5, 0, 4),
    testsupport::a32_module(6, 0, 3),
    testsupport::a32_module(7, 0, 2),
    testsupport::a32_module(8, 0, 5, "factory_calibration = 1"),
    testsupport::a32_module(9, 0, 1, "cfg8 = 0"),
    testsupport::a32_module(10, 2, 5, "factory_calibration = 1"),
    testsupport::a32_module(11, 3, 5),
    testsupport::a32_module(13, 0, 6, "factory_calibration = 1"),
});

constexpr u16 slot_of(u32 s) { return static_cast<u16>((s << 4) | s); }
constexpr u16 D0 = slot_of(2), D2 = slot_of(3), D1 = slot_of(4), C0 = slot_of(5), B0 = slot_of(6),
              A2 = slot_of(7), DF0 = slot_of(8), A0 = slot_of(9), DF2 = slot_of(10),
              D3 = slot_of(11), DF6 = slot_of(13);

struct A32 : mtest::Framework {
    A32() {
        board_text = kBoard;
        driver_key = A32_KEY;
    }

    sim::A32Module* model(u16 slot) {
        return static_cast<sim::A32Module*>(board->module(slot & 0xF, 0));
    }
    static a32_object* obj(u16 slot) { return static_cast<a32_object*>(mdd_get_instance(slot)); }
    // Installs and starts the driver for a slot; the start's answer. A
    // module of revision 5 or above without a calibration block gets an
    // initialised empty one first, unless the test wants the driver to make
    // it (fresh).
    u32 start(u16 slot, bool fresh = false) {
        sim::A32Module* m = model(slot);
        if (!fresh && m && m->revision() >= A32_FIRST_CAL_REVISION && !has_block(slot)) {
            std::vector<u8> image = m->eeprom()->contents();
            std::vector<u8> data(a32_cal_length(m->identity().variant), 0);
            std::memcpy(data.data(), A32_CAL_HEADER_WORDS, sizeof A32_CAL_HEADER_WORDS);
            sim::add_keyed_area(image, A32_KEY, data, A32_CAL_INITIALISED);
            m->eeprom()->load(image);
        }
        install(slot, false);
        return mtest::os(OS_CALL_TASK_PROC, mtest::task_of(slot), SVC_START);
    }

    static std::vector<u8> record(u16 kind, u16 first, u16 last, u16 flags = 0, u16 mode = 0,
                                  u16 update = 0, u16 range = 0) {
        std::vector<u8> r(A32_RECORD_LENGTH, 0);
        const u16 w[7] = {kind, first, last, flags, mode, update, range};
        std::memcpy(r.data(), w, sizeof w);
        return r;
    }
    static std::vector<u8> ao(u16 first, u16 last, u16 range, u16 flags = 0, u16 update = 0) {
        return record(CHK_AO, first, last, flags, 0, update, range);
    }

    // Channel access through IOCTL_MDD_READ / IOCTL_MDD_WRITE.
    static u16 write16(u32 h, u16 v) { return access(IOCTL_MDD_WRITE, h, DT_USHORT, &v); }
    static u16 write32(u32 h, i32 v) { return access(IOCTL_MDD_WRITE, h, DT_LONG, &v); }
    static u16 write_block(u32 h, std::vector<u8> data, u16* moved = nullptr) {
        u16 length = static_cast<u16>(data.size());
        const u16 st = access(IOCTL_MDD_WRITE, h, DT_BLOCK, data.data(), &length);
        if (moved) *moved = length;
        return st;
    }
    static u16 read16(u32 h, u16* v) { return access(IOCTL_MDD_READ, h, DT_USHORT, v); }
    static u16 read32(u32 h, i32* v) { return access(IOCTL_MDD_READ, h, DT_LONG, v); }
    static u16 trigger(u32 h) {
        u32 none = 0;
        return access(IOCTL_MDD_WRITE, h, DT_TRIGGER, &none);
    }
    static u16 control(u32 h, u16 code, std::vector<u8>& data) {
        u16 length = static_cast<u16>(data.size());
        const u16 st = command(h, code, &length, data.data());
        data.resize(length);
        return st;
    }
    static u16 control32(u32 h, u16 code, i32 value) {
        std::vector<u8> d(4);
        std::memcpy(d.data(), &value, 4);
        return control(h, code, d);
    }

    sim::keyed_area block(u16 slot) {
        return sim::find_keyed_area(model(slot)->eeprom()->contents(), A32_KEY);
    }
    bool has_block(u16 slot) { return block(slot).offset != 0; }
    u16 reg(u16 slot, u32 r) { return model(slot)->peek(r); }
    // Register writes the model saw since the last clear.
    std::vector<sim::A32Module::write_entry> writes(u16 slot) { return model(slot)->writes(); }
};

inline std::vector<u8> words(std::initializer_list<u16> w) {
    std::vector<u8> d;
    for (u16 v : w) {
        d.push_back(static_cast<u8>(v));
        d.push_back(static_cast<u8>(v >> 8));
    }
    return d;
}
inline std::vector<u8> longs(std::initializer_list<i32> w) {
    std::vector<u8> d;
    for (i32 v : w)
        for (int b = 0; b < 4; ++b) d.push_back(static_cast<u8>(static_cast<u32>(v) >> (8 * b)));
    return d;
}

}  // namespace a32test
