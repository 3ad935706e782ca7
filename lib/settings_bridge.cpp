// The settings bridge (see settings_bridge.h). Its state only ever moves
// from empty to the loaded library and resolved entry points, the same for
// every thread, so it takes no lock: the handle and each entry point are
// published with one compare-exchange, and a thread that loses the race
// to load gives its own reference back.
#include "settings_bridge.h"

#include <atomic>
#include <cstring>
#include <type_traits>

namespace {

using get_lan_fn = u32 (*)(settings_lan*);
using get_wlan_fn = u32 (*)(settings_wlan*);
using text_get_fn = u32 (*)(wchar16*, u32);
using text_set_fn = u32 (*)(const wchar16*);
using time_fn = u32 (*)(FILETIME*);
using image_fn = u32 (*)(u32*, u32*);

// Indexed by settings_function, so both lists must keep the same order: SETF_GET_TIME is 8 and
// k_names[8] is GetTime. A name out of place would resolve to a function that is then called
// through the wrong signature.
const wchar16* const k_names[SETF_COUNT] = {
    u"GetLanSettings", u"SetLanSettings", u"GetWLANSettings",   u"SetWLANSettings",
    u"GetHostName",    u"SetHostName",    u"GetTimeZone",       u"SetTimeZone",
    u"GetTime",        u"SetTime",        u"GetNTPServer",      u"SetNTPServer",
    u"GetNTP",         u"SetNTP",         u"GetCeImageVersion",
};

// The entry points are addresses inside the loaded library and hold good as long as its handle
// does. The failure word is separate: loading and unloading leave it alone.
struct bridge_state {
    std::atomic<HMODULE> library{nullptr};
    std::atomic<FARPROC> entry[SETF_COUNT]{};
    std::atomic<u32> os_error_word{0};
};
bridge_state g_bridge;

// The entry point of one function, resolving it first; null when the
// library or the function is missing.
template <typename F>
F entry_of(settings_function which) {
    // Once the entry is resolved this costs a few atomic loads. The cast below checks nothing, so
    // F must match the real signature of the function named by which.
    if (!lib_load_settings_dll(which)) return nullptr;
    return reinterpret_cast<F>(g_bridge.entry[which].load());
}

// The wlan flag limits the 2001 case to the two WLAN functions; from another function 2001 is
// saved like any failure. A success does not clear the word: after a result of 5 and then a 0, it
// still reads 5 until it is taken.
error_code result_rule(u32 r, bool wlan) {
    if (r == 0) return ERR_OK;
    if (wlan && r == SETTINGS_NO_WLAN) return ERR_PROGRAM_MISSING;
    g_bridge.os_error_word = r;
    return ERR_SETTINGS;
}

// Hands one record to the function that takes it, under the result rule. A
// const record goes as a copy, since the library's functions take theirs
// writable.
template <typename T>
error_code pass_record(settings_function which, T* record) {
    using record_fn = u32 (*)(std::remove_const_t<T>*);
    auto f = entry_of<record_fn>(which);
    if (!f) return ERR_NOT_IMPLEMENTED;
    if constexpr (std::is_const_v<T>) {
        // The library may change this copy, and the changes are dropped. A record that is not
        // const goes directly, so what the library writes reaches the caller.
        std::remove_const_t<T> copy = *record;
        return result_rule(f(&copy), false);
    } else {
        return result_rule(f(record), false);
    }
}

// A name read through a buffer of Chars 16-bit characters.
template <u32 Chars>
error_code get_text(settings_function which, char* text, u32 size) {
    auto f = entry_of<text_get_fn>(which);
    if (!f) return ERR_NOT_IMPLEMENTED;
    // The library is told Chars, one less than the array holds. The spare last element is set to 0
    // after the call, so the narrowing stops inside the array even when the name fills all Chars
    // places.
    wchar16 name[Chars + 1] = {};
    if (error_code e = result_rule(f(name, Chars), false)) return e;
    name[Chars] = 0;
    lib_settings_narrow(name, text, size);
    return ERR_OK;
}

// A name of at most Max characters set.
template <u32 Max>
error_code set_text(settings_function which, const char* name) {
    auto f = entry_of<text_set_fn>(which);
    if (!f) return ERR_NOT_IMPLEMENTED;
    // Room for Max characters and the terminator. A longer name is refused before the library is
    // called, so the setting stays as it was and no failure word is saved.
    wchar16 wide[Max + 1];
    if (!lib_settings_widen(name, wide, Max)) return LIB_SETTINGS_TEXT_TOO_LONG;
    return result_rule(f(wide), false);
}

// Cuts the library's 32-bit words to the 16-bit fields of the records: 0x12345 becomes 0x2345.
u16 low16(u32 v) { return static_cast<u16>(v & 0xFFFF); }

}  // namespace

