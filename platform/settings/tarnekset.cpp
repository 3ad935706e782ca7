// TARNEKset.dll, the board image's settings library: the network, name,
// NTP, time-zone and time settings of the CPU module, kept where Windows CE
// keeps them (the registry, written through to its file) and the system
// clock. Every function answers 0 or a Windows error: 87 for a record that
// does not hold valid settings (checked whole before anything is written),
// 2001 from the WLAN functions on a board without a wireless adapter, or
// the registry's own error of a write that failed, after the values written
// before it were put back.
#include <pkfuncs.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "peku/hostdrv.h"
#include "peku/kernel.h"
#include "peku/macro.h"
#include "peku/settings.h"

namespace {

constexpr DWORD NO_WLAN = SETTINGS_NO_WLAN;
constexpr u32 HOSTNAME_LIMIT = 63;  // the name other hosts can resolve
const wchar16 DEFAULT_HOSTNAME[] = u"PEKUCPU";

// ---- Registry values ----

struct key_handle {
    HKEY key = nullptr;
    ~key_handle() {
        if (key) RegCloseKey(key);
    }
};

LONG open_key(const wchar16* path, key_handle* k) {
    DWORD disposition = 0;
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, 0, nullptr, &k->key,
                           &disposition);
}

DWORD read_dword(HKEY key, const wchar16* name, DWORD fallback) {
    DWORD v = 0, type = 0, size = sizeof v;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof v)
        return fallback;
    return v;
}

std::u16string read_text(HKEY key, const wchar16* name, const wchar16* fallback) {
    wchar16 buffer[SETTINGS_NTP_TEXT_CAPACITY + 1] = {};
    DWORD type = 0, size = sizeof buffer - sizeof(wchar16);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ)
        return fallback;
    return std::u16string(buffer, peku::wlen(buffer));
}

bool read_binary(HKEY key, const wchar16* name, void* out, DWORD size) {
    DWORD type = 0, got = size;
    return RegQueryValueExW(key, name, nullptr, &type, static_cast<BYTE*>(out), &got) ==
               ERROR_SUCCESS &&
           type == REG_BINARY && got == size;
}

// The value writes of one call, saved to the registry's hive in one save
// (a registry group): a kill or power cut leaves the old record or the new
// one, never a mix. A write or the save that fails puts back every value of
// the call and answers the registry's error.
class change {
  public:
    change() { group(CE_REGISTRY_GROUP_BEGIN); }
    ~change() {
        if (open_) group(CE_REGISTRY_GROUP_DROP);
    }
    change(const change&) = delete;
    change& operator=(const change&) = delete;
    bool set(HKEY key, const wchar16* name, DWORD type, const void* data, DWORD size) {
        if (!error_)
            error_ = RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
        return !error_;
    }
    bool set_dword(HKEY key, const wchar16* name, DWORD v) {
        return set(key, name, REG_DWORD, &v, sizeof v);
    }
    bool set_text(HKEY key, const wchar16* name, const std::u16string& text) {
        return set(key, name, REG_SZ, text.c_str(), DWORD((text.size() + 1) * sizeof(wchar16)));
    }
    // 0, or the first write's error or the save's once everything is put back.
    DWORD finish() {
        open_ = false;
        const DWORD saved = group(error_ ? CE_REGISTRY_GROUP_DROP : CE_REGISTRY_GROUP_SAVE);
        return error_ ? DWORD(error_) : saved;
    }

  private:
    static DWORD group(DWORD operation) {
        DWORD result = 0, returned = 0;
        KernelIoControl(IOCTL_HAL_REGISTRY_GROUP, &operation, sizeof operation, &result,
                        sizeof result, &returned);
        return result;
    }
    LONG error_ = 0;
    bool open_ = true;
};

// Zeroes a buffer that held WLAN keys when it goes out of scope, so that
// no copy of a key outlives the call.
struct wiped {
    void* buffer;
    std::size_t size;
    wiped(void* b, std::size_t n) : buffer(b), size(n) {}
    ~wiped() { explicit_bzero(buffer, size); }
    wiped(const wiped&) = delete;
    wiped& operator=(const wiped&) = delete;
};

// ---- Addresses ----

// An address word holds the four bytes of the address in network order.
u32 host_order(u32 word) {
    const auto* b = reinterpret_cast<const u8*>(&word);
    return (u32(b[0]) << 24) | (u32(b[1]) << 16) | (u32(b[2]) << 8) | b[3];
}

