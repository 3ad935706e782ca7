// The onboard flash's layout and the boot record at FLASH_HEADER_OFFSET that
// tells the mini OS which image slot to start.
#pragma once

#include "peku/record.h"
#include "peku/types.h"

constexpr u32 FLASH_BLOCK_SIZE = 0x20000;  // 128 KB, the erase unit
constexpr u32 FLASH_HEADER_OFFSET = 0x20000;
constexpr u32 IMAGE_SLOT_A = 0x80000;
constexpr u32 IMAGE_SLOT_B = 0x580000;
constexpr u32 FLASH_REGISTRY_AREA = 0xC00000;
constexpr u32 FLASH_HEADER_FORMAT = 4;
constexpr u32 FLASH_FLAG_AUTOBOOT_OFF = 4;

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

// Brings a boot record of an older format state (0 to 3) to the current
// one before a writer rewrites it: a state below 3 first gets the slot
// fields (slot A = the current image's version and size, slot B cleared);
// every state up to 3 then gets automatic start off and the current state.
// A record of state 4 or above is left alone.
inline void flash_header_upgrade(flash_header* h) {
    if (h->format > 3) return;
    if (h->format < 3) {
        h->slot_a_version = h->image_version;
        h->slot_a_size = h->image_size;
        h->slot_b_version = 0;
        h->slot_b_size = 0;
    }
    h->flags |= FLASH_FLAG_AUTOBOOT_OFF;
    h->format = FLASH_HEADER_FORMAT;
}
