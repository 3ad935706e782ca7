// The physical windows the library maps into its process at load, and the
// board operations that only read them.
#include "library.h"
#include "peku/slot_address.h"

// In the order of the board record's window fields.
const lib_window LIB_WINDOWS[LIB_WINDOW_COUNT] = {
    {0x04000000, 0x10000},  // 1: carrier control registers
    {0x04900000, 0x20000},  // 2: module configuration registers, 16-bit
    {0x04A00000, 0x40000},  // 3: module configuration bytes
    {0x40A00000, 32},       // 4: OS timer
    {0x41300000, 4},        // 5: clock configuration register
    {0x40900000, 4},        // 6: real-time clock counter
    {0x05A00000, 0x40000},  // 7: carrier space
    {0x05900000, 0x20000},  // 8: carrier port registers, 16-bit
    {0x05880000, 0x10000},  // 9: carrier space
};

void* lib_map_physical(u32 physical, u32 length) {
    void* base = VirtualAlloc(nullptr, length, MEM_RESERVE, PAGE_NOACCESS);
    if (!base) return nullptr;
    if (!VirtualCopy(base, reinterpret_cast<void*>(static_cast<uintptr_t>(physical >> 8)), length,
                     PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL)) {
        VirtualFree(base, 0, MEM_RELEASE);
        return nullptr;
    }
    return base;
}

void lib_unmap(u32 base) {
    if (base) VirtualFree(reinterpret_cast<void*>(static_cast<uintptr_t>(base)), 0, MEM_RELEASE);
}

// Register 0 of the carrier holds the CPU module's own bus address in bits
// 16-23.
error_code op_own_cpu_slot(board_record* board, u16* slot, u16* layer) {
    u32 reg = lib_read_reg32(board, 0);
    u16 address = static_cast<u16>((reg >> 16) & 0xFF);
    *slot = lib_bus_address_slot(address);
    *layer = lib_bus_address_layer(address);
    return ERR_OK;
}