std::u16string address_text(u32 word) {
    const u32 a = host_order(word);
    std::string s = std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                    std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
    return std::u16string(s.begin(), s.end());
}

u32 address_word(const std::u16string& text) {
    u32 parts[4] = {}, n = 0;
    bool digit = false;
    for (wchar16 c : text) {
        if (c == u'.' && digit && n < 3) {
            ++n;
            digit = false;
        } else if (c >= u'0' && c <= u'9' && parts[n] * 10 + (c - u'0') <= 255) {
            parts[n] = parts[n] * 10 + (c - u'0');
            digit = true;
        } else {
            return 0;
        }
    }
    if (n != 3 || !digit) return 0;
    u8 b[4] = {u8(parts[0]), u8(parts[1]), u8(parts[2]), u8(parts[3])};
    u32 w;
    std::memcpy(&w, b, 4);
    return w;
}

// A station address, its mask and gateway that a host can use: a unicast
// address outside 0/8 and 127/8, a mask of leading ones, the station
// neither its subnet's network nor its broadcast address, and a gateway
// that is 0 or inside the subnet.
bool valid_addresses(u32 station_word, u32 mask_word, u32 gateway_word) {
    const u32 station = host_order(station_word), mask = host_order(mask_word),
              gateway = host_order(gateway_word);
    const u32 first = station >> 24;
    if (first == 0 || first == 127 || first >= 224) return false;
    if (mask == 0 || (~mask & (~mask + 1)) != 0) return false;
    const u32 network = station & mask, broadcast = network | ~mask;
    if (station == network || station == broadcast) return false;
    if (gateway != 0 && ((gateway & mask) != network || gateway == network || gateway == broadcast))
        return false;
    return true;
}

const wchar16* const ADDRESS_NAMES[4] = {u"IpAddress", u"Subnetmask", u"DefaultGateway", u"DNS"};

// The automatic flag and the four address words at the head of the LAN and
// WLAN records (automatic: no addresses).
struct ip_settings {
    u32 automatic;
    u32 address[4];
};
static_assert(sizeof(ip_settings) == 20);

template <typename R>
ip_settings ip_of(const R& r) {
    ip_settings ip;
    std::memcpy(&ip, &r, sizeof ip);
    return ip;
}

ip_settings read_addresses(HKEY key) {
    ip_settings ip{};
    ip.automatic = read_dword(key, u"EnableDHCP", 1) ? 1 : 0;
    if (!ip.automatic)
        for (int i = 0; i < 4; ++i)
            ip.address[i] = address_word(read_text(key, ADDRESS_NAMES[i], u""));
    return ip;
}

bool write_addresses(change& c, HKEY key, const ip_settings& ip) {
    if (!c.set_dword(key, u"EnableDHCP", ip.automatic ? 1 : 0)) return false;
    for (int i = 0; i < 4; ++i)
        if (!c.set_text(key, ADDRESS_NAMES[i],
                        ip.automatic ? u"0.0.0.0" : address_text(ip.address[i])))
            return false;
    return true;
}

bool valid_ip(const ip_settings& ip) {
    return ip.automatic || valid_addresses(ip.address[0], ip.address[1], ip.address[2]);
}

CE_BOARD_NETWORK board_network() {
    CE_BOARD_NETWORK n{};
    DWORD returned = 0;
    KernelIoControl(IOCTL_HAL_BOARD_NETWORK, nullptr, 0, &n, sizeof n, &returned);
    return n;
}

// ---- Texts ----

bool valid_hostname(const wchar16* name) {
    const std::size_t n = peku::wlen(name);
    if (n == 0 || n > HOSTNAME_LIMIT) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const wchar16 c = name[i];
        const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                        (c >= u'0' && c <= u'9') || c == u'-';
        if (!ok) return false;
    }
    return true;
}

// At most capacity - 1 characters of text into out, terminated.
void copy_out(const std::u16string& text, wchar16* out, u32 capacity) {
    if (!out || capacity == 0) return;
    const std::size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(out, text.data(), n * sizeof(wchar16));
    out[n] = 0;
}

// ---- Time zones ----

struct zone_row {
    i32 bias, standard_bias, daylight_bias;
    u16 standard_date[8], daylight_date[8];
    const wchar16* standard_name;
    const wchar16* daylight_name;
};

