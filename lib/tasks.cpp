// Tasks and programs: the kernel's task parameters and program versions.
// Not built yet.
#include "library.h"

error_code kob_read_par_ulong(connection_record*, u16, u16, u32*) { return ERR_NOT_IMPLEMENTED; }
error_code kob_get_prog_version(connection_record*, u16, u32*, u32*) { return ERR_NOT_IMPLEMENTED; }
