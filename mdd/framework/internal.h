// The framework's own state and helpers, shared by its sources only. Each
// driver file links its own copy of the framework, so every driver loaded
// into the interrupt chain keeps its own state.
#pragma once

#include "board/cpu.h"
#include "mdd_framework.h"
#include "peku/os_call.h"

struct PEKU_RECORD mdd_descriptor_block {
    driver_descriptor d;
    u32 after_last;  // stays 0: a call of index 24 finds an empty entry
};

struct mdd_state {
    mdd_descriptor_block descriptor;
    driver_object* instances[MDD_SLOTS];
    u32 kernel_version;
    u32 init_done;
    u32 ram_start, ram_end;  // the kernel RAM, for the handle checks
    u8 request_buffer[MDD_REQUEST_BUFFER];
    char log_buffer[MDD_LOG_BUFFER];
    u32 released;  // released channel nodes
    u16 irq_lines[MDD_SLOTS];
    u32 pool;  // free blocks of the list pool
};
extern mdd_state g_mdd;

// Kernel calls through the os_call_table; 0x0FE0 without a kernel.
u32 mdd_os(u32 slot, u32 a = 0, u32 b = 0, u32 c = 0, u32 d = 0, u32 e = 0, u32 f = 0);
bool mdd_os_present(u32 slot);

// The short lock of list edits and shared-area scans: the board's
// interrupt lock, which also keeps interrupt context out.
inline u32 mdd_lock() { return board::cpu_interrupts_off(); }
inline void mdd_unlock(u32 s) { board::cpu_interrupts_restore(s); }

// The instance that the kernel's current call is for (descriptor offset 44).
driver_object* mdd_current();
u16 mdd_current_task();
void mdd_set_status(u32 status);  // descriptor offset 42
const class_descriptor* mdd_class_of(const driver_object* o);
u32 mdd_call_method(driver_object* o, u32 slot, u32 a = 0, u32 b = 0, u32 c = 0);

// The hardware addresses of the build: fixed, or the settable bases.
u32 mdd_intc_icmr();
u32 mdd_oscr();
u32 mdd_dma_base();
u32 mdd_shared_area();
u32 mdd_page0();

// The kernel RAM bounds, read at init from the kernel's parameter block.
void mdd_read_ram_bounds();
bool mdd_in_ram(u32 address, u32 size);

// IOControl's body: TRUE or FALSE, *returned as the code says.
u32 mdd_io_control(u32 code, void* in, u32 in_size, void* out, u32 out_size, u32* returned);
