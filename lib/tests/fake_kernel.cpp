// A scripted kernel for the transport's tests: IOControl answers
// IOCTL_K_MACRO with the reply that the frame itself carries. Frame: command,
// length code, u32 claimed byte count, u8 fail (1: the call answers FALSE),
// then the reply bytes, which are copied as far as the out area holds them;
// *returned is the claimed count. Command 0xFE answers an error reply whose
// code is the size of the out area it was given.
#include <windows.h>

#include <cstring>

#include "peku/kernel.h"
#include "peku/types.h"

CE_EXPORT BOOL DllMain(HANDLE, DWORD, LPVOID) { return TRUE; }
CE_EXPORT DWORD ISRHandler(void) { return 0; }

CE_EXPORT BOOL IOControl(DWORD, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                         LPDWORD returned) {
    if (code != IOCTL_K_MACRO || in_size < 7 || !out) return FALSE;
    const u8* f = static_cast<const u8*>(in);
    if (f[0] == 0xFE) {
        if (out_size < 4) return FALSE;
        u8 r[4] = {0xFE, 0, static_cast<u8>(out_size), static_cast<u8>(out_size >> 8)};
        std::memcpy(out, r, 4);
        if (returned) *returned = 4;
        return TRUE;
    }
    u32 claimed;
    std::memcpy(&claimed, f + 2, 4);
    if (f[6]) return FALSE;
    u32 n = in_size - 7;
    std::memcpy(out, f + 7, n < out_size ? n : out_size);
    if (returned) *returned = claimed;
    return TRUE;
}
