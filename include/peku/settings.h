// The network, name, time-zone, NTP and time settings records: the
// library's own records (lan_settings, wlan_settings, packed_time), which
// applications, the EEPROM copies and macro clients carry, and the records
// of the board image's settings library TARNEKset.dll (settings_*), which
// the settings bridges of the library and of the host driver convert to.
#pragma once

#include "peku/record.h"
#include "peku/types.h"
#include "peku/wtext.h"

// ---- The library's records ----

constexpr u8 SETTINGS_TAG = 0xEF;
constexpr u16 LAN_SETTINGS_MARK = 0x800C;  // the u16 at offset 2
constexpr u32 LAN_SETTINGS_V1_SIZE = 36;   // the smallest record; version 1 below 44
constexpr u32 LAN_SETTINGS_V2_SIZE = 44;   // version 2 from this size
constexpr u32 LAN_MAC_FIXED_BYTES = 4;     // the MAC prefix no write may change

// A LAN record of either version; bytes from 44 to the caller's size are 0.
struct PEKU_RECORD lan_settings {
    u8 tag;      // SETTINGS_TAG
    u8 version;  // 1 or 2
    u16 mark;    // LAN_SETTINGS_MARK
    u16 one;     // 1
    u8 zero6[6];
    u32 address1;  // station address; version 1: 0 means automatic addressing
    u32 address2;
    u32 address3;
    u8 mac[6];
    u16 param_a;  // low 16 bits of the settings library's word A
    u16 param_b;  // low 16 bits of its word B
    u8 zero34[2];
    // version 2 only
    u32 address4;
    u16 automatic;  // non-zero: the addresses are assigned automatically
    u8 zero42[2];
};
PEKU_CHECK_SIZE(lan_settings, 44);
PEKU_CHECK_OFFSET(lan_settings, mark, 2);
PEKU_CHECK_OFFSET(lan_settings, one, 4);
PEKU_CHECK_OFFSET(lan_settings, address1, 12);
PEKU_CHECK_OFFSET(lan_settings, address3, 20);
PEKU_CHECK_OFFSET(lan_settings, mac, 24);
PEKU_CHECK_OFFSET(lan_settings, param_a, 30);
PEKU_CHECK_OFFSET(lan_settings, param_b, 32);
PEKU_CHECK_OFFSET(lan_settings, address4, 36);
PEKU_CHECK_OFFSET(lan_settings, automatic, 40);

constexpr u32 WLAN_SETTINGS_SIZE = 400;
constexpr u32 WLAN_NAME_MAX = 33;  // characters of the network name
constexpr u32 WLAN_KEY_SIZE = 16;

struct PEKU_RECORD wlan_settings {
    u8 tag;      // SETTINGS_TAG
    u8 version;  // 2
    u8 one;      // 1
    u8 mark;     // 0x80
    u8 zero4[6];
    u16 param1;
    u16 param2;
    u16 param3;
    u16 param4;
    u16 key_flag;  // non-zero: the four keys are valid
    u16 param5;
    u8 zero22[2];
    u32 address1;
    u32 address2;
    char name[WLAN_NAME_MAX + 1];
    u8 key[4][WLAN_KEY_SIZE];  // only when key_flag is set, else 0
    u32 address3;
    u32 address4;
    u16 automatic;
    u8 zero140[260];
};
PEKU_CHECK_SIZE(wlan_settings, WLAN_SETTINGS_SIZE);
PEKU_CHECK_OFFSET(wlan_settings, param1, 10);
PEKU_CHECK_OFFSET(wlan_settings, param4, 16);
PEKU_CHECK_OFFSET(wlan_settings, key_flag, 18);
PEKU_CHECK_OFFSET(wlan_settings, param5, 20);
PEKU_CHECK_OFFSET(wlan_settings, address1, 24);
PEKU_CHECK_OFFSET(wlan_settings, name, 32);
PEKU_CHECK_OFFSET(wlan_settings, key, 66);
PEKU_CHECK_OFFSET(wlan_settings, address3, 130);
PEKU_CHECK_OFFSET(wlan_settings, address4, 134);
PEKU_CHECK_OFFSET(wlan_settings, automatic, 138);

// The date and time of kob_get_date_and_time and kob_set_date_and_time;
// milliseconds are not carried.
struct PEKU_RECORD packed_time {
    u16 second;
    u16 minute;
    u16 hour;
    u16 day;
    u16 month;
    u16 year;
    u16 day_of_week;  // Sunday 0
};
PEKU_CHECK_SIZE(packed_time, 14);
PEKU_CHECK_OFFSET(packed_time, day, 6);
PEKU_CHECK_OFFSET(packed_time, day_of_week, 12);

// Image version record of kob_get_os_version_ex.
constexpr u16 IMAGE_VERSION_KIND = 5;

// ---- The settings library's records ----

