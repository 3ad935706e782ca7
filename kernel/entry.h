// The kernel library's exported entries, in the form the Windows CE
// interrupt chain calls them.
#pragma once

#include <windows.h>

#include "peku/types.h"

constexpr u32 K_DLL_PROCESS_ATTACH = DLL_PROCESS_ATTACH;

// The library entry: only the process attach does anything; always TRUE.
CE_EXPORT BOOL DllMain(HANDLE instance, DWORD reason, LPVOID reserved);
// KernelLibIoControl on the kernel handle lands here; the instance is ignored.
CE_EXPORT BOOL IOControl(DWORD instance, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                         DWORD out_size, LPDWORD returned);
// Always passes the interrupt on.
CE_EXPORT DWORD ISRHandler(void);
