// peku_start: registers the host driver (PKD1:) when it gives no kernel
// handle yet, and reports through its exit code whether the kernel runs
// (3 = running).
#include <pkfuncs.h>
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "peku/hostdrv.h"
#include "peku/kernel.h"

namespace {

// Exit code for the case where registration succeeded but PKD1: still yields no usable handle.
constexpr int START_NO_HANDLE = 0x0902;
constexpr int START_RUNNING = 3;

// Opens PKD1:, reads the kernel handle and closes the device; 0 when there
// is none. With report set every failure says why.
u32 start_get_kernel_handle(bool report) {
    HANDLE h = CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    // Both INVALID_HANDLE_VALUE and null count as a failed open, so neither reaches ReadFile.
    if (h == INVALID_HANDLE_VALUE || !h) {
        if (report)
            std::printf("GetPekuHandle: Unable to open IST! Error: %u\n", unsigned(GetLastError()));
        return 0;
    }
    u32 handle = 0;
    DWORD got = 0;
    BOOL ok = ReadFile(h, &handle, sizeof handle, &got, nullptr);
    // The error is saved before CloseHandle, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CloseHandle(h);
    if (!ok) {
        if (report)
            std::printf("GetPekuHandle: Unable to get PEkU handle from IST! Error: %u\n",
                        unsigned(error));
        return 0;
    }
    // ReadFile can succeed with fewer bytes than asked for. After 2 of 4 bytes the handle would be
    // half filled, so a short read counts as no handle.
    if (got != sizeof handle) {
        if (report) std::printf("GetPekuHandle: Unable to get PEkU handle from IST!\n");
        return 0;
    }
    return handle;
}

int start_main() {
    // The first try is silent because a device that is not registered yet is the normal case here;
    // the try after registration reports its failures.
    u32 kernel = start_get_kernel_handle(false);
    if (!kernel) {
        WIN32_FIND_DATAW found;
        // Looking for the file first gives a missing driver its own message, apart from a failed
        // registration.
        HANDLE f = FindFirstFileW(PKD_DRIVER_FILE, &found);
        if (f == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            std::printf("Unable to find IST! Error: %u\n", unsigned(error));
            return static_cast<int>(error);
        }
        FindClose(f);
        HANDLE dev = RegisterDevice(PKD_PREFIX, PKD_INDEX, PKD_DRIVER_FILE, 0);
        if (!dev || dev == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            std::printf("Unable to register IST! Error: %u\n", unsigned(error));
            return static_cast<int>(error);
        }
        kernel = start_get_kernel_handle(true);
        if (!kernel) return START_NO_HANDLE;
    }
    kernel_identity_record id{};
    DWORD returned = 0;
    if (!KernelLibIoControl(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kernel)),
                            IOCTL_K_IDENTIFY, nullptr, 0, &id, sizeof id, &returned)) {
        std::printf("PEkU kernel does not respond \n");
        // Clears whatever a failed call may have left in the record, so init_count is 0 and the
        // check below returns 0.
        std::memset(&id, 0, sizeof id);
    }
    if (id.init_count != 1) return 0;
    // The version packs major, letter and number into one word: 0x0141000C splits into 1, 0x41
    // ('A') and 12, and prints as 1.A.012.
    std::printf("PEkU %d.%c.%.3d running!\n", int(id.version >> 24),
                char((id.version >> 16) & 0xFF), int(id.version & 0xFFFF));
    return START_RUNNING;
}

}  // namespace

CE_EXPORT int WinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return start_main(); }
