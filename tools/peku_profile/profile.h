// peku_profile: streams the kernel's trace records to one TCP client. While
// a client is connected the host driver has a profile ring attached to the
// kernel; the get-data thread fetches its records into a 32 KB ring and the
// connection thread sends them on; the socket thread takes the client.
#pragma once

#include <stdint.h>
#include <windows.h>

#include "peku/kernel.h"
#include "peku/types.h"

constexpr u16 PROF_DEFAULT_PORT = 1027;
constexpr u32 PROF_RING_BYTES = 0x8000;  // 4096 records of 8 bytes
constexpr u32 PROF_START_ARG = 64;
constexpr u32 PROF_BATCH_TICKS = 0xE6600;  // OS-timer counts, about 0.256 s
constexpr u32 PROF_BATCH_RECORDS = 512;
constexpr u32 PROF_FETCH_RECORDS = 1024;  // per IOCTL_PKD_READ_PROFILE
constexpr u32 PROF_FETCH_WAIT_MS = 16;
constexpr u32 PROF_SEND_WAIT_MS = 100;
constexpr u32 PROF_DATA_WAIT_MS = 100;
constexpr u32 PROF_ACCEPT_WAIT_MS = 50;
constexpr u32 PROF_ERROR_WAIT_MS = 10;
constexpr u32 PROF_HEADER_MARK = 0xFFFFFFFFu;  // second word of the stream's header record
constexpr u32 PROF_OST_PHYSICAL = 0x40A00000;
constexpr u32 PROF_OST_VIEW_BYTES = 32;

// Exit codes of prof_main.
constexpr int PROF_EXIT_OK = 0;
constexpr int PROF_EXIT_SETUP = 1;  // timer, usage, WinSock, listener
constexpr int PROF_EXIT_NO_KERNEL = 2;
constexpr int PROF_EXIT_NO_RING = 3;
constexpr int PROF_EXIT_NO_EVENT = 4;

int prof_main(LPCWSTR command_line);
u32 prof_get_kernel_handle(HANDLE* device);
int prof_init_profiling(u32 argument);
u32 prof_fetch_records();
DWORD prof_connection_thread(LPVOID);
DWORD prof_get_data_thread(LPVOID);
DWORD prof_socket_thread(LPVOID);
