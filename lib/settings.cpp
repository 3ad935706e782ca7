// The settings exports: the current settings through the settings bridge,
// the stored LAN and WLAN copies in EEPROM areas 40 and 41 of the CPU
// module, and the system time. The exports whose connection is not read
// neither check a handle nor store a pending error.
#include <cstring>

#include "kobwce.h"
#include "library.h"
#include "settings_bridge.h"

namespace {

// The LAN area is made with the size of the record being written and made again when it proves too
// short, while the WLAN area has one fixed size. The reads and writes below must agree on these
// numbers.
constexpr u16 EEP_AREA_LAN = 40;
constexpr u16 EEP_AREA_WLAN = 41;
// Returned by kob_write_lan_settings when the leading MAC bytes differ from those in force, before
// either copy is written.
constexpr error_code ERR_MAC_PREFIX = param_error(22);

// The EEPROM position of a connection's CPU module.
struct module_position {
    u16 board, slot, layer;
};
// Reads through the connection and its board without a check, so the callers run lib_check_handle
// first.
module_position position_of(const connection_record* c) {
    return {c->board->number, lib_bus_address_slot(c->bus_address),
            lib_bus_address_layer(c->bus_address)};
}

// Used after EEPROM steps whose failure the export handles itself. Without it, an error pending
// from such a step could outlive a call that returned ERR_OK.
void clear_pending() { lib_set_pending_error(ERR_OK); }

}  // namespace

// ---- Current settings ----

CE_EXPORT u32 kob_read_current_lan(connection_record*, void* record, u16 size) {
    if (size < LAN_SETTINGS_V1_SIZE || !record) return ERR_LIB_DRIVER_PARAM;
    return lib_settings_get_lan(record, size);
}

// Byte 1 of a record shorter than 44 bytes is written by the bridge, so such a record must lie in
// writable memory despite the const.
CE_EXPORT u32 kob_write_current_lan(connection_record*, const void* record, u16 size) {
    if (size < LAN_SETTINGS_V1_SIZE || !record) return ERR_LIB_DRIVER_PARAM;
    // The bridge marks a short record as version 1 in the caller's record.
    return lib_settings_set_lan(const_cast<void*>(record), size);
}

// No size is passed here or in the write, so the caller's buffer must hold a whole wlan_settings.
CE_EXPORT u32 kob_read_current_wlan(connection_record*, void* record) {
    if (!record) return ERR_LIB_DRIVER_PARAM;
    return lib_settings_get_wlan(static_cast<wlan_settings*>(record));
}

CE_EXPORT u32 kob_write_current_wlan(connection_record*, const void* record) {
    if (!record) return ERR_LIB_DRIVER_PARAM;
    return lib_settings_set_wlan(static_cast<const wlan_settings*>(record));
}

CE_EXPORT u32 kob_get_hostname(connection_record*, char* text, u16 size) {
    // Size 0 is refused because the narrowing copy would then write nothing, not even the
    // terminator. With size 5 the name TERMINAL comes back as TERM.
    if (!text || size == 0) return ERR_LIB_DRIVER_PARAM;
    return lib_settings_get_hostname(text, size);
}

CE_EXPORT u32 kob_set_hostname(connection_record*, const char* name) {
    if (!name) return ERR_LIB_DRIVER_PARAM;
    return lib_settings_set_hostname(name);
}

CE_EXPORT u32 kob_get_timezone(connection_record*, void* record) {
    if (!record) return ERR_LIB_DRIVER_PARAM;
    return lib_settings_get_timezone(static_cast<settings_time_zone*>(record));
}

CE_EXPORT u32 kob_set_timezone(connection_record*, const void* record) {
    if (!record) return ERR_LIB_DRIVER_PARAM;
    return lib_settings_set_timezone(static_cast<const settings_time_zone*>(record));
}

