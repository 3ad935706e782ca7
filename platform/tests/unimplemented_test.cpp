// Accesses to offsets that a model does not implement: every model reports
// them (logged once per model and offset, counted), reads answer 0, and the
// registers a model does implement, read-only ones included, are not
// reported.

#include <gtest/gtest.h>

#include <string>

#include "board/access.h"
#include "board/clock_regs.h"
#include "board/dma.h"
#include "board/gpio.h"
#include "board/intc.h"
#include "board/ost.h"
#include "board/rtc.h"
#include "board/uart.h"
#include "peku/module_bus.h"
#include "sim/board.h"
#include "sim/device.h"
#include "testsupport/board.h"

using namespace board;

namespace {

// Drives offsets that the models do not implement through the ordinary register access functions,
// and checks both what the simulator logs and what it counts. The fixture builds a new board from
// this text for each test, and kCases gives one such offset per model. The first test walks that
// table; the second touches implemented registers and expects the count to stay at 0. The count is
// global to the simulator, not part of the board, so it has to be cleared around each measurement.
constexpr const char* kBoard = R"(numbering = "linear"
[cpu]
slot = 0
layer = 0
[[module]]
slot = 1
layer = 0
model = "test"
type = 0x0123
windows = [{ kind = "fixed", base = 0x0400, size = 256 }]
[[module]]
slot = 2
layer = 0
model = "plain"
type = 0x0456
windows = [{ kind = "fixed", base = 0x0800, size = 16 }]
)";

class Unimplemented : public ::testing::Test {
  protected:
    void SetUp() override {
        board_ = testsupport::board_from_text(kBoard);
        // A fatal failure here makes GoogleTest skip the test body, so no test accesses registers
        // without a board.
        ASSERT_TRUE(board_);
        sim::reset_unimplemented();
    }
    // The count is the test's own: the check at the program's end sees 0.
    void TearDown() override {
        sim::reset_unimplemented();
        board_.reset();
    }
    std::unique_ptr<sim::Board> board_;
};

struct Case {
    const char* what;
    u32 address;
    unsigned width;
    const char* log;  // what the log line begins with
};

// Module addresses are the window offset doubled, because the I/O space is reached in 16-bit
// units: offset 0x0420 lies 0x0840 bytes past MODULE_IO16_BASE. That offset is still inside the
// 256-byte window at 0x0400, so the module itself has to answer.
const Case kCases[] = {
    {"interrupt controller", INTC_BASE + 0x18, 4, "interrupt controller: "},
    {"OS timer", OST_BASE + 0x20, 4, "OS timer: "},
    {"GPIO past GAFR2_U", GPIO_BASE + gpio::GAFR2_U + 4, 4, "GPIO: "},
    {"RTC", RTC_BASE + 0x10, 4, "RTC: "},
    {"DMA controller", DMA_BASE + dma::DDADR(dma::CHANNELS), 4, "DMA controller: "},
    {"clock registers", CLOCK_BASE + 0x0C, 4, "clock registers: "},
    {"FFUART", FFUART_BASE + 0x40, 4, "FFUART: "},
    {"carrier", CARRIER_BASE + 0x50, 4, "carrier: "},
    {"test module I/O", MODULE_IO16_BASE + (0x0400 + 0x20) * 2, 2, "module 0x0123: "},
    {"plain module I/O", MODULE_IO16_BASE + 0x0800 * 2, 2, "module 0x0456: "},
};

TEST_F(Unimplemented, EachModelReportsItsUnknownOffsetsOnceAndCountsEveryAccess) {
    for (const Case& c : kCases) {
        sim::reset_unimplemented();
        testing::internal::CaptureStderr();
        // Two rounds of one read and one write give the four accesses counted below, while the log
        // may grow by one line only.
        for (int i = 0; i < 2; ++i) {
            if (c.width == 2) {
                EXPECT_EQ(reg_read16(c.address), 0u) << c.what;
                reg_write16(c.address, 0x1234);
            } else {
                EXPECT_EQ(reg_read32(c.address), 0u) << c.what;
                reg_write32(c.address, 0x1234);
            }
        }
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(sim::unimplemented_count(), 4u) << c.what;
        // One line for the model and offset, whatever the accesses.
        size_t lines = 0;
        // Counts the occurrences of the prefix; the search resumes one character on, so a repeated
        // line is found too.
        for (size_t at = log.find(c.log); at != std::string::npos; at = log.find(c.log, at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << c.what << ": " << log;
    }
}

TEST_F(Unimplemented, ImplementedAndReadOnlyRegistersAreNotReported) {
    const u32 known[] = {ICIP,
                         ICMR,
                         ICPR,
                         OSCR,
                         OSSR,
                         GPLR0,
                         GEDR0,
                         RTSR,
                         DINT,
                         DCSR(0),
                         DRCMR(5),
                         OSCC,
                         CCCR,
                         FFUART_BASE + uart::LSR,
                         FFUART_BASE + uart::MSR};
    for (u32 a : known) {
        // The mask makes the written value 0 whatever was read, and read-only registers get the
        // write as well.
        reg_read32(a);
        reg_write32(a, reg_read32(a) & 0);
    }
    reg_read32(CARRIER_BASE + CARRIER_STATUS);
    reg_write32(CARRIER_BASE + CARRIER_MASTERS + 4, 1);
    reg_read16(MODULE_IO16_BASE + 0x0400 * 2);  // the test module's data register
    EXPECT_EQ(sim::unimplemented_count(), 0u);
}

}  // namespace
