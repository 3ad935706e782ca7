// The module EEPROM's main header (its first 128 bytes) and the header of
// each area behind it. Every module and the CPU module carry one.
#pragma once

#include "peku/record.h"
#include "peku/types.h"

struct PEKU_RECORD eeprom_main_header {
    u16 format;     // bits 12-15: 2 for a valid header; bits 0-1 size shift; bit 2 a flag;
                    // bits 6-7 and 8-9 further codes
    u16 size_unit;  // device size = (size_unit << size shift) x 1024 bytes
    u16 word4;
    u8 unused6[4];
    u16 ident_word;        // word 4 of the module identification
    u16 module_type;       // module id; 0 and 0xFFFF: no identification
    u16 variant;           // 0xFFFF: no identification
    u16 revision;          // revision level; + 0x40 gives the revision letter
    u16 area_pointer[53];  // area id n (9 to 61) at byte 2n; 0 or 0xFFFF: no area
    u32 crc;               // CRC-32 of bytes 0 to 123; 0: no CRC
};
PEKU_CHECK_SIZE(eeprom_main_header, 128);
PEKU_CHECK_OFFSET(eeprom_main_header, ident_word, 10);
PEKU_CHECK_OFFSET(eeprom_main_header, module_type, 12);
PEKU_CHECK_OFFSET(eeprom_main_header, revision, 16);
PEKU_CHECK_OFFSET(eeprom_main_header, area_pointer, 18);
PEKU_CHECK_OFFSET(eeprom_main_header, crc, 124);

struct PEKU_RECORD eeprom_area_header {
    u8 marker;   // EEPROM_AREA_MARKER
    u8 version;  // written as 1; 0 and 1 accepted
    u16 length;  // data length in bytes, even
    u32 crc;     // CRC-32 of header bytes 0-3, 8-15 and the data; 0: not computed
    u8 zero8[4];
    u16 flags;
    u16 zero14;
};
PEKU_CHECK_SIZE(eeprom_area_header, 16);
PEKU_CHECK_OFFSET(eeprom_area_header, crc, 4);
PEKU_CHECK_OFFSET(eeprom_area_header, flags, 12);

constexpr u16 EEPROM_FORMAT_VALID = 2;  // value of format bits 12-15
constexpr u32 EEPROM_HEADER_SIZE = 128;
constexpr u32 EEPROM_HEADER_CRC_LENGTH = 124;
constexpr u8 EEPROM_AREA_MARKER = 0xEE;
constexpr u32 EEPROM_PAGE_SIZE = 32;
// Area pointer words: area id n is the word at byte 2n of the main header.
constexpr u32 EEPROM_FIRST_AREA_ID = 9, EEPROM_LAST_AREA_ID = 61;
// The ids module drivers create their keyed areas in.
constexpr u32 EEPROM_FIRST_KEYED_AREA = 40, EEPROM_LAST_KEYED_AREA = 48;

// The first 8 data bytes of every area a module driver creates: they carry
// the area's key, and the area's data length counts them.
struct PEKU_RECORD eeprom_area_key_record {
    u8 marker;   // EEPROM_KEY_MARKER
    u8 version;  // 1
    u16 key;
    u8 zero4[4];  // drivers use bit 0 of byte 4 as their area-initialised mark
};
PEKU_CHECK_SIZE(eeprom_area_key_record, 8);
PEKU_CHECK_OFFSET(eeprom_area_key_record, key, 2);

constexpr u8 EEPROM_KEY_MARKER = 0xEF;

// A module's correction of one analog channel, in its correction area
// (14-byte header, then record i at byte 14 + 12 x i).
struct PEKU_RECORD correction_record {
    i32 value1;  // reference value of point 1, in the channel's unit
    i16 raw1;    // raw mean at point 1
    i32 value2;
    i16 raw2;
};
PEKU_CHECK_SIZE(correction_record, 12);
PEKU_CHECK_OFFSET(correction_record, raw1, 4);
PEKU_CHECK_OFFSET(correction_record, value2, 6);
PEKU_CHECK_OFFSET(correction_record, raw2, 10);
constexpr u32 CORRECTION_AREA_HEADER = 14;
