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
//   lanloop         prints the LAN record of TARNEKset.dll ("lan ADDRESS MASK
//                   GATEWAY", dotted), then writes two records by turns for
//                   ever, printing "looping" once the first is written

#include <pkfuncs.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "board/access.h"
#include "peku/settings.h"
#include "peku/wtext.h"

CE_EXPORT void tst_set(int v);
CE_EXPORT int tst_get(void);

namespace {

u32 address_word(u8 a, u8 b, u8 c, u8 d) {
    const u8 bytes[4] = {a, b, c, d};
    u32 w;
    std::memcpy(&w, bytes, 4);
    return w;
}

std::string dotted(u32 word) {
    u8 b[4];
    std::memcpy(b, &word, 4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

int lan_loop() {
    HMODULE lib = LoadLibraryW(u"TARNEKset.dll");
    using call = DWORD (*)(settings_lan*);
    auto get = reinterpret_cast<call>(GetProcAddressW(lib, u"GetLanSettings"));
    auto set = reinterpret_cast<call>(GetProcAddressW(lib, u"SetLanSettings"));
    if (!get || !set) return 250;
    settings_lan now{};
    if (get(&now)) return 249;
    printf("lan %s %s %s\n", dotted(now.address[0]).c_str(), dotted(now.address[1]).c_str(),
           dotted(now.address[2]).c_str());
    settings_lan records[2] = {};
    records[0].address[0] = address_word(10, 1, 1, 1);
    records[0].address[1] = address_word(255, 255, 255, 0);
    records[0].address[2] = address_word(10, 1, 1, 254);
    records[1].address[0] = address_word(10, 2, 2, 2);
    records[1].address[1] = address_word(255, 255, 0, 0);
    records[1].address[2] = address_word(10, 2, 0, 1);
    for (unsigned n = 0;; ++n) {
        if (set(&records[n % 2])) return 248;
        if (n == 0) {
            printf("looping\n");
            fflush(stdout);
        }
    }
}

}  // namespace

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
    if (cmd == "lanloop") return lan_loop();
    if (cmd == "pid") {
        printf("%u\n", GetCurrentProcessId());
        return 0;
    }
    return 255;
}