// Works on a library that is already loaded and returns 0 without one; loading is left to
// lib_load_settings_dll. The argument is used as an index and must be below SETF_COUNT.
int lib_get_settings_proc(settings_function which) {
    if (g_bridge.entry[which].load()) return 1;
    HMODULE library = g_bridge.library.load();
    if (!library) return 0;
    FARPROC p = GetProcAddressW(library, k_names[which]);
    if (!p) return 0;
    FARPROC expected = nullptr;
    // The outcome of the exchange can be ignored: a thread that got here first stored the address
    // of the same function in the same library.
    g_bridge.entry[which].compare_exchange_strong(expected, p);
    return 1;
}

int lib_load_settings_dll(settings_function wanted) {
    HMODULE library = g_bridge.library.load();
    // The short way out for calls after the first. SETF_COUNT has no entry of its own and must be
    // ruled out before the array is indexed.
    if (library && wanted != SETF_COUNT && g_bridge.entry[wanted].load()) return 1;
    if (!library) {
        HMODULE loaded = LoadLibraryW(u"TARNEKset.dll");
        if (!loaded) return 0;
        // After a failed exchange, expected holds the handle the other thread published.
        // LoadLibraryW counted this thread's load too, so that reference is given back; otherwise
        // the single FreeLibrary at unload would leave the library loaded.
        HMODULE expected = nullptr;
        if (g_bridge.library.compare_exchange_strong(expected, loaded))
            library = loaded;
        else {
            FreeLibrary(loaded);
            library = expected;
        }
    }
    int all = 1;
    // The loop goes on past a missing function, so one gap does not block the others. Missing ones
    // stay null and are looked up again on a later call that gets this far.
    for (u32 i = 0; i < SETF_COUNT; ++i)
        if (!lib_get_settings_proc(static_cast<settings_function>(i))) all = 0;
    if (wanted != SETF_COUNT) return g_bridge.entry[wanted].load() ? 1 : 0;
    return all;
}

void lib_unload_settings_dll() {
    // The entries are cleared before the library goes, since they point into it. The exchange
    // takes the handle out, so a second call finds null and frees nothing.
    for (auto& e : g_bridge.entry) e = nullptr;
    if (HMODULE library = g_bridge.library.exchange(nullptr)) FreeLibrary(library);
}

// Reading and clearing are one atomic step, so a failure saved by another thread in between is not
// lost.
u32 lib_take_settings_error() { return g_bridge.os_error_word.exchange(0); }

bool lib_settings_widen(const char* text, wchar16* out, u32 max) {
    // Looking one byte past the limit is enough to tell a full text from one too long: with max
    // 65, a count of 66 means refusal.
    u32 n = static_cast<u32>(strnlen(text, max + 1));
    if (n > max) return false;
    // The cast to u8 keeps bytes from 0x80 up in range. Where char is signed, 0xE4 would otherwise
    // widen to 0xFFE4.
    for (u32 i = 0; i < n; ++i) out[i] = static_cast<u8>(text[i]);
    out[n] = 0;
    return true;
}

void lib_settings_narrow(const wchar16* text, char* out, u32 capacity) {
    if (capacity == 0) return;
    u32 i = 0;
    // The bound i + 1 keeps the last place for the terminator: capacity 4 turns ABCDE into ABC,
    // and capacity 1 gives an empty text.
    for (; i + 1 < capacity && text[i]; ++i)
        out[i] = text[i] <= 0xFF ? static_cast<char>(text[i]) : '?';
    out[i] = 0;
}

// ---- Time ----

error_code lib_settings_get_time(FILETIME* time) { return pass_record(SETF_GET_TIME, time); }

error_code lib_settings_set_time(const FILETIME* time) { return pass_record(SETF_SET_TIME, time); }

error_code lib_get_packed_time(packed_time* time) {
    auto f = entry_of<time_fn>(SETF_GET_TIME);
    if (!f) return ERR_NOT_IMPLEMENTED;
    FILETIME ft{};
    if (error_code e = result_rule(f(&ft), false)) return e;
    SYSTEMTIME st{};
    // The caller's record is filled after both the library call and the conversion succeed. The
    // braces below assign by position, so their order must match the fields of packed_time.
    if (!FileTimeToSystemTime(&ft, &st)) return ERR_INVALID_VALUE;
    *time =
        packed_time{st.wSecond, st.wMinute, st.wHour, st.wDay, st.wMonth, st.wYear, st.wDayOfWeek};
    return ERR_OK;
}

