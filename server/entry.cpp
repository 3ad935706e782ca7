// peku_ms.exe: the macro server's program entry.
#include "server.h"

CE_EXPORT int WinMain(HINSTANCE instance, HINSTANCE previous, LPWSTR command_line, int show) {
    return srv_main(instance, previous, command_line, show);
}
