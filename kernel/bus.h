// Module bus: module registers, module windows.
#pragma once

#include "kernel.h"

constexpr error_code K_ERR_BUS_TIMEOUT = 0x040D;
constexpr error_code K_ERR_NO_WINDOW = 0x1A07;

// Carrier logic registers (offsets from the carrier base).
constexpr u32 CARRIER_ID = 0x00;
constexpr u32 CARRIER_STATUS = 0x60;
constexpr u32 CARRIER_CONTROL = 0x64;
constexpr u32 CARRIER_STATUS_TIMEOUT = 1u << 16;

// Module registers the kernel uses.
constexpr u8 MREG_TYPE = 4;
constexpr u8 MREG_HOST_LINK = 32;
constexpr u8 MREG_IRQ_CONFIG = 128;
constexpr u8 MREG_LINE_MASK = 132;

// A 16-bit module register of bus address a: 0 or 0x040D (bus time-out).
error_code k_read_module_reg(u8 a, u8 r, u16* out);
error_code k_write_module_reg(u8 a, u8 r, u16 value);

// Attach: gives the module at (slot code, layer) an address window.
error_code k_assign_module_window(u8 slot_code, u8 layer);