// The zones of the image. Dates: month, day of the week and week of the
// month (5 the last), hour; month 0 for a zone without daylight time.
const zone_row ZONES[] = {
    {0, 0, 0, {}, {}, u"Coordinated Universal Time", u"Coordinated Universal Time"},
    {0, 0, -60, {0, 10, 0, 5, 2}, {0, 3, 0, 5, 1}, u"GMT Standard Time", u"GMT Daylight Time"},
    {-60,
     0,
     -60,
     {0, 10, 0, 5, 3},
     {0, 3, 0, 5, 2},
     u"W. Europe Standard Time",
     u"W. Europe Daylight Time"},
    {-120,
     0,
     -60,
     {0, 10, 0, 5, 4},
     {0, 3, 0, 5, 3},
     u"E. Europe Standard Time",
     u"E. Europe Daylight Time"},
    {300,
     0,
     -60,
     {0, 11, 0, 1, 2},
     {0, 3, 0, 2, 2},
     u"Eastern Standard Time",
     u"Eastern Daylight Time"},
    {480,
     0,
     -60,
     {0, 11, 0, 1, 2},
     {0, 3, 0, 2, 2},
     u"Pacific Standard Time",
     u"Pacific Daylight Time"},
    {-330, 0, 0, {}, {}, u"India Standard Time", u"India Daylight Time"},
    {-540, 0, 0, {}, {}, u"Tokyo Standard Time", u"Tokyo Daylight Time"},
};
constexpr u32 ZONE_COUNT = sizeof ZONES / sizeof ZONES[0];
constexpr u32 DEFAULT_ZONE = 2;

void fill_zone(u32 index, settings_time_zone* z) {
    const zone_row& r = ZONES[index];
    *z = settings_time_zone{};
    z->index = index;
    z->bias = r.bias;
    z->standard_bias = r.standard_bias;
    z->daylight_bias = r.daylight_bias;
    std::memcpy(z->standard_date, r.standard_date, sizeof z->standard_date);
    std::memcpy(z->daylight_date, r.daylight_date, sizeof z->daylight_date);
    wchar16 name[SETTINGS_ZONE_NAME_CHARS];
    copy_out(r.standard_name, name, SETTINGS_ZONE_NAME_CHARS);
    std::memcpy(z->standard_name, name, sizeof name);
    copy_out(r.daylight_name, name, SETTINGS_ZONE_NAME_CHARS);
    std::memcpy(z->daylight_name, name, sizeof name);
}

// ---- NTP ----

const wchar16* const NTP_WORD_NAMES[6] = {u"Refresh",    u"RecoveryRefresh", u"Threshold",
                                          u"AutoUpdate", u"ServerRole",      u"Trustlocalclock"};

}  // namespace

// ---- LAN ----

CE_EXPORT DWORD GetLanSettings(settings_lan* r) {
    if (!r) return ERROR_INVALID_PARAMETER;
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_LAN, &k)) return DWORD(e);
    settings_lan s{};
    const ip_settings ip = read_addresses(k.key);
    std::memcpy(&s, &ip, sizeof ip);
    s.word_a = read_dword(k.key, u"ParameterA", 0);
    s.word_b = read_dword(k.key, u"ParameterB", 0);
    if (!read_binary(k.key, u"MacAddress", s.mac, sizeof s.mac))
        std::memcpy(s.mac, board_network().mac, sizeof s.mac);
    *r = s;
    return 0;
}

CE_EXPORT DWORD SetLanSettings(settings_lan* r) {
    if (!r) return ERROR_INVALID_PARAMETER;
    const settings_lan s = *r;
    if (!valid_ip(ip_of(s))) return ERROR_INVALID_PARAMETER;
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_LAN, &k)) return DWORD(e);
    change c;
    write_addresses(c, k.key, ip_of(s)) && c.set_dword(k.key, u"ParameterA", s.word_a) &&
        c.set_dword(k.key, u"ParameterB", s.word_b) &&
        c.set(k.key, u"MacAddress", REG_BINARY, s.mac, sizeof s.mac);
    return c.finish();
}

// ---- WLAN ----

