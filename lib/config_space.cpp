// Configuration space: a module's 16-bit configuration registers by slot
// and layer, through the board's configuration operations (which store
// their own errors). There is no driver-open test here.
#include "library.h"

CE_EXPORT u32 kob_read_config_reg(u16 board, u16 slot, u16 layer, u16 reg, u16* value) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    return b->ops.config_read(b, lib_encode_bus_address(slot, layer), reg, value);
}

CE_EXPORT u32 kob_write_config_reg(u16 board, u16 slot, u16 layer, u16 reg, u16 value) {
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    return b->ops.config_write(b, lib_encode_bus_address(slot, layer), reg, value);
}
