// Macro command wrappers and the connection's buffer handles. Not built
// yet; no buffer handle is ever made, so a connection's list stays empty.
#include "library.h"

error_code kob_type_check(connection_record*, u16*) { return ERR_NOT_IMPLEMENTED; }
void lib_free_buffer_list(u32) {}
