// Module driver services. Of them only the EEPROM-area service is here: it
// is not provided and answers 0x09E0, stored, whatever its arguments.
#include "kobwce.h"
#include "library.h"

CE_EXPORT u32 kob_mdd_eeprom_area() { return lib_fail(ERR_NOT_IMPLEMENTED); }
