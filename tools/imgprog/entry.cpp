// imgprog.exe: the program entry.
#include "imgprog.h"

CE_EXPORT int WinMain(HINSTANCE, HINSTANCE, LPWSTR command_line, int) {
    return imgprog_main(command_line);
}
