// Module identification, configuration registers, ports and I2C on the
// mapped windows: the board operations that reach modules directly, and the
// register helpers they and the wrappers share. The board operations are
// not built yet; each answers ERR_NOT_IMPLEMENTED without storing it.
#include <board/access.h>

#include "library.h"

u32 lib_read_reg32(const board_record* board, u32 offset) {
    if (!board) return LIB_NO_BOARD_REG32;
    return board::reg_read32(board->window[LIB_WINDOW_CARRIER] + offset);
}

void lib_write_reg32(const board_record* board, u32 offset, u32 value) {
    if (board) board::reg_write32(board->window[LIB_WINDOW_CARRIER] + offset, value);
}

u16 lib_read_reg16(const board_record* board, u32 port) {
    if (!board) return 0;
    return board::reg_read16(board->window[LIB_WINDOW_PORTS] + 2 * port);
}

void lib_write_reg16(const board_record* board, u32 port, u16 value) {
    if (board) board::reg_write16(board->window[LIB_WINDOW_PORTS] + 2 * port, value);
}

error_code op_board_info(board_record*, void*) { return ERR_NOT_IMPLEMENTED; }
error_code op_module_ident(board_record*, u16, void*) { return ERR_NOT_IMPLEMENTED; }
error_code op_module_map(board_record*, u16*) { return ERR_NOT_IMPLEMENTED; }
error_code op_eeprom_read(board_record*, u16, u16, u16, void*) { return ERR_NOT_IMPLEMENTED; }
error_code op_eeprom_write(board_record*, u16, u16, u16, const void*) {
    return ERR_NOT_IMPLEMENTED;
}
error_code op_config_read(board_record*, u16, u16, u16*) { return ERR_NOT_IMPLEMENTED; }
error_code op_config_write(board_record*, u16, u16, u16) { return ERR_NOT_IMPLEMENTED; }
error_code op_port1_read(board_record*, u32, u32, void*) { return ERR_NOT_IMPLEMENTED; }
error_code op_port1_write(board_record*, u32, u32, const void*) { return ERR_NOT_IMPLEMENTED; }
error_code op_i2c_access(board_record*, u16, u32, u32, u32, u32, u32) {
    return ERR_NOT_IMPLEMENTED;
}