error_code lib_set_packed_time(const packed_time* time) {
    auto f = entry_of<time_fn>(SETF_SET_TIME);
    if (!f) return ERR_NOT_IMPLEMENTED;
    // Milliseconds are not part of packed_time and stay 0, so the clock is set to a whole second.
    SYSTEMTIME st{};
    st.wYear = time->year;
    st.wMonth = time->month;
    st.wDayOfWeek = time->day_of_week;
    st.wDay = time->day;
    st.wHour = time->hour;
    st.wMinute = time->minute;
    st.wSecond = time->second;
    FILETIME ft{};
    // A date such as 31 February fails here, before the library is called.
    if (!SystemTimeToFileTime(&st, &ft)) return ERR_INVALID_VALUE;
    return result_rule(f(&ft), false);
}

// ---- LAN ----

error_code lib_settings_get_lan(void* record, u32 size) {
    auto f = entry_of<get_lan_fn>(SETF_GET_LAN);
    if (!f) return ERR_NOT_IMPLEMENTED;
    if (size < LAN_SETTINGS_V1_SIZE) return ERR_LIB_DRIVER_PARAM;
    settings_lan s{};
    if (error_code e = result_rule(f(&s), false)) return e;
    lan_settings r{};
    r.tag = SETTINGS_TAG;
    // The size picks the layout: 36 to 43 bytes give version 1, 44 and more give version 2.
    r.version = size < LAN_SETTINGS_V2_SIZE ? 1 : 2;
    r.mark = LAN_SETTINGS_MARK;
    r.one = 1;
    if (r.version == 2) {
        r.address1 = s.address[0];
        r.address2 = s.address[1];
        r.address3 = s.address[2];
        r.address4 = s.address[3];
        r.automatic = low16(s.automatic);
    } else if (s.automatic == 0) {
        r.address1 = s.address[0];
        r.address2 = s.address[1];
        r.address3 = s.address[2];
    }
    std::memcpy(r.mac, s.mac, sizeof r.mac);
    r.param_a = low16(s.word_a);
    r.param_b = low16(s.word_b);
    auto* out = static_cast<u8*>(record);
    // Bytes beyond the chosen layout are cleared: with size 60, 44 are filled and 16 are 0.
    std::memset(out, 0, size);
    std::memcpy(out, &r, r.version == 2 ? LAN_SETTINGS_V2_SIZE : LAN_SETTINGS_V1_SIZE);
    return ERR_OK;
}

error_code lib_settings_set_lan(void* record, u32 size) {
    auto f = entry_of<get_lan_fn>(SETF_SET_LAN);
    if (!f) return ERR_NOT_IMPLEMENTED;
    if (size < LAN_SETTINGS_V1_SIZE) return ERR_LIB_DRIVER_PARAM;
    auto* bytes = static_cast<u8*>(record);
    // Done before the copy below, so the version test sees 1 whatever the caller had there. The
    // mark stays in the caller's record even if the library then refuses.
    if (size < LAN_SETTINGS_V2_SIZE) bytes[1] = 1;
    lan_settings r{};
    std::memcpy(&r, bytes,
                size < LAN_SETTINGS_V2_SIZE ? LAN_SETTINGS_V1_SIZE : LAN_SETTINGS_V2_SIZE);
    settings_lan s{};
    // With the automatic flag the addresses stay 0 and those in the record are ignored. A long
    // record that carries version 1 takes the other branch, where address1 alone decides.
    if (r.version >= 2) {
        if (r.automatic) {
            s.automatic = 1;
        } else {
            s.address[0] = r.address1;
            s.address[1] = r.address2;
            s.address[2] = r.address3;
            s.address[3] = r.address4;
        }
    } else if (r.address1 == 0) {
        s.automatic = 1;
    } else {
        s.address[0] = r.address1;
        s.address[1] = r.address2;
        s.address[2] = r.address3;
    }
    s.word_a = r.param_a;
    s.word_b = r.param_b;
    std::memcpy(s.mac, r.mac, sizeof s.mac);
    return result_rule(f(&s), false);
}

// ---- WLAN ----