CE_EXPORT u32 kob_get_ntpserver(connection_record*, char* text, u16 size) {
    if (!text || size == 0) return ERR_LIB_DRIVER_PARAM;
    return lib_settings_get_ntpserver(text, size);
}

CE_EXPORT u32 kob_set_ntpserver(connection_record*, const char* name) {
    if (!name) return ERR_LIB_DRIVER_PARAM;
    return lib_settings_set_ntpserver(name);
}

// The caller supplies both the name buffer and its capacity inside the record, and both must be
// set before the call. On failure the record stays as it was.
CE_EXPORT u32 kob_get_ntp(connection_record*, ntp_settings* record) {
    if (!record || !record->name || record->capacity == 0) return ERR_LIB_DRIVER_PARAM;
    wchar16 text[SETTINGS_NTP_TEXT_CAPACITY + 1] = {};
    settings_ntp s{};
    s.text = text;
    // The count is the smaller of the caller's capacity and the local buffer's. The extra element
    // of text lies outside the count, and setting it to 0 below ends the text even if the library
    // filled the buffer without a terminator.
    s.count = record->capacity < SETTINGS_NTP_TEXT_CAPACITY ? record->capacity
                                                            : SETTINGS_NTP_TEXT_CAPACITY;
    if (error_code e = lib_settings_get_ntp(&s)) return e;
    std::memcpy(record->word, s.word, sizeof record->word);
    text[SETTINGS_NTP_TEXT_CAPACITY] = 0;
    lib_settings_narrow(text, record->name, record->capacity);
    return ERR_OK;
}

CE_EXPORT u32 kob_set_ntp(connection_record*, const ntp_settings* record) {
    // An empty name is refused along with a null one.
    if (!record || !record->name || !record->name[0]) return ERR_LIB_DRIVER_PARAM;
    wchar16 text[SETTINGS_NTP_TEXT_CAPACITY];
    if (!lib_settings_widen(record->name, text, SETTINGS_NTP_TEXT_MAX))
        return LIB_SETTINGS_TEXT_TOO_LONG;
    settings_ntp s{};
    // Words 3 to 5 are the ones taken from the caller. The others go to the library as 0, whatever
    // the record holds.
    s.word[3] = record->word[3];
    s.word[4] = record->word[4];
    s.word[5] = record->word[5];
    s.text = text;
    // The count includes the terminator: a name of 4 characters gives 5.
    s.count = static_cast<u32>(peku::wlen(text)) + 1;
    return lib_settings_set_ntp(&s);
}

CE_EXPORT u32 kob_get_macset_supported() { return ERR_NOT_IMPLEMENTED; }

// ---- Time ----

CE_EXPORT u32 kob_get_time(connection_record*, FILETIME* time) {
    if (!time) return ERR_LIB_DRIVER_PARAM;
    return lib_settings_get_time(time);
}

CE_EXPORT u32 kob_set_time(connection_record*, const FILETIME* time) {
    if (!time) return ERR_LIB_DRIVER_PARAM;
    return lib_settings_set_time(time);
}

// Unlike kob_get_time, this goes through a calendar conversion in the bridge, so it can also end
// with ERR_INVALID_VALUE.
CE_EXPORT u32 kob_get_date_and_time(connection_record*, packed_time* time) {
    if (!time) return ERR_LIB_DRIVER_PARAM;
    return lib_get_packed_time(time);
}

CE_EXPORT u32 kob_set_date_and_time(connection_record*, const packed_time* time) {
    if (!time) return ERR_LIB_DRIVER_PARAM;
    return lib_set_packed_time(time);
}

