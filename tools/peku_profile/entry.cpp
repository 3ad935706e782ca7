// peku_profile.exe: the program entry.
#include "profile.h"

CE_EXPORT int WinMain(HINSTANCE, HINSTANCE, LPWSTR command_line, int) {
    return prof_main(command_line);
}
