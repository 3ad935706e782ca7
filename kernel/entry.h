// The kernel library's exported entries, in the form the Windows CE
// interrupt chain calls them.
#pragma once

#include "peku/types.h"

#define K_EXPORT extern "C" __attribute__((visibility("default")))

constexpr u32 K_DLL_PROCESS_ATTACH = 1;

// The library entry: only the process attach does anything; always TRUE.
K_EXPORT int DllMain(void* instance, u32 reason, void* reserved);
// KernelLibIoControl on the kernel handle lands here; the instance is ignored.
K_EXPORT int IOControl(u32 instance, u32 code, void* in, u32 in_size, void* out, u32 out_size, u32* returned);
// Always passes the interrupt on.
K_EXPORT u32 ISRHandler();
