// Kernel and module-driver loading. Not built yet: no module-driver record
// is ever made, so a connection's list stays empty.
#include "library.h"

void lib_free_mdd_list(u32) {}