CE_EXPORT DWORD GetWLANSettings(settings_wlan* r) {
    if (!r) return ERROR_INVALID_PARAMETER;
    if (!board_network().wireless) return NO_WLAN;
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_WLAN, &k)) return DWORD(e);
    settings_wlan s{};
    const ip_settings ip = read_addresses(k.key);
    std::memcpy(&s, &ip, sizeof ip);
    s.word20 = read_dword(k.key, u"Parameter1", 0);
    s.word24 = read_dword(k.key, u"Parameter2", 0);
    s.word28 = read_dword(k.key, u"Parameter3", 0);
    s.word100 = read_dword(k.key, u"Parameter4", 0);
    s.word108 = read_dword(k.key, u"Parameter5", 0);
    // The flag says whether keys are in force; the keys themselves are
    // never handed out.
    s.key_flag = read_dword(k.key, u"KeysValid", 0);
    wchar16 name[SETTINGS_WLAN_NAME_CHARS];
    copy_out(read_text(k.key, u"SSID", u""), name, SETTINGS_WLAN_NAME_CHARS);
    std::memcpy(s.name, name, sizeof name);
    *r = s;
    return 0;
}

CE_EXPORT DWORD SetWLANSettings(settings_wlan* r) {
    if (!r) return ERROR_INVALID_PARAMETER;
    if (!board_network().wireless) return NO_WLAN;
    settings_wlan s = *r;
    const wiped keys_copy(&s, sizeof s);
    wchar16 name[SETTINGS_WLAN_NAME_CHARS + 1] = {};
    std::memcpy(name, s.name, sizeof s.name);
    if (peku::wlen(name) > WLAN_NAME_MAX) return ERROR_INVALID_PARAMETER;
    if (!valid_ip(ip_of(s))) return ERROR_INVALID_PARAMETER;
    static const u8 NO_KEYS[sizeof s.key] = {};
    // The flag with four zero keys keeps the keys in force (a reader never
    // gets them, so it cannot hand them back); without the flag they go.
    const bool keep_keys = s.key_flag && std::memcmp(s.key, NO_KEYS, sizeof s.key) == 0;
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_WLAN, &k)) return DWORD(e);
    change c;
    write_addresses(c, k.key, ip_of(s)) && c.set_dword(k.key, u"Parameter1", s.word20) &&
        c.set_dword(k.key, u"Parameter2", s.word24) &&
        c.set_dword(k.key, u"Parameter3", s.word28) &&
        c.set_dword(k.key, u"Parameter4", s.word100) &&
        c.set_dword(k.key, u"Parameter5", s.word108) &&
        c.set_text(k.key, u"SSID", std::u16string(name, peku::wlen(name))) &&
        c.set_dword(k.key, u"KeysValid", s.key_flag ? 1 : 0) &&
        (keep_keys ||
         c.set(k.key, u"Keys", REG_BINARY, s.key_flag ? &s.key[0][0] : NO_KEYS, sizeof s.key));
    return c.finish();
}

// ---- Host name ----

CE_EXPORT DWORD GetHostName(wchar16* buffer, DWORD capacity) {
    if (!buffer || capacity == 0) return ERROR_INVALID_PARAMETER;
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_IDENT, &k)) return DWORD(e);
    copy_out(read_text(k.key, u"Name", DEFAULT_HOSTNAME), buffer, capacity);
    return 0;
}

CE_EXPORT DWORD SetHostName(const wchar16* name) {
    if (!name || !valid_hostname(name)) return ERROR_INVALID_PARAMETER;
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_IDENT, &k)) return DWORD(e);
    change c;
    c.set_text(k.key, u"Name", name);
    return c.finish();
}

// ---- Time zone ----

CE_EXPORT DWORD GetTimeZone(settings_time_zone* z) {
    if (!z) return ERROR_INVALID_PARAMETER;
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_TIME, &k)) return DWORD(e);
    DWORD index = read_dword(k.key, u"TimeZoneIndex", DEFAULT_ZONE);
    fill_zone(index < ZONE_COUNT ? index : DEFAULT_ZONE, z);
    return 0;
}

// Only the index is read; the board's clock keeps local time and does not
// move with the zone.
CE_EXPORT DWORD SetTimeZone(settings_time_zone* z) {
    if (!z || z->index >= ZONE_COUNT) return ERROR_INVALID_PARAMETER;
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_TIME, &k)) return DWORD(e);
    change c;
    c.set_dword(k.key, u"TimeZoneIndex", z->index);
    return c.finish();
}

// ---- Time ----

CE_EXPORT DWORD GetTime(FILETIME* time) {
    if (!time) return ERROR_INVALID_PARAMETER;
    SYSTEMTIME st;
    GetLocalTime(&st);
    if (!SystemTimeToFileTime(&st, time)) return GetLastError();
    return 0;
}

