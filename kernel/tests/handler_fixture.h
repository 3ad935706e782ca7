// The board that the macro handlers' tests run against: the CPU module at
// slot 0 with its EEPROM and the 1-Wire clock, a test module at slot 1 with
// a 256-port window and its EEPROM, and the kernel
// attached and initialised on it in test time.
#pragma once

#include "dispatch_fixture.h"
#include "kernel_test.h"

namespace ktest {

inline const char* HANDLER_BOARD = R"(numbering = "linear"
[cpu]
slot = 0
layer = 0
type = 0x0600
revision = 1
eeprom = { type = 2, size = 8192 }
[onewire]
present = true
[[module]]
slot = 1
layer = 0
model = "test"
type = 0x0F01
revision = 1
windows = [{ kind = "relocatable", size = 256 }]
)";

constexpr u8 TEST_MODULE_BUS = 0x11;  // slot 1, layer 0

// Device accesses cost board time here, so that the kernel's busy waits on
// the OS timer (I2C bit timing, flash delays) come to their end.
struct Handlers : Dispatch {
    void SetUp() override {
        start(IRQ_IMAGE, HANDLER_BOARD);
        sim::set_access_cost_ns(100, 1000);
    }
};

}  // namespace ktest
