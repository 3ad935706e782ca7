// Kernel-side calls of the Windows CE core library: interrupt-chain
// libraries, kernel library I/O control, the board image's I/O control,
// system interrupts, kernel mode and user-mode mappings.
#pragma once

#include <windows.h>

// The kernel core module's handle for KernelLibIoControl.
#define KMOD_CORE 1
// Shared-page allocation on KMOD_CORE: in a DWORD page count (in size 4),
// out CE_SHARED_PAGES (out size 8): the block's kernel address and the
// calling process's address of it (the same value: one address space).
// Pages are 4 KB of board RAM between the board image's hook page and its
// shared area (0xA0001000-0xA1E31FFF), handed out upwards, never returned.
#define IOCTL_KLIB_ALLOCSHAREMEM 0
#define CE_SHARED_PAGE_SIZE 4096

typedef struct _CE_SHARED_PAGES {
    DWORD kernel_address;
    DWORD process_address;
} CE_SHARED_PAGES;

// The control entry every interrupt-chain library exports as IOControl.
typedef BOOL (*CE_IOCONTROL)(DWORD instance, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                             DWORD out_size, LPDWORD returned);
// The interrupt service entry named at loading (ISRHandler).
typedef DWORD (*CE_ISR)(void);

// The board's network adapters (the image's KernelIoControl): out
// CE_BOARD_NETWORK, no input.
#define IOCTL_HAL_BOARD_NETWORK 0x01014010
typedef struct _CE_BOARD_NETWORK {
    BYTE mac[6];    // the Ethernet adapter's address
    WORD wireless;  // non-zero: a wireless adapter is fitted
} CE_BOARD_NETWORK;

// The image's registry group (the image's KernelIoControl), for the
// image's own libraries: in a DWORD operation; the end's out a DWORD, the
// Windows error of the group's save. Between the begin and the end the
// registry is the calling thread's alone, its changes stay in memory, and
// the end saves them all in one save (or drops them); a save that fails
// puts every change of the group back.
#define IOCTL_HAL_REGISTRY_GROUP 0x01014014
#define CE_REGISTRY_GROUP_BEGIN 1
#define CE_REGISTRY_GROUP_SAVE 2  // ends the group and saves its changes
#define CE_REGISTRY_GROUP_DROP 3  // ends the group and puts its changes back

CE_API_BEGIN

HANDLE LoadIntChainHandler(LPCWSTR file, LPCWSTR entry, BYTE irq);
BOOL FreeIntChainHandler(HANDLE instance);
BOOL KernelLibIoControl(HANDLE library, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                        DWORD out_size, LPDWORD returned);
BOOL KernelIoControl(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned);
BOOL SetKMode(BOOL kernel_mode);
BOOL InterruptInitialize(DWORD sysintr, HANDLE event, LPVOID data, DWORD size);
void InterruptDone(DWORD sysintr);
void InterruptDisable(DWORD sysintr);

CE_API_END
