// Module bus access.
#include "bus.h"

#include "board/access.h"
#include "board/addrmap.h"

namespace {
u32 reg16_address(u8 a, u8 r) { return board::MODULE_REG16_BASE + ((static_cast<u32>(a) << 8) | r) * 2; }

// After every module access: a set time-out flag is cleared (three writes)
// and reported.
error_code check_timeout() {
    const u32 status = board::CARRIER_BASE + CARRIER_STATUS;
    if (!(board::reg_read32(status) & CARRIER_STATUS_TIMEOUT)) return 0;
    for (int i = 0; i < 3; ++i) board::reg_write32(status, CARRIER_STATUS_TIMEOUT);
    return K_ERR_BUS_TIMEOUT;
}
}  // namespace

error_code k_read_module_reg(u8 a, u8 r, u16* out) {
    *out = board::reg_read16(reg16_address(a, r));
    return check_timeout();
}

error_code k_write_module_reg(u8 a, u8 r, u16 value) {
    board::reg_write16(reg16_address(a, r), value);
    return check_timeout();
}

error_code k_assign_module_window(u8 slot_code, u8 layer) {
    // Window probing and assignment come with the module bus services; until
    // then no module gets a window.
    (void)slot_code;
    (void)layer;
    return K_ERR_NO_WINDOW;
}
