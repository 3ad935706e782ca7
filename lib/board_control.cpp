// Board control: the power operation of the board operations table (reset,
// power off, flash file systems off and on). Not built yet.
#include "library.h"

error_code op_power(board_record*, u16) { return ERR_NOT_IMPLEMENTED; }
