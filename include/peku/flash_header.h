// The onboard flash's layout and the boot record at FLASH_HEADER_OFFSET that
// tells the mini OS which image slot to start.
#pragma once

#include "peku/record.h"
#include "peku/types.h"

constexpr u32 FLASH_BLOCK_SIZE = 0x20000;  // 128 KB, the erase unit
constexpr u32 FLASH_HEADER_OFFSET = 0x20000;
constexpr u32 IMAGE_SLOT_A = 0x80000;
constexpr u32 IMAGE_SLOT_B = 0x580000;
constexpr u32 IMAGE_SLOT_SIZE = 0x500000;  // 5 MB, the largest image file
constexpr u32 FLASH_REGISTRY_AREA = 0xC00000;
constexpr u32 FLASH_REGISTRY_SIZE = 0x200000;
constexpr u32 FLASH_FS_AREA = 0x1000000;  // the flash file system, to the flash's end
constexpr u32 FLASH_FS_SIZE = 0x1000000;
constexpr u32 FLASH_HEADER_FORMAT = 4;
constexpr u32 FLASH_FLAG_AUTOBOOT_OFF = 4;
constexpr u32 FLASH_OS_TYPE_CE = 2;                // the only OS type images are written for
constexpr u32 FLASH_MARKER_WRITTEN = 0xFFFFFFFCu;  // marker word after an image write

struct PEKU_RECORD flash_header {
    u32 format;           // FLASH_HEADER_FORMAT is current
    u32 mini_os_version;  // major << 16 | letter << 8 | build
    u32 word8;
    u32 image_version;  // version of the image that runs
    u32 os_type;        // 2
    u32 words20[3];
    u32 flags;  // FLASH_FLAG_AUTOBOOT_OFF
    u32 words36[7];
    u32 marker;  // 0xFFFFFFFC after an image write
    u32 word68;
    u32 os_start;    // flash offset of the active slot
    u32 image_size;  // size of the image file in the active slot
    u32 image_start;
    u32 image_launch;
    u32 words88[2];
    u32 slot_a_version;
    u32 slot_a_size;
    u32 slot_b_version;
    u32 slot_b_size;
    u32 words112[4];
};
PEKU_CHECK_SIZE(flash_header, 128);
PEKU_CHECK_OFFSET(flash_header, flags, 32);
PEKU_CHECK_OFFSET(flash_header, marker, 64);
PEKU_CHECK_OFFSET(flash_header, os_start, 72);
PEKU_CHECK_OFFSET(flash_header, image_launch, 84);
PEKU_CHECK_OFFSET(flash_header, slot_a_version, 96);
PEKU_CHECK_OFFSET(flash_header, slot_b_size, 108);

// The mini-OS version from which the boot record's automatic-start flag
// exists (1.B.001).
constexpr u32 FLASH_AUTOSTART_MIN_VERSION = 0x14201;

// Brings a record read from flash to the current format, in memory, before
// any use: formats below 3 gain the slot words (slot A is the running image,
// slot B unknown), and every format up to 3 turns autoboot off. Every writer
// of the record upgrades it so.
inline void upgrade_flash_header(flash_header& h) {
    if (h.format > 3) return;
    if (h.format < 3) {
        h.slot_a_version = h.image_version;
        h.slot_a_size = h.image_size;
        h.slot_b_version = 0;
        h.slot_b_size = 0;
    }
    h.flags |= FLASH_FLAG_AUTOBOOT_OFF;
    h.format = FLASH_HEADER_FORMAT;
}

// The version trailers at the very end of an image file. Both start with
// the marker IMAGE_TRAILER_MARKER and its NUL.
constexpr char IMAGE_TRAILER_MARKER[12] = "TARNVERSION";

// The full trailer: the file's last 256 bytes. A checksum kind of 2 or more
// says that crc is the CRC-32 of the image proper (the file less these
// 256 bytes).
constexpr u32 IMAGE_CRC_KIND = 2;
struct PEKU_RECORD image_trailer {
    char marker[12];
    u32 checksum_kind;
    u32 word16;
    u32 version;  // image_version
    u32 start;    // image start address
    u32 launch;   // image launch address
    u32 crc;
    u8 rest[220];
};
PEKU_CHECK_SIZE(image_trailer, 256);
PEKU_CHECK_OFFSET(image_trailer, checksum_kind, 12);
PEKU_CHECK_OFFSET(image_trailer, version, 20);
PEKU_CHECK_OFFSET(image_trailer, launch, 28);
PEKU_CHECK_OFFSET(image_trailer, crc, 32);

// The short trailer: the file's last 32 bytes, the version in its three
// parts and no checksum.
struct PEKU_RECORD short_image_trailer {
    char marker[12];
    u32 major;
    u32 letter;
    u32 build;
    u32 start;
    u32 launch;
};
PEKU_CHECK_SIZE(short_image_trailer, 32);
PEKU_CHECK_OFFSET(short_image_trailer, build, 20);
PEKU_CHECK_OFFSET(short_image_trailer, launch, 28);

// Start and launch address of an image whose version is only in its text.
constexpr u32 IMAGE_DEFAULT_START = 0xA00B8000u;
constexpr u32 IMAGE_DEFAULT_LAUNCH = 0xA00B9000u;
