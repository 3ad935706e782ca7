// A program for the tests: its command line is one command.
//   exit N          ends with exit code N
//   print TEXT      prints TEXT and a line end
//   lines N TEXT    puts TEXT N times
//   global N        sets the linked library's global to N, prints it back
//   signal NAME     sets the named event NAME
//   pid             prints the process id
//   N (a number)    as started from the launch list: signals start-up N
//   setreg NAME N   writes the DWORD N as HKLM\Software\Test\NAME
//   getreg NAME     ends with the value of HKLM\Software\Test\NAME (254 when missing)
//   reset           resets the board through the carrier (register 0 := 13)

#include <pkfuncs.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "board/access.h"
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
    if (cmd == "lines") {
        const int n = std::atoi(arg.c_str());
        const std::string text = arg.substr(arg.find(' ') + 1);
        for (int i = 0; i < n; ++i) puts(text.c_str());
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
    if (cmd == "setreg" || cmd == "getreg") {
        std::string name = arg.substr(0, arg.find(' '));
        HKEY k;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Test", 0, nullptr, 0, 0, nullptr, &k,
                            nullptr) != 0)
            return 253;
        DWORD v = 254, size = 4, type = 0;
        if (cmd == "setreg") {
            v = DWORD(std::atoi(arg.substr(arg.find(' ') + 1).c_str()));
            RegSetValueExW(k, peku::to_wide(name).c_str(), 0, REG_DWORD,
                           reinterpret_cast<BYTE*>(&v), 4);
        } else if (RegQueryValueExW(k, peku::to_wide(name).c_str(), nullptr, &type,
                                    reinterpret_cast<BYTE*>(&v), &size) != 0) {
            v = 254;
        }
        RegCloseKey(k);
        return int(v);
    }
    if (cmd == "reset") {
        void* carrier = VirtualAlloc(nullptr, 0x1000, MEM_RESERVE, PAGE_NOACCESS);
        if (!carrier || !VirtualCopy(carrier, reinterpret_cast<void*>(0x04000000 >> 8), 0x1000,
                                     PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL))
            return 252;
        board::reg_write32(carrier, 13);
        Sleep(2000);
        return 251;
    }
    if (cmd == "pid") {
        printf("%u\n", GetCurrentProcessId());
        return 0;
    }
    return 255;
}
