// A program for the tests: its command line is one command.
//   exit N          ends with exit code N
//   print TEXT      prints TEXT and a line end
//   global N        sets the linked library's global to N, prints it back
//   signal NAME     sets the named event NAME
//   pid             prints the process id
//   N (a number)    as started from the launch list: signals start-up N

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "peku/wtext.h"

CE_EXPORT void tst_set(int v);
CE_EXPORT int tst_get(void);

CE_EXPORT int WinMain(HINSTANCE, HINSTANCE, LPWSTR command_line, int) {
    std::string line = peku::to_utf8(command_line);
    std::string cmd = line.substr(0, line.find(' '));
    std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    if (cmd == "exit") return std::atoi(arg.c_str());
    if (cmd == "print") {
        printf("%s\n", arg.c_str());
        return 0;
    }
    if (cmd == "global") {
        tst_set(std::atoi(arg.c_str()));
        Sleep(20);
        printf("global %d\n", tst_get());
        return tst_get();
    }
    if (cmd == "signal") {
        HANDLE e = CreateEventW(nullptr, FALSE, FALSE, peku::to_wide(arg).c_str());
        SetEvent(e);
        CloseHandle(e);
        return 0;
    }
    if (!cmd.empty() && cmd.find_first_not_of("0123456789") == std::string::npos) {
        SignalStarted(DWORD(std::atoi(cmd.c_str())));
        return 0;
    }
    if (cmd == "pid") {
        printf("%u\n", GetCurrentProcessId());
        return 0;
    }
    return 255;
}
