// A user-mode library with globals and thread notifications.

#include <windows.h>

namespace {
int g_value = 0;
LONG g_thread_attaches = 0;
LONG g_thread_detaches = 0;
DWORD g_attach_pid = 0;
}  // namespace

CE_EXPORT BOOL DllMain(HANDLE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_attach_pid = GetCurrentProcessId();
    if (reason == DLL_THREAD_ATTACH) InterlockedIncrement(&g_thread_attaches);
    if (reason == DLL_THREAD_DETACH) InterlockedIncrement(&g_thread_detaches);
    return TRUE;
}

CE_EXPORT void tst_set(int v) { g_value = v; }
CE_EXPORT int tst_get(void) { return g_value; }
CE_EXPORT LONG tst_thread_attaches(void) { return g_thread_attaches; }
CE_EXPORT LONG tst_thread_detaches(void) { return g_thread_detaches; }
CE_EXPORT DWORD tst_attach_pid(void) { return g_attach_pid; }