error_code lib_settings_get_wlan(wlan_settings* record) {
    auto f = entry_of<get_wlan_fn>(SETF_GET_WLAN);
    if (!f) return ERR_NOT_IMPLEMENTED;
    settings_wlan s{};
    if (error_code e = result_rule(f(&s), true)) return e;
    // Built locally and copied out at the end, so a failed call leaves the caller's record as it
    // was.
    wlan_settings r{};
    r.tag = SETTINGS_TAG;
    r.version = 2;
    r.one = 1;
    r.mark = 0x80;
    r.param1 = low16(s.word20);
    r.param2 = low16(s.word24);
    r.param3 = low16(s.word28);
    r.param4 = low16(s.word100);
    r.key_flag = low16(s.key_flag);
    r.param5 = low16(s.word108);
    // The library's name may fill its field without a terminator; the extra zero element supplies
    // one.
    wchar16 name[SETTINGS_WLAN_NAME_CHARS + 1] = {};
    std::memcpy(name, s.name, sizeof s.name);
    lib_settings_narrow(name, r.name, sizeof r.name);
    if (s.key_flag) std::memcpy(r.key, s.key, sizeof r.key);
    r.address1 = s.address[0];
    r.address2 = s.address[1];
    r.address3 = s.address[2];
    r.address4 = s.address[3];
    r.automatic = low16(s.automatic);
    *record = r;
    return ERR_OK;
}

error_code lib_settings_set_wlan(const wlan_settings* record) {
    auto f = entry_of<get_wlan_fn>(SETF_SET_WLAN);
    if (!f) return ERR_NOT_IMPLEMENTED;
    wlan_settings r = *record;
    settings_wlan s{};
    // Version 2 carries its own automatic flag. In version 1 a zero address1 stands for it, and
    // otherwise the first two addresses are the ones passed on.
    if (r.version >= 2) {
        s.automatic = r.automatic;
        if (r.automatic == 0) {
            s.address[0] = r.address1;
            s.address[1] = r.address2;
            s.address[2] = r.address3;
            s.address[3] = r.address4;
        }
    } else if (r.address1 == 0) {
        s.automatic = 1;
    } else {
        s.address[0] = r.address1;
        s.address[1] = r.address2;
    }
    s.word20 = r.param1;
    s.word24 = r.param2;
    s.word28 = r.param3;
    wchar16 name[WLAN_NAME_MAX + 1];
    // One byte longer than the field and zeroed, so a name that uses every byte of r.name still
    // ends.
    char text[sizeof r.name + 1] = {};
    std::memcpy(text, r.name, sizeof r.name);
    if (!lib_settings_widen(text, name, WLAN_NAME_MAX)) return LIB_SETTINGS_TEXT_TOO_LONG;
    std::memcpy(s.name, name, sizeof name);
    s.word100 = r.param4;
    s.key_flag = r.key_flag;
    s.word108 = r.param5;
    // Without the flag the keys go to the library as zeros, so stray bytes in the record's key
    // field are not passed on.
    if (r.key_flag) std::memcpy(s.key, r.key, sizeof s.key);
    return result_rule(f(&s), true);
}

// ---- Names ----

error_code lib_settings_get_hostname(char* text, u32 size) {
    return get_text<SETTINGS_HOSTNAME_MAX>(SETF_GET_HOSTNAME, text, size);
}

error_code lib_settings_set_hostname(const char* name) {
    return set_text<SETTINGS_HOSTNAME_MAX>(SETF_SET_HOSTNAME, name);
}

error_code lib_settings_get_ntpserver(char* text, u32 size) {
    return get_text<SETTINGS_NTPSERVER_CAPACITY>(SETF_GET_NTPSERVER, text, size);
}

error_code lib_settings_set_ntpserver(const char* name) {
    // The limit differs from the buffer size used by the get: a name of 128 characters is refused
    // here.
    return set_text<SETTINGS_NTPSERVER_MAX>(SETF_SET_NTPSERVER, name);
}

// ---- Pass-through records ----

error_code lib_settings_get_timezone(settings_time_zone* record) {
    return pass_record(SETF_GET_TIMEZONE, record);
}

error_code lib_settings_set_timezone(const settings_time_zone* record) {
    return pass_record(SETF_SET_TIMEZONE, record);
}

error_code lib_settings_get_ntp(settings_ntp* record) { return pass_record(SETF_GET_NTP, record); }

// The record is not const, so it goes to the library itself and not as a copy. Its text pointer
// and count must be set beforehand, as in the get.
error_code lib_settings_set_ntp(settings_ntp* record) { return pass_record(SETF_SET_NTP, record); }

error_code lib_settings_image_version(u32* out1, u32* value, u32* out2) {
    // The function's return value is the version value and not a status. It therefore bypasses
    // result_rule, and a nonzero value is not saved as a failure word.
    auto f = entry_of<image_fn>(SETF_GET_IMAGE_VERSION);
    if (!f) return ERR_NOT_IMPLEMENTED;
    *value = f(out1, out2);
    return ERR_OK;
}
