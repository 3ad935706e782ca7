// An interrupt-chain library: counts its attaches and calls, and writes
// into the caller's buffer.

#include <pkfuncs.h>

#include <cstdlib>
#include <cstring>

namespace {
LONG g_attaches = 0;
LONG g_calls = 0;
}  // namespace

// Refuses the attach while the test asks for it by the environment.
CE_EXPORT BOOL DllMain(HANDLE, DWORD reason, LPVOID) {
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    if (std::getenv("TST_KLIB_REFUSE")) return FALSE;
    InterlockedIncrement(&g_attaches);
    return TRUE;
}

CE_EXPORT DWORD ISRHandler(void) { return 3; }

// Code 7: out {attaches, calls so far, the caller's process id, in word + 1}.
CE_EXPORT BOOL IOControl(DWORD, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                         LPDWORD returned) {
    if (returned) *returned = 0;
    if (code != 7 || in_size < 4 || out_size < 16) return FALSE;
    DWORD w;
    std::memcpy(&w, in, 4);
    DWORD v[4] = {DWORD(g_attaches), DWORD(InterlockedIncrement(&g_calls)), GetCurrentProcessId(),
                  w + 1};
    std::memcpy(out, v, sizeof v);
    if (returned) *returned = sizeof v;
    return TRUE;
}