// Characters of the texts the settings library takes and gives, without
// their terminator.
constexpr u32 SETTINGS_HOSTNAME_MAX = 65;
constexpr u32 SETTINGS_NTPSERVER_MAX = 127;  // of SetNTPServer; GetNTPServer's capacity is 128
constexpr u32 SETTINGS_NTPSERVER_CAPACITY = 128;
constexpr u32 SETTINGS_NTP_TEXT_MAX = 259;  // of the NTP record's 260-character buffer
constexpr u32 SETTINGS_NTP_TEXT_CAPACITY = 260;

// The result of the two WLAN functions on a board without a wireless adapter.
constexpr u32 SETTINGS_NO_WLAN = 2001;

struct PEKU_RECORD settings_lan {
    u32 automatic;   // non-zero: addresses are assigned automatically (DHCP)
    u32 address[4];  // station address, subnet mask, default gateway, name server
    u32 word_a;      // low 16 bits used
    u32 word_b;
    u8 mac[6];
    u8 zero34[2];
};
PEKU_CHECK_SIZE(settings_lan, 36);
PEKU_CHECK_OFFSET(settings_lan, address, 4);
PEKU_CHECK_OFFSET(settings_lan, word_a, 20);
PEKU_CHECK_OFFSET(settings_lan, word_b, 24);
PEKU_CHECK_OFFSET(settings_lan, mac, 28);

constexpr u32 SETTINGS_WLAN_NAME_CHARS = 34;

struct PEKU_RECORD settings_wlan {
    u32 automatic;
    u32 address[4];
    u32 word20;
    u32 word24;
    u32 word28;
    wchar16 name[SETTINGS_WLAN_NAME_CHARS];
    u32 word100;
    u32 key_flag;  // non-zero: the keys are valid
    u32 word108;
    u8 key[4][WLAN_KEY_SIZE];
};
PEKU_CHECK_SIZE(settings_wlan, 176);
PEKU_CHECK_OFFSET(settings_wlan, address, 4);
PEKU_CHECK_OFFSET(settings_wlan, word20, 20);
PEKU_CHECK_OFFSET(settings_wlan, name, 32);
PEKU_CHECK_OFFSET(settings_wlan, word100, 100);
PEKU_CHECK_OFFSET(settings_wlan, key_flag, 104);
PEKU_CHECK_OFFSET(settings_wlan, word108, 108);
PEKU_CHECK_OFFSET(settings_wlan, key, 112);

// GetNTP: count is the capacity of text in characters; SetNTP: the text's
// length, with or without its terminator.
struct PEKU_RECORD settings_ntp {
    u32 word[6];
    wchar16* text;
    u32 count;
};
PEKU_CHECK_SIZE(settings_ntp, 32);
PEKU_CHECK_OFFSET(settings_ntp, text, 24);
PEKU_CHECK_OFFSET(settings_ntp, count, 28);

// The time zone record (144 bytes). The first word selects an entry of the
// board image's zone table; the settings library fills the rest from it on
// GetTimeZone and reads only the index on SetTimeZone.
constexpr u32 SETTINGS_ZONE_NAME_CHARS = 24;

struct PEKU_RECORD settings_time_zone {
    u32 index;             // into the image's zone table
    i32 bias;              // minutes: UTC = local time + bias
    i32 standard_bias;     // minutes added to bias in standard time
    i32 daylight_bias;     // minutes added to bias in daylight time
    u16 standard_date[8];  // SYSTEMTIME of the change to standard time (month 0: none)
    u16 daylight_date[8];  // SYSTEMTIME of the change to daylight time
    wchar16 standard_name[SETTINGS_ZONE_NAME_CHARS];
    wchar16 daylight_name[SETTINGS_ZONE_NAME_CHARS];
};
PEKU_CHECK_SIZE(settings_time_zone, 144);
PEKU_CHECK_OFFSET(settings_time_zone, bias, 4);
PEKU_CHECK_OFFSET(settings_time_zone, standard_date, 16);
PEKU_CHECK_OFFSET(settings_time_zone, daylight_date, 32);
PEKU_CHECK_OFFSET(settings_time_zone, standard_name, 48);
PEKU_CHECK_OFFSET(settings_time_zone, daylight_name, 96);

// ---- Where the board image's settings library keeps them ----
// (HKEY_LOCAL_MACHINE; every change is written through to the registry file)

constexpr const wchar16* SETTINGS_KEY_IDENT = u"Ident";  // "Name": the host name
constexpr const wchar16* SETTINGS_KEY_LAN = u"Comm\\PEKUETH1\\Parms\\TcpIp";
constexpr const wchar16* SETTINGS_KEY_WLAN = u"Comm\\PEKUWLAN1\\Parms\\TcpIp";
constexpr const wchar16* SETTINGS_KEY_NTP = u"Services\\TIMESVC";
constexpr const wchar16* SETTINGS_KEY_TIME = u"Time";          // "TimeZoneIndex"
constexpr const wchar16* SETTINGS_KEY_PLATFORM = u"Platform";  // "ImageVersion"