// Either output may be null and is then skipped. A failure in the version part does not stop the
// image part, and the first error met is the one returned. Both buffers need room for 16 bytes.
CE_EXPORT u32 kob_get_os_version_ex(connection_record* c, u8* version, u8* image) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    error_code first = ERR_OK;
    if (version) {
        std::memset(version, 0, 16);
        first = static_cast<error_code>(kob_get_os_version(c, version));
    }
    if (image) {
        image[0] = IMAGE_VERSION_KIND;
        image[1] = 0;
        u32 out1 = 0, value = 0, out2 = 0;
        error_code e = lib_settings_image_version(&out1, &value, &out2);
        // Bytes 4 to 15 are filled on success and otherwise keep what the caller had there; the
        // kind in byte 0 is set either way.
        if (e == ERR_OK) {
            std::memcpy(image + 4, &out1, 4);
            std::memcpy(image + 8, &value, 4);
            std::memcpy(image + 12, &out2, 4);
        }
        if (first == ERR_OK) first = e;
    }
    return first;
}

// ---- Stored copies ----

CE_EXPORT u32 kob_read_eep_lan(connection_record* c, void* record, u16 size) {
    // The parameters are tested before the handle here, while kob_write_eep_lan tests the handle
    // first. With both wrong, the two return different errors.
    if (size < LAN_SETTINGS_V1_SIZE || !record) return ERR_LIB_DRIVER_PARAM;
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    module_position m = position_of(c);
    u16 area = 0;
    if (u32 e = kob_get_eeprom_area_size(m.board, m.slot, m.layer, EEP_AREA_LAN, &area)) return e;
    u16 length = size;
    // A stored area can be shorter than the caller's record. For size 44 and an area of 36 bytes,
    // the record is cleared, 36 bytes are read and the last 8 stay 0. Asking for the full 44 would
    // read past the area.
    if (size > area) {
        std::memset(record, 0, size);
        length = area;
    }
    return kob_read_eeprom_area(m.board, m.slot, m.layer, EEP_AREA_LAN, 0, length,
                                static_cast<u8*>(record));
}

CE_EXPORT u32 kob_write_eep_lan(connection_record* c, const void* record, u16 size) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (size < LAN_SETTINGS_V1_SIZE || !record) return ERR_LIB_DRIVER_PARAM;
    module_position m = position_of(c);
    u32 r = kob_open_eeprom(m.board, m.slot, m.layer, 0);
    if (r == ERR_OK) {
        // An area too short for the record is made again with the new size,
        // once: a write that still does not fit after that ends with
        // 0x9DE0.
        for (int attempt = 0;; ++attempt) {
            // Creating comes first on each pass, so a module without the area gets one. An
            // existing area counts as success here, and its length is tested by the write that
            // follows.
            r = kob_create_eeprom_area(m.board, m.slot, m.layer, EEP_AREA_LAN, size, 0);
            if (r == ERR_AREA_EXISTS) {
                clear_pending();
                r = ERR_OK;
            }
            if (r != ERR_OK) break;
            r = kob_write_eeprom_area(m.board, m.slot, m.layer, EEP_AREA_LAN, 0, size,
                                      static_cast<const u8*>(record));
            // On the first pass a short area is deleted and the loop creates it with the new size.
            // On the second pass the loop ends whatever the write gave, so it cannot run forever.
            if (r != ERR_AREA_TOO_SHORT || attempt == 1) break;
            kob_delete_eeprom_area(m.board, m.slot, m.layer, EEP_AREA_LAN);
            clear_pending();
        }
        clear_pending();
        // The close runs on every path after a successful open, and its own result is not used: r
        // still holds the outcome of the create or write.
        kob_close_eeprom(m.board, m.slot, m.layer, 0);
    }
    clear_pending();
    return r;
}

CE_EXPORT u32 kob_read_eep_wlan(connection_record* c, void* record) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (!record) return ERR_LIB_DRIVER_PARAM;
    module_position m = position_of(c);
    // The record has one size, so no area size is asked for first, unlike the LAN read.
    return kob_read_eeprom_area(m.board, m.slot, m.layer, EEP_AREA_WLAN, 0, WLAN_SETTINGS_SIZE,
                                static_cast<u8*>(record));
}

