// A stream driver with the prefix TST: it keeps what is written, reads it
// back, and answers I/O controls about itself.

#include <windows.h>

#include <cstring>

namespace {
struct Device {
    DWORD tag;
    DWORD context;
    LONG opens;
    LONG closes;
    char data[256];
    DWORD size;
    DWORD pos;
};
LONG g_inits = 0;
}  // namespace

CE_EXPORT BOOL DllMain(HANDLE, DWORD, LPVOID) { return TRUE; }

CE_EXPORT DWORD TST_Init(DWORD context) {
    if (context == 0xDEAD) return 0;  // a context the tests use to make the registration fail
    auto* d = static_cast<Device*>(LocalAlloc(LPTR, sizeof(Device)));
    d->tag = 0x54535431;
    d->context = context;
    InterlockedIncrement(&g_inits);
    return reinterpret_cast<DWORD>(d);
}

CE_EXPORT BOOL TST_Deinit(DWORD dev) {
    LocalFree(reinterpret_cast<HLOCAL>(dev));
    return TRUE;
}

CE_EXPORT DWORD TST_Open(DWORD dev, DWORD, DWORD) {
    auto* d = reinterpret_cast<Device*>(dev);
    InterlockedIncrement(&d->opens);
    return dev;
}

CE_EXPORT BOOL TST_Close(DWORD open) {
    InterlockedIncrement(&reinterpret_cast<Device*>(open)->closes);
    return TRUE;
}

CE_EXPORT DWORD TST_Read(DWORD open, LPVOID buf, DWORD n) {
    auto* d = reinterpret_cast<Device*>(open);
    DWORD k = d->pos < d->size ? d->size - d->pos : 0;
    if (k > n) k = n;
    std::memcpy(buf, d->data + d->pos, k);
    d->pos += k;
    return k;
}

CE_EXPORT DWORD TST_Write(DWORD open, LPCVOID buf, DWORD n) {
    auto* d = reinterpret_cast<Device*>(open);
    if (n > sizeof d->data) return 0xFFFFFFFF;
    std::memcpy(d->data, buf, n);
    d->size = n;
    d->pos = 0;
    return n;
}

CE_EXPORT DWORD TST_Seek(DWORD open, LONG amount, DWORD) {
    auto* d = reinterpret_cast<Device*>(open);
    d->pos = DWORD(amount);
    return d->pos;
}

// Code 1: out {context, opens, closes, inits, process id}; code 2: in
// reversed into out.
CE_EXPORT BOOL TST_IOControl(DWORD open, DWORD code, PBYTE in, DWORD in_size, PBYTE out,
                             DWORD out_size, PDWORD returned) {
    auto* d = reinterpret_cast<Device*>(open);
    if (code == 1 && out_size >= 20) {
        DWORD v[5] = {d->context, DWORD(d->opens), DWORD(d->closes), DWORD(g_inits),
                      GetCurrentProcessId()};
        std::memcpy(out, v, sizeof v);
        *returned = sizeof v;
        return TRUE;
    }
    if (code == 2 && out_size >= in_size) {
        for (DWORD i = 0; i < in_size; ++i) out[i] = in[in_size - 1 - i];
        *returned = in_size;
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}

CE_EXPORT void TST_PowerUp(DWORD) {}
CE_EXPORT void TST_PowerDown(DWORD) {}
