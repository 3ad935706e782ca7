// Every build of the opto family loaded by the host driver (HOST_LOAD_MDD)
// for a module of its type on a booted board: each answers for its own
// slot, opens a line channel of its split by MAC_CALL_FUNC 8, and refuses
// the kind its type lacks.
#include <gtest/gtest.h>
#include <windows.h>

#include <vector>

#include "peku/error_code.h"
#include "peku/hostdrv.h"
#include "peku/macro.h"
#include "peku/mdd.h"
#include "peku/opto.h"
#include "testsupport/board.h"
#include "testsupport/chain_kernel.h"
#include "testsupport/rack.h"

namespace {

using bytes = std::vector<u8>;
using namespace testsupport;

BootedBoard* const g_board = boot_once(BootOptions().quiet().capture().with_config(rack_text({
    opto_module(2, 0x19, 2, 0x0900),
    opto_module(3, 0x1A, 2, 0x0A00),
    opto_module(4, 0x1C, 2, 0x0B00),
    opto_module(5, 0x1B, 2, 0x0C00),
    opto_module(6, 0x1D, 2, 0x0D00),
    opto_module(7, 0x18, 2, 0x0E00),
})));

bytes record(u16 kind, u16 line) {
    bytes r;
    for (u32 v : {u32{kind}, u32{line}, u32{line}, 0u, 1u, 0u, 0u, 0u, 0u, 0u}) put16(r, v);
    return r;
}

TEST(OptoHostLoad, EveryBuildForItsType) {
    HANDLE k = host_driver_kernel();
    for (u32 slot = 2; slot <= 7; ++slot) {
        const opto_type_row& t = OPTO_TYPES[slot - 2];
        const u16 address = static_cast<u16>(slot << 4 | slot);
        ASSERT_EQ(load_mdd(k, address, opto_key_of(t.id)), (bytes{HOST_LOAD_MDD, 0x02})) << t.model;
        const u16 task = task_of_slot(address);
        u16 st = 0xFFFF;
        // Line 0 is an input or an output on every type.
        const u32 h =
            open_channel(k, task, record(t.inputs ? CHK_DIGITAL_IN : CHK_DIGITAL_OUT, 0), &st);
        EXPECT_EQ(st, 0) << t.model;
        if (h) EXPECT_EQ(close_channel(k, h), 0) << t.model;
        if (!t.inputs || !t.outputs) {
            open_channel(k, task, record(t.inputs ? CHK_DIGITAL_OUT : CHK_DIGITAL_IN, 0), &st);
            EXPECT_EQ(st, ERR_DEVICE_NOT_AVAILABLE) << t.model;
        }
    }
}

}  // namespace