CE_EXPORT u32 kob_write_eep_wlan(connection_record* c, const void* record) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (!record) return ERR_LIB_DRIVER_PARAM;
    module_position m = position_of(c);
    u32 r = kob_open_eeprom(m.board, m.slot, m.layer, 0);
    if (r != ERR_OK) {
        clear_pending();
        return r;
    }
    // The stored copy never holds the keys: the key flag stays, the keys
    // are read from the settings library when they are needed.
    wlan_settings copy;
    // The keys are cleared in a local copy, so the caller's record keeps them and can still be
    // passed to kob_write_current_wlan.
    std::memcpy(&copy, record, sizeof copy);
    std::memset(copy.key, 0, sizeof copy.key);
    r = kob_create_eeprom_area(m.board, m.slot, m.layer, EEP_AREA_WLAN, WLAN_SETTINGS_SIZE, 0);
    // An existing area is written in place. With a fixed record size there is no step that deletes
    // and recreates it.
    if (r == ERR_AREA_EXISTS) {
        clear_pending();
        r = ERR_OK;
    }
    if (r == ERR_OK)
        r = kob_write_eeprom_area(m.board, m.slot, m.layer, EEP_AREA_WLAN, 0, WLAN_SETTINGS_SIZE,
                                  reinterpret_cast<const u8*>(&copy));
    clear_pending();
    kob_close_eeprom(m.board, m.slot, m.layer, 0);
    clear_pending();
    return r;
}

// ---- Current or stored ----

CE_EXPORT u32 kob_read_lan_settings(connection_record* c, void* record, u16* source) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (c->cpu_module_type != CPU_MODULE_TYPE) return ERR_NOT_IMPLEMENTED;
    // Bit 2 asks for the current settings and bit 1 for the stored copy; a null pointer or 0 means
    // both, with the current ones tried first. On return *source names the one that was used. With
    // 3 on entry and a failing settings library, the stored copy is read and *source becomes 1.
    u16 wanted = source ? *source : 3;
    if (wanted == 0) wanted = 3;
    // Cleared before the first attempt, so a failed read leaves 0 and not the caller's request.
    if (source) *source = 0;
    u32 error = ERR_OK;
    if (wanted & 2) {
        error = kob_read_current_lan(c, record, LAN_SETTINGS_V1_SIZE);
        if (error == ERR_OK) {
            if (source) *source = 2;
            return ERR_OK;
        }
        clear_pending();
    }
    if (wanted & 1) {
        u32 r = kob_read_eep_lan(c, record, LAN_SETTINGS_V1_SIZE);
        if (r == ERR_OK && source) *source = 1;
        // When both were asked for, the stored read's result replaces the error of the current
        // one.
        return r;
    }
    return error;
}

CE_EXPORT u32 kob_write_lan_settings(connection_record* c, void* record, u32 also_current) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (c->cpu_module_type != CPU_MODULE_TYPE) return ERR_NOT_IMPLEMENTED;
    if (!record) return ERR_LIB_DRIVER_PARAM;
    u8 present[LAN_SETTINGS_V1_SIZE];
    // A null source means current settings first, then the stored copy. If neither can be read
    // there is no MAC to compare with, and nothing is written.
    if (u32 e = kob_read_lan_settings(c, present, nullptr)) return e;
    const u8* bytes = static_cast<const u8*>(record);
    constexpr u32 mac = offsetof(lan_settings, mac);
    if (std::memcmp(bytes + mac, present + mac, LAN_MAC_FIXED_BYTES) != 0) return ERR_MAC_PREFIX;
    // The current settings go first, so their failure leaves the stored copy untouched. The bridge
    // sets byte 1 of this short record to 1, and the stored copy written afterwards carries that
    // version.
    if (also_current) {
        if (u32 e = kob_write_current_lan(c, record, LAN_SETTINGS_V1_SIZE)) return e;
    }
    return kob_write_eep_lan(c, record, LAN_SETTINGS_V1_SIZE);
}
