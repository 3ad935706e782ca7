// Onboard flash: the 16-bit NOR flash with the CFI query and the Intel-style
// command set at FLASH_BASE. Offsets are bytes from the start of the flash;
// the erase unit is the 128-KB block (block n at n << 17). Every routine that
// touches the flash runs the calling thread in kernel mode and puts the
// previous mode back.
//
// The routines take no lock: callers serialise their flash work.
#pragma once

#include "kernel.h"

constexpr error_code K_ERR_FLASH_TIMEOUT = 0x8CE0;  // the flash did not become ready
constexpr error_code K_ERR_FLASH_LOCKED = 0x84E0;
constexpr error_code K_ERR_FLASH_ERASE = 0x8BE0;  // erase error or not blank after erasing
constexpr error_code K_ERR_FLASH_ALIGN = 0xC0E0;  // odd offset or odd buffer address

// What the query found.
struct k_flash_info {
    u32 detected;
    u16 manufacturer;
    u16 device;
    u16 size_exponent;  // the device holds 2^size_exponent bytes
    u16 buffer_field;   // the query's write-buffer size field
    u16 buffer_bytes;   // write-buffer size; 0 = program word by word
    u16 blocks;         // number of erase blocks
};
extern k_flash_info g_flash;

// Polls of the status before a wait gives up, and rounds of clearing the
// status before the flash counts as not answering.
constexpr u32 K_FLASH_WAIT_POLLS = 30000;
constexpr u32 K_FLASH_CLEAR_ROUNDS = 100;
constexpr u32 K_FLASH_ERASE_ATTEMPTS = 5;
// Counter reads per unit of k_flash_delay at most.
constexpr u32 K_FLASH_DELAY_READS = 1000;

// Detects the flash once; 1 when found (later calls return 1 at once).
u32 k_flash_query();
// Forgets what the query found, as a fresh load of the kernel would. For
// tests.
void k_flash_forget();

// Busy-waits until the OS timer has counted 4 x n ticks (at most
// K_FLASH_DELAY_READS x n reads of the counter).
void k_flash_delay(u32 n);
// The status register read at a flash address.
u16 k_flash_read_status(u32 address);
// The block's lock configuration word (bit 0: locked).
u16 k_flash_lock_state(u32 block);
// Locks or unlocks a block; 0 at once when it already is as asked.
error_code k_flash_set_lock(u32 block, bool lock);
// Clears the error bits of the status; K_ERR_FLASH_TIMEOUT when they do
// not go within K_FLASH_CLEAR_ROUNDS rounds.
error_code k_flash_clear_status(u32 address);
// Waits for ready: 0, K_ERR_FLASH_TIMEOUT, K_ERR_FLASH_LOCKED,
// K_ERR_FLASH_ERASE or ERR_FLASH_STATUS.
error_code k_flash_wait(u32 address);
// Copies length bytes from a flash offset.
void k_flash_read(u32 offset, u32 length, u8* out);
// Programs length bytes at an even offset from 2-aligned data, skipping the
// leading words the flash already holds.
error_code k_flash_write(u32 offset, u32 length, const u8* data);
error_code k_flash_program_word(u32 offset, u16 word);
error_code k_flash_program_buffer(u32 offset, u32 length, const u8* data);
// Erases a block unless it is blank already.
error_code k_flash_erase_block(u32 block);
// 1 when the flash holds the length bytes of data at offset.
u32 k_flash_verify(u32 offset, u32 length, const u8* data);

// The OS calls.
u32 os_flash_control(u16 sub_function, u16 block, u8* out);
u32 os_erase_flash(u32 start, u32 end);
u32 os_write_flash(u32 offset, u32 length, const u8* data);
u32 os_read_flash(u32, u32, u32, u32 offset, u32 length, u8* out);
