// The onboard NOR flash's command set (CFI primary command set 0x0001 on a
// 16-bit bus) and its status bits, as the flash model, the kernel's flash
// services and the image writer use them.
#pragma once

#include "peku/types.h"

namespace board::flash {

// Commands: 16-bit writes to an address inside the block they address.
constexpr u16 CMD_QUERY = 0x98;
constexpr u16 CMD_READ_ARRAY = 0xFF;
constexpr u16 CMD_READ_STATUS = 0x70;
constexpr u16 CMD_CLEAR_STATUS = 0x50;
constexpr u16 CMD_LOCK_SETUP = 0x60;  // then CMD_LOCK, or CMD_CONFIRM to unlock
constexpr u16 CMD_LOCK = 0x01;
constexpr u16 CMD_CONFIRM = 0xD0;  // unlock, erase and buffer confirm
constexpr u16 CMD_ERASE = 0x20;
constexpr u16 CMD_PROGRAM = 0x40;
constexpr u16 CMD_BUFFER = 0xE8;  // then the word count less one, the words, CMD_CONFIRM
constexpr u32 BUFFER_BYTES = 64;  // the write buffer

// Status register bits.
constexpr u16 FSR_READY = 0x80;
constexpr u16 FSR_ERASE_ERROR = 0x20;
constexpr u16 FSR_PROGRAM_ERROR = 0x10;
constexpr u16 FSR_VPP_LOW = 0x08;
constexpr u16 FSR_LOCKED = 0x02;

}  // namespace board::flash
