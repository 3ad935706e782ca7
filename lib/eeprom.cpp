// Module EEPROM access. Not built yet.
#include "library.h"

error_code kob_read_eeprom(u16, u16, u16, u32, u32, u8*) { return ERR_NOT_IMPLEMENTED; }
