// The board's service-request thread. Not built yet: no thread is started,
// so there is none to stop.
#include "library.h"

error_code lib_stop_service_thread(board_record*) { return ERR_OK; }
