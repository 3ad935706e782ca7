// The module bus as every side sees it: the carrier logic's registers
// (32-bit, offsets from the carrier's base, board::CARRIER_BASE) with their
// bits, and the configuration registers every module has (16-bit registers
// by number; register r of bus address a is the u16 at index (a << 8) | r of
// the 16-bit view, byte r of the 8-bit view). The kernel, the library, the
// drivers and the simulation's carrier and module models share it.
#pragma once

#include "peku/types.h"

// ---- carrier registers --------------------------------------------------------

constexpr u32 CARRIER_ID = 0x00;          // bits 16-23 the CPU module's bus address
constexpr u32 CARRIER_OWN_MASTER = 0x04;  // the number of the master the CPU module is
constexpr u32 CARRIER_PARTNER = 0x08;     // bus address of the master that sent the frame
constexpr u32 CARRIER_FIFO = 0x10;        // u16 mailbox FIFO word (read)
constexpr u32 CARRIER_MASTERS = 0x20;     // master registers, 4 bytes apart
constexpr u32 CARRIER_STATUS = 0x60;      // module-bus status
constexpr u32 CARRIER_CONTROL = 0x64;
constexpr u32 CARRIER_LED = 0xA4;
constexpr u32 CARRIER_CONTROL2 = 0xA8;
constexpr u32 CARRIER_ONEWIRE = 0xAC;  // the 1-Wire port

constexpr u32 CARRIER_MASTER_COUNT = 8;
constexpr u32 CARRIER_ID_ADDRESS_SHIFT = 16;  // CARRIER_ID bits 16-23
// A write with bit 0 set to CARRIER_ID resets the board; the kernel writes
// CARRIER_RESET, the library CARRIER_RESET_COMMAND.
constexpr u32 CARRIER_RESET = 0x01;
constexpr u32 CARRIER_RESET_COMMAND = 13;

// CARRIER_STATUS
constexpr u32 CARRIER_STATUS_LINES = 0x0000FFFF;  // module interrupt lines 0-15 pending
constexpr u32 CARRIER_STATUS_TIMEOUT = 1u << 16;  // a bus cycle failed; write 1 to clear
constexpr u32 CARRIER_STATUS_EVENT = 1u << 20;    // the carrier event
constexpr u32 CARRIER_STATUS_IRQ = 1u << 31;      // the carrier's interrupt output

// CARRIER_CONTROL
constexpr u32 CARRIER_CONTROL_EVENT_IRQ = 1u << 20;  // the carrier event interrupts
constexpr u32 CARRIER_CONTROL_ATTACH = 1u << 17;     // set by the kernel's attach

// CARRIER_CONTROL2: the bits os_set_carrier_control sets.
constexpr u32 CARRIER_CONTROL2_BITS = 0x0FFFFFF1;

// CARRIER_LED: a write with CARRIER_LED_WRITE set takes CARRIER_LED_LIT as the
// LED's state; CARRIER_LED_LIT reads 1 while the LED is lit.
constexpr u32 CARRIER_LED_WRITE = 1u << 12;
constexpr u32 CARRIER_LED_LIT = 1u << 13;
constexpr u32 CARRIER_LED_ON = CARRIER_LED_WRITE | CARRIER_LED_LIT;
constexpr u32 CARRIER_LED_OFF = CARRIER_LED_WRITE;

// CARRIER_ONEWIRE: a write starts a slot, a read shows its state.
constexpr u32 ONEWIRE_READ = 0;        // a read slot
constexpr u32 ONEWIRE_WRITE_0 = 1;     // a write-0 slot
constexpr u32 ONEWIRE_RESET = 2;       // a reset and presence slot
constexpr u32 ONEWIRE_WRITE_1 = 9;     // a write-1 slot
constexpr u32 ONEWIRE_BUSY = 1u << 2;  // the slot still runs
constexpr u32 ONEWIRE_BIT = 1u << 3;   // the line as sampled; after a reset low on a presence

