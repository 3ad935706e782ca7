// Kernel-internal core: the parameter block, the counters and flags of the
// kernel entry, the interrupt exclusion, and the registration of os_call_table
// slots. Every kernel source includes it; each subsystem keeps its own state
// in its own header (task.h, tick.h, irq.h, memory.h, buffer.h, console.h,
// bus.h, mailbox.h, flash.h, clock.h, macro.h).
#pragma once

#include <atomic>
#include <cstring>
#include <type_traits>
#include <utility>

#include "board/cpu.h"
#include "peku/error_code.h"
#include "peku/kernel.h"
#include "peku/os_call.h"
#include "peku/task.h"
#include "peku/types.h"

// Kernel result codes.
constexpr error_code K_OK = 0;
constexpr error_code K_ERR_PARAM = 0x00DE;  // parameter out of range
constexpr error_code K_ERR_TASK_NOT_INSTALLED = ERR_TASK_NOT_INSTALLED;
constexpr error_code K_ERR_SUBROUTINE = ERR_SUBROUTINE_MISSING;  // subroutine not implemented
constexpr error_code K_ERR_FUNCTION_INDEX = 0x18E0;
constexpr error_code K_ERR_RESERVED = ERR_DEVICE_NOT_AVAILABLE;
constexpr error_code K_ERR_MACRO_INVALID = 0x00E5;  // frame too short to carry a command

// ---- task 0 and the parameter block ----------------------------------------

// Task 0's header with its two function-table entries, and its status record
// directly in front of its parameter area, the parameter block.
struct k_task0_block {
    task_header header;
    u32 functions[2];
    alignas(4) task_status_record status;
    alignas(4) u8 spb[SPB_SIZE];
};
extern k_task0_block g_task0;

inline u8* k_spb() { return g_task0.spb; }
inline u8 spb_get8(u32 off) { return g_task0.spb[off]; }
inline u16 spb_get16(u32 off) {
    u16 v;
    std::memcpy(&v, g_task0.spb + off, 2);
    return v;
}
inline u32 spb_get32(u32 off) {
    u32 v;
    std::memcpy(&v, g_task0.spb + off, 4);
    return v;
}
inline void spb_set8(u32 off, u8 v) { g_task0.spb[off] = v; }
inline void spb_set16(u32 off, u16 v) { std::memcpy(g_task0.spb + off, &v, 2); }
inline void spb_set32(u32 off, u32 v) { std::memcpy(g_task0.spb + off, &v, 4); }

// Writes the parameter block's start values (the whole block zeroed first).
void k_fill_parameter_block();
// Builds task 0's header and status record.
void k_fill_task0();

// ---- kernel entry state ------------------------------------------------------

extern u32 g_attach_count;
extern u32 g_init_count;
extern u32 g_dma_base;     // DMA controller registers
extern u32 g_shared_area;  // board_shared_area
extern u16 g_bus_mode;     // K_BUS_MODE_LINEAR or K_BUS_MODE_BOX
extern u32 g_image_version;
extern u32 g_irq_stack_top;
extern u32 g_stack_size;

// Words that thread and interrupt context both change, always by exchange.
extern std::atomic<u32> g_ni_busy;             // set by the host driver's NI thread
extern std::atomic<u32> g_wake_host;           // ask for system interrupt 37 at the next exit
extern std::atomic<u32> g_signal_outstanding;  // 0: no request since the last poll
extern std::atomic<u32> g_host_request;        // becomes KCAUSE_HOST_REQUEST

inline bool k_fiq_path_on() { return g_image_version > K_IMAGE_FIQ_VERSION; }

// The library attach and the I/O-control entry; DllMain and IOControl are
// their exported forms.
bool k_attach();
bool k_io_control(u32 code, void* in, u32 in_size, void* out, u32 out_size, u32* returned);

// Forgets that the library was attached and initialised, as a fresh load of
// the library would: the next k_attach builds every table again. For tests.
void k_forget_attach();

// ---- interrupt exclusion -----------------------------------------------------

// IRQ and FIQ off; calls nest. The result goes back to k_irq_restore.
inline u32 k_irq_off() { return board::cpu_interrupts_off(); }
inline void k_irq_restore(u32 state) { board::cpu_interrupts_restore(state); }

// ---- the os_call_table -------------------------------------------------------

extern os_call_fn g_os_call_table[OS_CALL_SLOTS];

u32 os_not_implemented();
// The six-word form of os_not_implemented that unbound slots hold.
extern const os_call_fn k_os_not_implemented_entry;

// Fills the table at attach: every slot os_not_implemented, then every bound
// slot its service, and publishes the table's address at 0xA000001C.
void k_fill_os_call_table();

// Bindings are made when the library loads, by K_OS_CALL in the file of each
// service; a slot bound twice is counted here (a build fault, tests check it).
void k_bind_os_call(u32 slot, os_call_fn fn);
u32 k_os_call_conflicts();
os_call_fn k_os_call_binding(u32 slot);

namespace kdetail {
template <typename T>
T from_word(u32 w) {
    if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<T>(static_cast<std::uintptr_t>(w));
    else
        return static_cast<T>(w);
}
template <auto F>
struct os_thunk;
// Turns a service with its own argument types into the table's six-word form:
// pointers and integers arrive as words; a void service answers 0.
template <typename R, typename... A, R (*F)(A...)>
struct os_thunk<F> {
    static_assert(sizeof...(A) <= 6, "an OS call takes at most six words");
    static u32 call(u32 a0, u32 a1, u32 a2, u32 a3, u32 a4, u32 a5) {
        const u32 w[6] = {a0, a1, a2, a3, a4, a5};
        return invoke(w, std::index_sequence_for<A...>{});
    }
    template <std::size_t... I>
    static u32 invoke(const u32* w, std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            F(from_word<A>(w[I])...);
            return 0;
        } else {
            return static_cast<u32>(F(from_word<A>(w[I])...));
        }
    }
};
struct os_call_binder {
    os_call_binder(u32 slot, os_call_fn fn) { k_bind_os_call(slot, fn); }
};
}  // namespace kdetail

// The six-word entry of a service, as the table holds it.
#define K_OS_ENTRY(fn) (&::kdetail::os_thunk<&fn>::call)

#define K_CAT2(a, b) a##b
#define K_CAT(a, b) K_CAT2(a, b)
// Binds a service to its slot: K_OS_CALL(OS_GET_BUS_MODE, os_get_bus_mode);
#define K_OS_CALL(slot, fn) \
    static const ::kdetail::os_call_binder K_CAT(k_os_binding_, __COUNTER__)(slot, K_OS_ENTRY(fn))

// ---- little-endian access to unaligned bytes --------------------------------

inline u16 k_get16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
inline u32 k_get32(const u8* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
}
inline void k_put16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
inline void k_put32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}
