// The kernel library in the interrupt chain as the image tests speak to it:
// little-endian macro frames, IOCTL_K_MACRO, and the loaders' road that
// registers a driver library's task with the kernel and starts it.
#pragma once

#include <windows.h>

#include <vector>

#include "peku/types.h"

namespace testsupport {

// Little-endian words appended to a frame, and read from a reply.
void put16(std::vector<u8>& frame, u32 v);
void put32(std::vector<u8>& frame, u32 v);
u16 get16(const u8* p);
u32 get32(const u8* p);

// \Windows\pekuiisr.dll loaded into the interrupt chain and initialised
// (IOCTL_K_INIT), once for the test program.
HANDLE chain_kernel();

// The host driver registered as PKD1: (it loads the kernel into the
// interrupt chain) and opened; its read hands out the kernel's handle. A
// step that fails is a failed expectation and leaves the rest null.
struct host_driver {
    HANDLE device = nullptr;
    HANDLE pkd = INVALID_HANDLE_VALUE;
    HANDLE kernel = nullptr;
};
host_driver start_host_driver();

// PKD1: registered on the booted board as the loaders register it, once
// for the test program: the kernel's handle that a read of PKD1: gives.
HANDLE host_driver_kernel();

// A host command by IOCTL_K_MACRO: queued by the kernel, served by the host
// driver's host-service thread, its reply fetched with MAC_HOST_REPLY: the
// host's frame without the fetch's head (empty, and a failure, when none
// came within 60 s).
std::vector<u8> host_command(HANDLE kernel, const std::vector<u8>& frame);

// The 4-byte answer of a library's IOCTL.
u32 ask(HANDLE library, DWORD code, const void* in, DWORD in_size);

// One macro frame through the kernel's IOCTL_K_MACRO; the reply bytes.
std::vector<u8> macro(HANDLE kernel, const std::vector<u8>& frame, u32 capacity = 10240);

// The error_code of an error reply, 0 for any other reply.
u16 error_of(const std::vector<u8>& reply);

// MAC_CALL_FUNC (form 0xEE) for a task's service entry: the reply's data
// after its 6-byte head, empty with *status on an error.
std::vector<u8> call_func(HANDLE kernel, u16 task, u16 index, const std::vector<u8>& params,
                          u16 capacity, u16* status);

// A channel opened by the task-function macro: its handle, 0 with *status
// on an error.
u32 open_channel(HANDLE kernel, u16 task, const std::vector<u8>& record, u16* status);

// HOST_LOAD_MDD of the driver with key for a slot address, by the host
// driver: the host's reply frame.
std::vector<u8> load_mdd(HANDLE kernel, u16 slot, u16 key);

// Code 145 on a channel by the channel-control macro's long form (user
// value, id 0, callback); its error_code.
u16 attach_event(HANDLE kernel, u32 handle, void (*callback)(u32, u32, u32, void*), u32 user);

// A channel closed by the channel-control macro (code 160); its error_code.
u16 close_channel(HANDLE kernel, u32 handle);

// The task of a module's slot address.
constexpr u16 task_of_slot(u16 slot) { return static_cast<u16>(0x200 + slot); }

// The first steps of the loaders' road for a slot's task on a driver
// library: its init entry, the library's initialisation and the task's
// descriptor.
struct driver_task {
    u32 init = 0;
    u32 descriptor = 0;
};
void describe_task(HANDLE driver, u16 slot, driver_task* out);

// The rest of the road: the task registered with the kernel under key
// (IOCTL_K_INSTALL_TASK), its parameter words 28 (the slot) and 30 (1)
// written and procedure 1 (the start) called by macro; its state then
// shows it started.
void register_and_start(HANDLE kernel, const driver_task& task, u16 key, u16 slot);

}  // namespace testsupport
