// Module bus: module registers and I/O, the bit-banged I2C port with the
// module's bus semaphore, module EEPROMs, module identification, module
// windows and module interrupt lines.
#pragma once

#include <cstddef>

#include "kernel.h"
#include "peku/eeprom_layout.h"
#include "peku/module_bus.h"

constexpr error_code K_ERR_BUS_TIMEOUT = 0x040D;
constexpr error_code K_ERR_NO_ACK = ERR_EEPROM_ACCESS;
constexpr error_code K_ERR_IRQ_LINE = 0x0F0D;  // line not assignable, configuration not held
constexpr error_code K_ERR_NO_MODULE_ID = ERR_MODULE_UNKNOWN;
constexpr error_code K_ERR_NO_WINDOW = ERR_BASE_ADDRESS;  // no window control or no window space
constexpr error_code K_ERR_BUS_SEMAPHORE = ERR_BUS_SEMAPHORE;
constexpr error_code K_ERR_READ_TOO_LONG = ERR_IN_PARAM_COUNT;
constexpr error_code K_ERR_WRITE_TOO_LONG = ERR_OUT_PARAM_COUNT;
constexpr error_code K_ERR_FOREIGN_CONTROLLER = ERR_NOT_IMPLEMENTED;

// The carrier's registers and the modules' configuration registers:
// peku/module_bus.h.

// A plain I2C transfer moves fewer bytes than this each way.
constexpr u32 K_I2C_LIMIT = 256;

constexpr u16 K_EEPROM_A0 = I2C_EEPROM_A0;
constexpr u16 K_EEPROM_AE = I2C_EEPROM_AE;
constexpr u32 K_EEPROM_ID_ADDRESS = offsetof(eeprom_main_header, module_type);
constexpr u16 K_NO_LINE = 16;

// Module ids of controllers (CPU and carrier modules), which hand out lines.
bool k_is_controller_id(u16 id);

// The bus address of (slot code, layer) under the bus mode.
u8 k_bus_address(u16 slot_code, u16 layer);
// The decoders of the bus mode.
u16 k_bus_address_slot(u16 address);
u16 k_bus_address_layer(u16 address);

// Module registers of bus address a: 0 or 0x040D (bus time-out; the value is
// whatever the window returned).
error_code k_read_module_reg(u8 a, u8 r, u16* out);
error_code k_write_module_reg(u8 a, u8 r, u16 value);
error_code k_read_module_reg8(u8 a, u8 r, u8* out);
error_code k_write_module_reg8(u8 a, u8 r, u8 value);

// Module I/O space by port: 0 or 0x040D.
error_code k_read_io_byte(u32 p, u8* out);
error_code k_read_io_word(u32 p, u16* out);
error_code k_read_io_dword(u32 p, u32* out);
error_code k_write_io_byte(u32 p, u8 value);
error_code k_write_io_word(u32 p, u16 value);
error_code k_write_io_dword(u32 p, u32 value);

// Busy-waits n microseconds on the OS timer.
void k_delay_us(u32 n);

// I2C transfer with the module at bus address a: writes wlen bytes, then
// (repeated start) reads rlen bytes.
error_code k_i2c_transfer(u8 a, u8 device, u32 wlen, const u8* data, u32 rlen, u8* buffer);
// The module's EEPROM at device 0xA0 (16-bit addresses, 32-byte pages).
error_code k_eeprom_read(u8 a, u32 address, u32 length, u8* buffer);
error_code k_eeprom_write(u8 a, u32 address, u32 length, const u8* data);
// The module's EEPROM at device 0xAE, through k_i2c_transfer.
error_code k_eeprom_read_ae(u8 a, u8 device, u32 address, u32 length, u8* buffer);
error_code k_eeprom_write_ae(u8 a, u8 device, u32 address, u32 length, const u8* data);

// The module id from the EEPROM, else from register 4.
error_code k_read_module_id(u8 a, u16* id);

// A module's interrupt configuration as the kernel reads it.
struct irq_config {
    u16 address;
    u16 reg;
    u32 configured;
    u16 line;  // line, or the line mask of the extended form
    u16 id;
    u16 raw;
    u16 group;
};
error_code k_read_irq_config(u8 a, irq_config* out);
// Configures the module's line (group << 8 | line << 4 | 1) and checks that
// the module holds it; 0x0F0D (old value restored) when not.
error_code k_write_irq_config(const irq_config& c);

// The bus addresses of every controller on the bus, in scan order.
struct controller_list {
    u32 count;
    u8 address[256];
};
error_code k_scan_modules(controller_list* out);
// The group and line mask that the listed controllers allow.
error_code k_collect_irq_lines(const controller_list& list, u16* group, u16* mask);

// Window assignment at attach.
struct window_probe {
    bool present;
    u16 size_mask;
    u16 base;
};
error_code k_probe_module_window(u8 slot_code, u8 layer, window_probe* out);
error_code k_assign_module_window(u8 slot_code, u8 layer);

// OS-call services. Out words are written byte by byte (no alignment needed).
u32 os_read_module_reg(u32 slot_code, u32 layer, u32 r, u8* out);
u32 os_write_module_reg(u32 slot_code, u32 layer, u32 r, u32 value);
u32 os_read_module_eeprom(u32 slot_code, u32 layer, u32 address, u32 length, u8* buffer);
u32 os_write_module_eeprom(u32 slot_code, u32 layer, u32 address, u32 length, const u8* data);
u32 os_module_i2c(u32 slot_code, u32 layer, u32 device, u32 wlen, const u8* data, u32 rlen,
                  u8* buffer);
u32 os_assign_module_irq(u32 module, u32 controller, u8* line);
