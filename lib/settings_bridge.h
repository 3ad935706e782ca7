// The settings bridge: loads the board image's settings library
// TARNEKset.dll on demand, resolves its fifteen functions by name and
// converts between the library's records and the settings library's
// (peku/settings.h). The application library and the host driver each
// link one copy, so every process has its own bridge state: the library
// handle, the fifteen entry points and the last failure word.
//
// Result rule of every function that calls the settings library: 0 gives 0;
// 2001 from the two WLAN functions gives ERR_PROGRAM_MISSING (no wireless
// LAN) and is not saved; any other result n is saved as the last failure
// word and gives ERR_SETTINGS (0x2008). A function the library lacks, or no
// library at all, gives ERR_NOT_IMPLEMENTED. None stores a pending error.
#pragma once

#include <windows.h>

#include "peku/error_code.h"
#include "peku/settings.h"
#include "peku/types.h"

// The settings library's functions in the order they are resolved.
enum settings_function : u32 {
    SETF_GET_LAN,
    SETF_SET_LAN,
    SETF_GET_WLAN,
    SETF_SET_WLAN,
    SETF_GET_HOSTNAME,
    SETF_SET_HOSTNAME,
    SETF_GET_TIMEZONE,
    SETF_SET_TIMEZONE,
    SETF_GET_TIME,
    SETF_SET_TIME,
    SETF_GET_NTPSERVER,
    SETF_SET_NTPSERVER,
    SETF_GET_NTP,
    SETF_SET_NTP,
    SETF_GET_IMAGE_VERSION,
    SETF_COUNT
};

// Loads the library when none is loaded and resolves every entry point
// still unresolved. With wanted (the entry of one function): 1 when that
// one is resolved, else 0; without (SETF_COUNT): 1 only when all fifteen
// are. A library that cannot be loaded gives 0 and is tried again next time.
int lib_load_settings_dll(settings_function wanted);
// Resolves one entry point when it is still unresolved; 1 when it is.
int lib_get_settings_proc(settings_function which);
// Forgets every entry point and frees the library (the process's detach).
void lib_unload_settings_dll();
// The last failure word, which is then 0 (kob_get_windows_error).
u32 lib_take_settings_error();

// System time as an 8-byte file time.
error_code lib_settings_get_time(FILETIME* time);
error_code lib_settings_set_time(const FILETIME* time);
// The same as a packed_time; a record that is no valid date gives
// ERR_INVALID_VALUE and sets nothing.
error_code lib_get_packed_time(packed_time* time);
error_code lib_set_packed_time(const packed_time* time);

// A lan_settings record of size bytes (at least 36; version 2 from 44).
// The set makes byte 1 of a record shorter than 44 bytes 1.
error_code lib_settings_get_lan(void* record, u32 size);
error_code lib_settings_set_lan(void* record, u32 size);
// A 400-byte wlan_settings record. The get hands out the key flag but never
// the keys; a set with the flag and four zero keys keeps the keys in force.
error_code lib_settings_get_wlan(wlan_settings* record);
error_code lib_settings_set_wlan(const wlan_settings* record);

// The refusal of a text longer than its function takes: class ERRC_PARAM,
// parameter 2.
constexpr error_code LIB_SETTINGS_TEXT_TOO_LONG = param_error(2);

// The host name as 8-bit text: at most size - 1 characters, terminated.
// A name over 65 characters is refused with LIB_SETTINGS_TEXT_TOO_LONG.
error_code lib_settings_get_hostname(char* text, u32 size);
error_code lib_settings_set_hostname(const char* name);
// The 144-byte time zone record, passed through.
error_code lib_settings_get_timezone(settings_time_zone* record);
error_code lib_settings_set_timezone(const settings_time_zone* record);
// The NTP server name as 8-bit text (over 127 characters refused).
error_code lib_settings_get_ntpserver(char* text, u32 size);
error_code lib_settings_set_ntpserver(const char* name);
// The settings library's NTP record, passed through.
error_code lib_settings_get_ntp(settings_ntp* record);
error_code lib_settings_set_ntp(settings_ntp* record);
// *value := GetCeImageVersion(out1, out2); result 0 once it is resolved.
error_code lib_settings_image_version(u32* out1, u32* value, u32* out2);

// Bounded 8-bit <-> 16-bit text copies of the bridges: the 8-bit side is
// read as Latin-1 ("%hs"), a 16-bit character above 0xFF becomes '?'
// ("%ls"). widen reads at most max + 1 bytes of text and refuses (false,
// nothing written) a text longer than max characters; out holds max + 1.
bool lib_settings_widen(const char* text, wchar16* out, u32 max);
// At most capacity - 1 characters of a terminated 16-bit text, terminated;
// capacity 0 writes nothing.
void lib_settings_narrow(const wchar16* text, char* out, u32 capacity);
