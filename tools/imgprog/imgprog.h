// imgprog: writes a Windows CE image file into the image slot of the onboard
// flash that is not running and points the boot record at it; erases the
// registry or the flash file system area, toggles autoboot, resets the board.
#pragma once

#include <windows.h>

#include "peku/flash_header.h"
#include "peku/module_bus.h"
#include "peku/types.h"

// Results of the flash primitives and the version parse.
constexpr u32 IMGPROG_OK = 0;
constexpr u32 IMGPROG_FILE_TOO_SHORT = 0x0507;
constexpr u32 IMGPROG_NO_VERSION = 0xACE0;  // also: programmed data that does not compare
constexpr u32 IMGPROG_NO_VERSION_VALUE = 0xBAADF00Du;
constexpr u32 IMGPROG_ERASE_FAILED = 0x8BE0;
constexpr u32 IMGPROG_PROGRAM_FAILED = 0x8CE0;
constexpr u32 IMGPROG_MAP_FAILED = 0x87E0;
constexpr u32 IMGPROG_NO_REGISTERS = 0x0102;

constexpr u32 IMGPROG_RESET_VALUE = CARRIER_RESET_COMMAND;  // to CARRIER_ID: resets the board
constexpr u32 IMGPROG_MIN_AUTOBOOT_MINIOS = 0x014201;       // 1.B.001
constexpr u32 IMGPROG_BOARD_REGS_PHYSICAL = 0x4000000;
constexpr u32 IMGPROG_BOARD_REGS_SIZE = 0x10000;
constexpr u32 IMGPROG_BOOT_FLASH_SIZE = 0x1000000;  // header and both image slots
constexpr u32 IMGPROG_BLOCK_TRIES = 3;
constexpr u32 IMGPROG_HEADER_TRIES = 10;

// Exit codes beyond the Part's 0 (done) and 1 (usage, option ended by a
// restart): an image write or autoboot change that failed says how far it
// came, so that a script sees the failure.
constexpr int IMGPROG_EXIT_DONE = 0;
constexpr int IMGPROG_EXIT_REFUSED = 1;        // nothing written; also a failed reset
constexpr int IMGPROG_EXIT_SLOT_FAILED = 2;    // the other slot not written; record intact
constexpr int IMGPROG_EXIT_RECORD_FAILED = 3;  // the boot record could not be rewritten
constexpr int IMGPROG_EXIT_ERASE_FAILED = 2;   // an erase option left blocks unerased

// What the version parse found.
struct image_info {
    u32 checksum_kind;
    u32 image_length;  // the file less its trailer
    u32 version;       // image_version
    u32 start;
    u32 launch;
    u32 crc;
};

int imgprog_main(LPCWSTR command_line);

// Image file, version and checksum.
u8* imgprog_load_image_file(LPCWSTR name, u32* size);
u32 imgprog_parse_image_version(const u8* buffer, u32 size, u32* version, image_info* info);
bool imgprog_check_image_crc(const u8* buffer, u32 size, const image_info& info);
u32 imgprog_crc32(u32 crc, const u8* data, u32 length);
void imgprog_upgrade_flash_header(flash_header* header);
int imgprog_write_image(LPCWSTR name);

// Mappings: one flash view at a time, and the board register window.
void* imgprog_map_physical(u32 physical, u32 size);
u32 imgprog_map_boot_flash();
u32 imgprog_map_registry_flash();
u32 imgprog_map_fs_flash();
u32 imgprog_map_board_regs();
void imgprog_release_flash();
u32 imgprog_flash_view();  // the view's address, 0 when none is mapped

// Flash primitives on addresses inside the flash view.
u32 imgprog_erase_blocks(u32 address, u32 length);
u32 imgprog_program_flash(u32 address, u32 length, const u8* data);
void imgprog_read_flash(u32 address, u32 length, u8* out);
bool imgprog_compare_flash(u32 address, u32 length, const u8* data);
bool imgprog_is_block_blank(u32 block_address);
void imgprog_write_board_reg(u32 offset, u32 value);

// Maintenance.
void imgprog_release_registry(bool keep_change_file);
int imgprog_reboot();
int imgprog_erase_registry();
int imgprog_erase_flash_fs();
int imgprog_toggle_autoboot();

// Rewrites the boot record (erase, program, compare) up to ten times, each
// failure with its line; true once it holds.
bool imgprog_rewrite_header(const flash_header& header);