namespace {

// The set-time macro's date form: century, year, month, day, weekday,
// hour, minute, second.
constexpr u8 SET_TIME_DATE_FORM = 0x08;

// A running kernel sets its clock to the local time as well: the
// processor's counter and the 1-Wire chip, whose battery keeps the time
// while the board is off. No kernel: nothing to tell (0); a kernel that
// refuses: ERROR_GEN_FAILURE.
DWORD tell_kernel(const SYSTEMTIME& st) {
    HANDLE pkd =
        CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pkd == INVALID_HANDLE_VALUE || !pkd) return 0;
    u32 kernel = 0;
    DWORD got = 0;
    const bool running =
        ReadFile(pkd, &kernel, sizeof kernel, &got, nullptr) && got == sizeof kernel && kernel != 0;
    CloseHandle(pkd);
    if (!running) return 0;
    const u8 frame[10] = {MAC_SET_TIME,
                          SET_TIME_DATE_FORM,
                          static_cast<u8>(st.wYear / 100),
                          static_cast<u8>(st.wYear % 100),
                          static_cast<u8>(st.wMonth),
                          static_cast<u8>(st.wDay),
                          static_cast<u8>(st.wDayOfWeek),
                          static_cast<u8>(st.wHour),
                          static_cast<u8>(st.wMinute),
                          static_cast<u8>(st.wSecond)};
    u8 reply[16] = {};
    DWORD length = 0;
    if (!KernelLibIoControl(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(kernel)), IOCTL_K_MACRO,
                            const_cast<u8*>(frame), sizeof frame, reply, sizeof reply, &length))
        return ERROR_GEN_FAILURE;
    // An error reply: the letter, 0, then the code.
    return reply[1] == 0 && (reply[2] | reply[3]) ? ERROR_GEN_FAILURE : 0;
}

}  // namespace

CE_EXPORT DWORD SetTime(FILETIME* time) {
    if (!time) return ERROR_INVALID_PARAMETER;
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(time, &st)) return ERROR_INVALID_PARAMETER;
    if (!SetLocalTime(&st)) return GetLastError();
    return tell_kernel(st);
}

// ---- NTP ----

CE_EXPORT DWORD GetNTPServer(wchar16* buffer, DWORD capacity) {
    if (!buffer || capacity == 0) return ERROR_INVALID_PARAMETER;
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_NTP, &k)) return DWORD(e);
    copy_out(read_text(k.key, u"Server", u""), buffer, capacity);
    return 0;
}

CE_EXPORT DWORD SetNTPServer(const wchar16* name) {
    if (!name || peku::wlen(name) > SETTINGS_NTP_TEXT_MAX) return ERROR_INVALID_PARAMETER;
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_NTP, &k)) return DWORD(e);
    change c;
    c.set_text(k.key, u"Server", name);
    return c.finish();
}

CE_EXPORT DWORD GetNTP(settings_ntp* r) {
    if (!r || !r->text || r->count == 0) return ERROR_INVALID_PARAMETER;
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_NTP, &k)) return DWORD(e);
    for (int i = 0; i < 6; ++i) r->word[i] = read_dword(k.key, NTP_WORD_NAMES[i], 0);
    copy_out(read_text(k.key, u"Server", u""), r->text, r->count);
    return 0;
}

// count is the server name's length, with or without its terminator.
CE_EXPORT DWORD SetNTP(settings_ntp* r) {
    if (!r || !r->text || r->count > SETTINGS_NTP_TEXT_CAPACITY) return ERROR_INVALID_PARAMETER;
    u32 n = 0;
    while (n < r->count && r->text[n]) ++n;
    if (n > SETTINGS_NTP_TEXT_MAX) return ERROR_INVALID_PARAMETER;
    const std::u16string server(r->text, n);
    key_handle k;
    if (LONG e = open_key(SETTINGS_KEY_NTP, &k)) return DWORD(e);
    change c;
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i) ok = c.set_dword(k.key, NTP_WORD_NAMES[i], r->word[i]);
    if (ok) c.set_text(k.key, u"Server", server);
    return c.finish();
}

// ---- Image ----

// The image version of HKLM\Platform; *major and *minor its two halves.
CE_EXPORT DWORD GetCeImageVersion(u32* major, u32* minor) {
    DWORD v = 0;
    key_handle k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, SETTINGS_KEY_PLATFORM, 0, 0, &k.key) == ERROR_SUCCESS)
        v = read_dword(k.key, u"ImageVersion", 0);
    if (major) *major = v >> 16;
    if (minor) *minor = v & 0xFFFF;
    return v;
}
