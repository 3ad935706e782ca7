// Configuration space, ports and driver calls. Not built yet.
#include "library.h"

error_code kob_read_config_reg(u16, u16, u16, u16, u16*) { return ERR_NOT_IMPLEMENTED; }