// The 1-Wire clock chip on the port: its commands and its control byte.
constexpr u8 ONEWIRE_READ_ROM = 0x33;
constexpr u8 ONEWIRE_SKIP_ROM = 0xCC;
constexpr u8 ONEWIRE_MATCH_ROM = 0x55;   // the 64 bits of the ROM code follow
constexpr u8 ONEWIRE_SEARCH_ROM = 0xF0;  // per ROM bit: bit, complement, the master's choice
constexpr u8 ONEWIRE_READ_CLOCK = 0x66;
constexpr u8 ONEWIRE_WRITE_CLOCK = 0x99;
constexpr u8 ONEWIRE_CLOCK_CONTROL = 0x0C;  // oscillator on, as the kernel writes it
constexpr u8 ONEWIRE_CONTROL_OSC = 0x0C;    // the oscillator-enable bits: both set, the seconds run

// ---- module configuration registers --------------------------------------

constexpr u8 MREG_TYPE = 4;           // u16 module type code (the EEPROM's id, if any, wins)
constexpr u8 MREG_VARIANT = 6;        // u16
constexpr u8 MREG_REVISION = 8;       // u16 bits 3-7
constexpr u8 MREG_SEMAPHORE = 16;     // u8 bus semaphore over the I2C port (EEPROM busy), 0 = free
constexpr u8 MREG_I2C = 24;           // u8 the bit-banged I2C port
constexpr u8 MREG_LINK = 32;          // u16 link status (host link, mailbox partner)
constexpr u8 MREG_LINK_DATA = 40;     // u16 link data word
constexpr u8 MREG_WINDOW = 64;        // u16 window control; window n at MREG_WINDOW + 4n
constexpr u8 MREG_WINDOW_BASE = 66;   // u16 window base; window n at MREG_WINDOW_BASE + 4n
constexpr u8 MREG_IRQ_CONFIG = 128;   // u16 interrupt configuration
constexpr u8 MREG_LINE_ENABLE = 132;  // u16 a controller's line enable mask

constexpr u32 MREG_WINDOW_STRIDE = 4;
constexpr u32 MREG_WINDOWS = 8;

// MREG_LINK
constexpr u16 LINK_HOST_PENDING = 1u << 0;  // the host has not taken the last word
constexpr u16 LINK_BUSY = 1u << 1;          // a mailbox partner is busy

// MREG_WINDOW: bit 0 enable, bits 2-7 size code.
constexpr u16 WINDOW_ENABLE = 1u << 0;
constexpr u32 WINDOW_SIZE_SHIFT = 2;
constexpr u16 WINDOW_SIZE_MASK = 0x3F << WINDOW_SIZE_SHIFT;

// MREG_I2C
constexpr u8 I2C_EEPROM_TYPE = 0x07;  // bits 0-2 the EEPROM's type
constexpr u8 I2C_DEVICE_AE = 0x04;    // the module's EEPROM answers at 0xAE
constexpr u8 I2C_ENABLE = 0x10;       // the port drives the lines
constexpr u8 I2C_SDA_OUT = 0x20;
constexpr u8 I2C_SDA_IN = 0x40;
constexpr u8 I2C_SCL = 0x80;
constexpr u8 I2C_IDLE = I2C_SCL | I2C_SDA_OUT | I2C_ENABLE;  // SCL and SDA high, port on

// The I2C device addresses of a module's EEPROM: 0xA0 (8-bit addresses),
// 0xAE on modules whose MREG_I2C has I2C_DEVICE_AE set (16-bit addresses).
constexpr u8 I2C_EEPROM_A0 = 0xA0;
constexpr u8 I2C_EEPROM_AE = 0xAE;

// MREG_IRQ_CONFIG
constexpr u16 IRQ_CONFIGURED = 0x0001;
constexpr u16 IRQ_EXTENDED = 0x0008;    // bits 4-7 the group, bits 1-2 the usable lines
constexpr u16 IRQ_UNCOMPARED = 0x7000;  // bits 12-14: not compared, read as 0
constexpr u16 IRQ_CONTROLLER = 0x8000;  // a controller that hands out lines

// The box controller, whose presence at this bus address with this type in
// MREG_TYPE marks box numbering.
constexpr u8 BOX_CONTROLLER_ADDRESS = 0x78;
constexpr u16 BOX_CONTROLLER_TYPE = 0xF2;
