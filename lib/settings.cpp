// The settings library bridge. Not built yet: the settings library is never
// loaded and its last error word stays 0.
#include "library.h"

void lib_unload_settings() {}
u32 lib_take_settings_error() { return 0; }
