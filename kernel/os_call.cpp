// The os_call_table: its slots, their defaults, the reserved slots and the
// bus-mode services.
#include "board/access.h"
#include "kernel.h"

// Keeps the table of service entries whose address is stored in OS_CALL_TABLE_WORD. Services are
// first collected in a separate array by k_bind_os_call; k_fill_os_call_table then gives each slot
// the not-implemented answer and lays the bindings over it. A binding made after that reaches the
// table only with another fill.
os_call_fn g_os_call_table[OS_CALL_SLOTS];

namespace {
// Services bound when the library loads; copied into the table at attach.
os_call_fn g_os_bindings[OS_CALL_SLOTS];
// k_bind_os_call returns nothing, so this count is the only trace of a refused binding.
u32 g_os_conflicts;
}  // namespace

u32 os_not_implemented() { return K_ERR_SUBROUTINE; }
const os_call_fn k_os_not_implemented_entry = K_OS_ENTRY(os_not_implemented);

// The first function bound to a slot stays. Binding the same function again is accepted and not
// counted; a different one, or a slot out of range, counts as a conflict.
void k_bind_os_call(u32 slot, os_call_fn fn) {
    if (slot >= OS_CALL_SLOTS || (g_os_bindings[slot] && g_os_bindings[slot] != fn)) {
        ++g_os_conflicts;
        return;
    }
    g_os_bindings[slot] = fn;
}

u32 k_os_call_conflicts() { return g_os_conflicts; }

os_call_fn k_os_call_binding(u32 slot) {
    return slot < OS_CALL_SLOTS ? g_os_bindings[slot] : nullptr;
}

void k_fill_os_call_table() {
    board::reg_write32(OS_CALL_TABLE_WORD, addr_of(g_os_call_table));
    // The default goes into all slots first, so an unbound slot holds a callable entry and not
    // null.
    for (os_call_fn& e : g_os_call_table) e = k_os_not_implemented_entry;
    for (u32 s = 0; s < OS_CALL_SLOTS; ++s)
        if (g_os_bindings[s]) g_os_call_table[s] = g_os_bindings[s];
}

// Reserved slots answer their fixed code at once and change nothing.
u32 os_reserved_1() { return K_ERR_SUBROUTINE; }
u32 os_reserved_36() { return K_ERR_FUNCTION_INDEX; }
u32 os_reserved_61() { return K_ERR_SUBROUTINE; }
u32 os_reserved_91() { return K_ERR_SUBROUTINE; }
u32 os_reserved_92() { return K_ERR_SUBROUTINE; }
u32 os_reserved_93() { return K_ERR_SUBROUTINE; }
u32 os_reserved_120() { return K_ERR_RESERVED; }
u32 os_reserved_121() { return K_ERR_RESERVED; }
u32 os_reserved_124() { return K_ERR_RESERVED; }
u32 os_reserved_125() { return K_ERR_RESERVED; }
u32 os_reserved_134() { return K_ERR_SUBROUTINE; }
u32 os_reserved_135() { return K_ERR_SUBROUTINE; }

K_OS_CALL(OS_NOT_IMPLEMENTED, os_not_implemented);
K_OS_CALL(OS_RESERVED_1, os_reserved_1);
K_OS_CALL(OS_RESERVED_36, os_reserved_36);
K_OS_CALL(OS_RESERVED_61, os_reserved_61);
K_OS_CALL(OS_RESERVED_91, os_reserved_91);
K_OS_CALL(OS_RESERVED_92, os_reserved_92);
K_OS_CALL(OS_RESERVED_93, os_reserved_93);
K_OS_CALL(OS_RESERVED_120, os_reserved_120);
K_OS_CALL(OS_RESERVED_121, os_reserved_121);
K_OS_CALL(OS_RESERVED_124, os_reserved_124);
K_OS_CALL(OS_RESERVED_125, os_reserved_125);
K_OS_CALL(OS_RESERVED_134, os_reserved_134);
K_OS_CALL(OS_RESERVED_135, os_reserved_135);

// The bus mode word; the out word is written byte by byte.
u32 os_get_bus_mode(u8* out) {
    if (!out) return K_ERR_PARAM;
    out[0] = static_cast<u8>(g_bus_mode);
    out[1] = static_cast<u8>(g_bus_mode >> 8);
    return 0;
}
// Only the low 16 bits are kept: 0x12345 is stored as 0x2345.
u32 os_set_bus_mode(u32 mode) {
    g_bus_mode = static_cast<u16>(mode);
    return 0;
}
K_OS_CALL(OS_GET_BUS_MODE, os_get_bus_mode);
K_OS_CALL(OS_SET_BUS_MODE, os_set_bus_mode);
