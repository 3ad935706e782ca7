// A settings library for the bridge's tests: it keeps what it was given in
// memory and hands it back, and answers every call with the result the test
// put into the environment variable TST_SETTINGS_RESULT (0 when unset).
// Built twice: whole, and without GetTime and SetTime (TST_SETTINGS_PARTIAL).
#include <windows.h>

#include <cstdlib>
#include <cstring>

#include "peku/settings.h"

namespace {
settings_lan g_lan{};
settings_wlan g_wlan{};
wchar16 g_name[80] = u"tst";
DWORD result() {
    const char* r = std::getenv("TST_SETTINGS_RESULT");
    return r ? DWORD(std::strtoul(r, nullptr, 0)) : 0;
}
}  // namespace

// The records as the last set left them, for the tests to look at.
CE_EXPORT settings_lan* TstLan() { return &g_lan; }
CE_EXPORT settings_wlan* TstWlan() { return &g_wlan; }

CE_EXPORT DWORD GetLanSettings(settings_lan* r) {
    if (DWORD e = result()) return e;
    *r = g_lan;
    return 0;
}
CE_EXPORT DWORD SetLanSettings(settings_lan* r) {
    if (DWORD e = result()) return e;
    g_lan = *r;
    return 0;
}
CE_EXPORT DWORD GetWLANSettings(settings_wlan* r) {
    if (DWORD e = result()) return e;
    *r = g_wlan;
    return 0;
}
CE_EXPORT DWORD SetWLANSettings(settings_wlan* r) {
    if (DWORD e = result()) return e;
    g_wlan = *r;
    return 0;
}
CE_EXPORT DWORD GetHostName(wchar16* b, DWORD capacity) {
    if (DWORD e = result()) return e;
    for (DWORD i = 0; i < capacity; ++i)
        if (!(b[i] = g_name[i])) break;
    return 0;
}
CE_EXPORT DWORD SetHostName(const wchar16* n) {
    if (DWORD e = result()) return e;
    std::memcpy(g_name, n, (peku::wlen(n) + 1) * 2);
    return 0;
}
CE_EXPORT DWORD GetTimeZone(settings_time_zone*) { return result(); }
CE_EXPORT DWORD SetTimeZone(settings_time_zone*) { return result(); }
#ifndef TST_SETTINGS_PARTIAL
CE_EXPORT DWORD GetTime(FILETIME* t) {
    t->dwLowDateTime = 0x12345678;
    t->dwHighDateTime = 0x01D00000;
    return result();
}
CE_EXPORT DWORD SetTime(FILETIME*) { return result(); }
#endif
CE_EXPORT DWORD GetNTPServer(wchar16* b, DWORD) {
    b[0] = 0;
    return result();
}
CE_EXPORT DWORD SetNTPServer(const wchar16*) { return result(); }
CE_EXPORT DWORD GetNTP(settings_ntp*) { return result(); }
CE_EXPORT DWORD SetNTP(settings_ntp*) { return result(); }
CE_EXPORT DWORD GetCeImageVersion(u32* a, u32* b) {
    *a = 1;
    *b = 2;
    return 0x00030004;
}
