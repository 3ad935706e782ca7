// The conformance suite of the module-driver conventions: what every
// driver's open, start, semaphore, code list and notification list must do
// alike. A driver's test program (linking a framework build and the
// driver's module code) includes this header once and instantiates it:
//
//   INSTANTIATE_TEST_SUITE_P(MapB, Conformance, ::testing::Values(params...),
//                            mtest::conformance_name);
//
// with one conformance_params per configuration (register map, variant).
#pragma once

#include <functional>
#include <string>

#include "mdd_test.h"
#include "sim/device.h"

namespace mtest {

struct conformance_params {
    std::string name;
    std::string board;  // board text: the driver's module at slot, nothing at empty_slot
    u32 key;
    u16 slot, empty_slot;
    u16 min_length;
    std::vector<u8> good;          // opens an event-capable channel with a code list
    std::vector<u8> second;        // another one that opens beside good (none: skip)
    std::vector<u8> unknown_kind;  // a kind this configuration does not serve
    u16 unknown_code;
    std::vector<u8> reversed;  // first channel above last
    u16 reversed_code;
    u16 module_codes;  // entries of good's own code list
    // Another party takes (true) or gives back (false) the module semaphore
    // (empty: the module has none).
    std::function<void(sim::Board&, u16 slot, bool)> hold_semaphore;
    // Module register writes so far.
    std::function<u32(sim::Board&, u16 slot)> writes;
};

inline std::string conformance_name(const ::testing::TestParamInfo<conformance_params>& i) {
    return i.param.name;
}

// An event callback for code 145; it is never reached by these tests.
inline void conformance_callback(u32, u32, u32, void*) {}

struct Conformance : Framework, ::testing::WithParamInterface<conformance_params> {
    Conformance() {
        board_text = GetParam().board;
        driver_key = GetParam().key;
    }
    // Every case runs without an access the model does not implement and
    // without a driver's error (a write to a read-only register, a read of
    // a write-only one).
    u32 unknown_before = sim::unimplemented_count(), errors_before = sim::driver_error_count();
    void TearDown() override {
        EXPECT_EQ(sim::unimplemented_count(), unknown_before) << "unknown register accesses";
        EXPECT_EQ(sim::driver_error_count(), errors_before) << "driver errors";
        Framework::TearDown();
    }
    const conformance_params& p() { return GetParam(); }
    driver_object* obj() { return static_cast<driver_object*>(mdd_get_instance(p().slot)); }
    u16 channels() { return mdd_get16(&obj()->par.channel_count); }
    u16 line_config() { return mdd_cfg_read16(p().slot, 128); }
    u16 attach(u32 h) {
        u8 block[16] = {};
        mdd_put32(block + 12, addr_of(reinterpret_cast<void*>(conformance_callback)));
        u16 l = sizeof block;
        return command(h, CHC_ATTACH_EVENT, &l, block);
    }
};

TEST_P(Conformance, OpenRefusalsLeaveNoChannel) {
    install(p().slot);
    const u32 released = g_mdd.released;
    // The short record and the unknown kind never reach the allocator:
    // nothing is released either.
    struct {
        const char* what;
        std::vector<u8> record;
        u16 status;
        bool allocates;
    } cases[] = {
        {"one byte short",
         std::vector<u8>(p().good.begin(), p().good.begin() + (p().min_length - 1)),
         ERR_IN_PARAM_COUNT, false},
        {"unknown kind", p().unknown_kind, p().unknown_code, false},
        {"first above last", p().reversed, p().reversed_code, true},
    };
    for (const auto& c : cases) {
        u32 status = 0;
        EXPECT_EQ(open(p().slot, c.record, &status), 0u) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_EQ(channels(), 0) << c.what;
        if (!c.allocates) {
            EXPECT_EQ(g_mdd.released, released) << c.what;
        }
    }
    // The minimum itself opens.
    std::vector<u8> min(p().good.begin(), p().good.begin() + p().min_length);
    EXPECT_NE(open(p().slot, min), 0u);
}

TEST_P(Conformance, AnEmptySlotStaysUnstarted) {
    install(p().empty_slot, false);
    mdd_put16(reinterpret_cast<u8*>(mdd_descriptor()) + 44, task_of(p().empty_slot));
    mdd_svc_start(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(mdd_get16(reinterpret_cast<u8*>(mdd_descriptor()) + 42), ERR_BUS_INIT);
    EXPECT_EQ(static_cast<driver_object*>(mdd_get_instance(p().empty_slot))->par.state, 0);
    u32 status = 0;
    EXPECT_EQ(open(p().empty_slot, p().good, &status), 0u);
    EXPECT_EQ(status, ERR_LOCKED);
}

TEST_P(Conformance, CodeListOneByteShort) {
    install(p().slot);
    const u32 h = open(p().slot, p().good);
    ASSERT_NE(h, 0u);
    channel_node* n = ptr_at<channel_node>(h);
    const u16 own = static_cast<u16>(2 * p().module_codes);
    std::vector<u8> buffer(sizeof(code_list_record) + own + 4);
    // The module's own handler, and the whole list through the dispatcher.
    u16 l = static_cast<u16>(own - 1);
    auto handler = ptr_at<u32(channel_node*, u32, u16*, void*)>(n->control_handler);
    EXPECT_EQ(handler(n, CHC_LIST_CODES, &l, buffer.data()) & 0xFFFF, ERR_OUT_PARAM_COUNT);
    l = own;
    EXPECT_EQ(handler(n, CHC_LIST_CODES, &l, buffer.data()) & 0xFFFF, 0u);
    EXPECT_EQ(l, own);
    l = static_cast<u16>(sizeof(code_list_record) + own - 1);
    EXPECT_EQ(command(h, CHC_LIST_CODES, &l, buffer.data()), ERR_OUT_PARAM_COUNT);
    l = static_cast<u16>(buffer.size());
    EXPECT_EQ(command(h, CHC_LIST_CODES, &l, buffer.data()), 0);
    EXPECT_EQ(mdd_get16(buffer.data()), 25 + p().module_codes);
}

TEST_P(Conformance, ASemaphoreHeldElsewhereWritesNothing) {
    if (!p().hold_semaphore) GTEST_SKIP() << "no semaphore or busy bit";
    install(p().slot);
    p().hold_semaphore(*board, p().slot, true);
    const u32 before = p().writes(*board, p().slot);
    u32 status = 0;
    EXPECT_EQ(open(p().slot, p().good, &status), 0u);
    EXPECT_EQ(status, ERR_BUS_SEMAPHORE);
    EXPECT_EQ(p().writes(*board, p().slot), before);
    EXPECT_EQ(channels(), 0);
    p().hold_semaphore(*board, p().slot, false);
    EXPECT_NE(open(p().slot, p().good), 0u);
}

TEST_P(Conformance, EventChannelsConnectAndDisconnectTheLine) {
    // A module with one event channel at most tests its line in its own
    // tests.
    if (p().second.empty()) GTEST_SKIP() << "one event channel per module";
    install(p().slot);
    for (int round = 0; round < 2; ++round) {
        const u32 a = open(p().slot, p().good), b = open(p().slot, p().second);
        ASSERT_NE(a, 0u);
        ASSERT_NE(b, 0u);
        EXPECT_EQ(line_config(), 0) << "nothing listens yet";
        ASSERT_EQ(attach(a), 0);
        const u16 line = line_config();
        EXPECT_NE(line, 0) << "the first listener connects";
        ASSERT_EQ(attach(b), 0);
        EXPECT_EQ(line_config(), line);
        EXPECT_EQ(close(a), 0);
        EXPECT_EQ(line_config(), line) << "one listener is left";
        EXPECT_EQ(close(b), 0);
        EXPECT_EQ(line_config(), 0) << "the last listener disconnects";
    }
}

}  // namespace mtest
