// The three exports of every driver file: the DLL entry, IOControl (the
// IOCTL_MDD_* codes, reached through KernelLibIoControl on the driver's
// instance handle) and ISRHandler, which always passes the interrupt on.
#include <windows.h>

#include "internal.h"

#if MDD_OLD_HELPERS
// mdd_dll_main_old: the hardware bases get their defaults.
CE_EXPORT BOOL DllMain(HANDLE, DWORD, LPVOID) {
    mdd_init_hw_bases();
    return TRUE;
}
#else
// mdd_dll_main: nothing else to do.
CE_EXPORT BOOL DllMain(HANDLE, DWORD, LPVOID) { return TRUE; }
#endif

CE_EXPORT BOOL IOControl(DWORD, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                         PDWORD returned) {
    return mdd_io_control(code, in, in_size, out, out_size, reinterpret_cast<u32*>(returned));
}

CE_EXPORT DWORD ISRHandler(void) { return 3; }
