// Module identification, configuration registers, ports and I2C on the
// mapped windows: the board operations that reach modules directly. Not
// built yet; each answers ERR_NOT_IMPLEMENTED without storing it.
#include "library.h"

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
