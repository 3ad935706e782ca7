// The settings bridge and exports in the test's own process: against test
// settings libraries in their own ROM folders (absent, a function missing,
// failures, records kept in memory) and against the board image's
// TARNEKset.dll on the booted board's device folder, whose registry file
// holds what it stores.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "board/access.h"
#include "board/rtc.h"
#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/settings.h"
#include "settings_bridge.h"
#include "sim/board_image.h"
#include "sim/wince.h"
#include "testsupport/board.h"
#include "testsupport/folders.h"

namespace {

// The board boots during static initialization, before any test. Its EEPROM entry provides the
// memory that the stored LAN and WLAN copies are written to.
const bool booted = testsupport::boot_once(
    {.config = "[cpu]\nslot = 0\ntype = 0x0600\nrevision = 1\neeprom = { type = 2, size = 8192 }\n",
     .quiet_unclaimed = true});

constexpr error_code ERR_MAC_PREFIX = 0x16DE;
constexpr error_code ERR_TEXT_TOO_LONG = 0x02DE;

// Connects to the processor's own slot for the calls that need a connection. EXPECT is used
// because ASSERT cannot leave a function that returns a value.
connection_record* cpu() {
    connection_record* h = nullptr;
    EXPECT_EQ(kob_connect_cpu(0, LIB_OWN_SLOT, 0, nullptr, &h), ERR_OK);
    return h;
}

// Reading the Windows error also clears it, so a second call gives 0. The start value 0xFFFF would
// show up if the call left its output unwritten.
u32 windows_error() {
    u32 v = 0xFFFF;
    kob_get_windows_error(&v);
    return v;
}

// Packs the four parts in memory order, first part at the lowest address, as the records hold
// them. On a little-endian machine addr(10, 0, 0, 5) is 0x0500000A, so compare such words only
// with other results of addr.
u32 addr(u8 a, u8 b, u8 c, u8 d) {
    u8 bytes[4] = {a, b, c, d};
    u32 w;
    std::memcpy(&w, bytes, 4);
    return w;
}

// Builds a version 2 record with fixed addresses; automatic, the MAC and both parameters stay 0.
// Tests that need the 36-byte form set version to 1 afterwards.
lan_settings lan_v2(u32 station, u32 mask, u32 gateway, u32 dns) {
    lan_settings r{};
    r.tag = SETTINGS_TAG;
    r.version = 2;
    r.mark = LAN_SETTINGS_MARK;
    r.one = 1;
    r.address1 = station;
    r.address2 = mask;
    r.address3 = gateway;
    r.address4 = dns;
    return r;
}

// A ROM folder holding one test build of the settings library as
// TARNEKset.dll, or none.
struct TestLibrary {
    testsupport::RomFolder rom;
    explicit TestLibrary(const char* image)
        : rom(image ? std::vector<testsupport::RomFolder::entry>{{image, "TARNEKset.dll"}}
                    : std::vector<testsupport::RomFolder::entry>{}) {}
    HMODULE module = nullptr;
    // The body runs before the members are destroyed, so this object's reference to the library is
    // dropped while its ROM folder still exists.
    ~TestLibrary() {
        if (module) FreeLibrary(module);
    }
    template <typename F>
    F get(const char16_t* name) {
        // Loaded at the first request and kept for the later ones. Windows gives one process a
        // single instance of a loaded library, so a record reached through get is the same one the
        // bridge works on.
        if (!module) module = LoadLibraryW(u"TARNEKset.dll");
        return reinterpret_cast<F>(GetProcAddressW(module, name));
    }
};

// Sets the result that the test library's functions answer for the length of a scope. Leaving the
// scope removes the variable, so the calls after it succeed again.
struct Result {
    explicit Result(const char* value) { setenv("TST_SETTINGS_RESULT", value, 1); }
    ~Result() { unsetenv("TST_SETTINGS_RESULT"); }
};

using SettingsBridge = lib_test::Library;

// The null handles show that the current settings need no connection.
TEST_F(SettingsBridge, WithoutTheLibraryEveryCurrentSettingIsNotImplemented) {
    TestLibrary none(nullptr);
    char text[16];
    u8 record[WLAN_SETTINGS_SIZE] = {};
    FILETIME ft{};
    packed_time pt{};
    EXPECT_EQ(kob_read_current_lan(nullptr, record, 36), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_write_current_lan(nullptr, record, 36), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_read_current_wlan(nullptr, record), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_get_hostname(nullptr, text, sizeof text), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_set_hostname(nullptr, "x"), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_get_timezone(nullptr, record), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_get_time(nullptr, &ft), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_get_date_and_time(nullptr, &pt), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_get_macset_supported(), ERR_NOT_IMPLEMENTED);
    // A library that is not there is an answer, not a failure: neither a Windows error nor a
    // pending error is left behind.
    EXPECT_EQ(windows_error(), 0u);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);

    // The stored copy still works, and the current-or-stored read falls
    // back to it.
    connection_record* c = cpu();
    lan_settings copy = lan_v2(addr(10, 0, 0, 5), addr(255, 0, 0, 0), 0, 0);
    copy.version = 1;
    ASSERT_EQ(kob_write_eep_lan(c, &copy, 36), ERR_OK);
    u8 back[36] = {};
    // The word is request and answer in one: 3 allows the current settings or the stored copy, and
    // 1 comes back because the copy was used.
    u16 source = 3;
    ASSERT_EQ(kob_read_lan_settings(c, back, &source), ERR_OK);
    EXPECT_EQ(source, 1);
    EXPECT_EQ(std::memcmp(back, &copy, 36), 0);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
    EXPECT_EQ(kob_read_lan_settings(c, back, nullptr), ERR_OK);  // no source asked for
}

TEST_F(SettingsBridge, ALibraryIsLoadedOnceItIsThereAndItsMissingFunctionsStayMissing) {
    FILETIME ft{};
    char text[8];
    {
        // The first call fails with no library in place. The same call succeeds once the next
        // folder supplies one, so a failed load must not be remembered as final.
        TestLibrary none(nullptr);
        EXPECT_EQ(kob_get_hostname(nullptr, text, sizeof text), ERR_NOT_IMPLEMENTED);
    }
    TestLibrary partial("tsettings_partial.dll");
    EXPECT_EQ(kob_get_hostname(nullptr, text, sizeof text), ERR_OK);
    EXPECT_STREQ(text, "tst");
    EXPECT_EQ(kob_get_time(nullptr, &ft), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(kob_set_time(nullptr, &ft), ERR_NOT_IMPLEMENTED);
    // SETF_COUNT is one past the last function index and must be answered with 0 rather than
    // looked up.
    EXPECT_EQ(lib_load_settings_dll(SETF_COUNT), 0);
    EXPECT_EQ(lib_load_settings_dll(SETF_GET_HOSTNAME), 1);
}

TEST_F(SettingsBridge, TheResultRule) {
    TestLibrary lib("tsettings.dll");
    char text[8];
    wlan_settings w{};
    {
        // A library result other than 0 becomes ERR_SETTINGS, and the number itself is kept as the
        // Windows error. The thread's pending error stays untouched.
        Result r("5");
        EXPECT_EQ(kob_get_hostname(nullptr, text, sizeof text), ERR_SETTINGS);
        EXPECT_EQ(lib_get_pending_error(), ERR_OK);
        EXPECT_EQ(windows_error(), 5u);
        EXPECT_EQ(windows_error(), 0u);
        EXPECT_EQ(kob_read_current_wlan(nullptr, &w), ERR_SETTINGS);
        EXPECT_EQ(windows_error(), 5u);
    }
    {
        // For the WLAN calls 2001 is translated to ERR_PROGRAM_MISSING and leaves no Windows
        // error. From any other call, here the host name, it is an ordinary library failure that
        // keeps its number.
        Result r("2001");
        EXPECT_EQ(kob_read_current_wlan(nullptr, &w), ERR_PROGRAM_MISSING);
        EXPECT_EQ(kob_write_current_wlan(nullptr, &w), ERR_PROGRAM_MISSING);
        EXPECT_EQ(windows_error(), 0u);
        EXPECT_EQ(kob_get_hostname(nullptr, text, sizeof text), ERR_SETTINGS);  // only WLAN
        EXPECT_EQ(windows_error(), 2001u);
    }
    // The image version comes with the library's own value.
    connection_record* c = cpu();
    u8 version[16], image[16];
    // The 0xEE filling shows which bytes the call writes: bytes 2 and 3 keep it in the expected
    // record, so a caller cannot count on them being cleared.
    std::memset(image, 0xEE, sizeof image);
    EXPECT_EQ(kob_get_os_version_ex(c, nullptr, image), ERR_OK);
    const u8 expected[16] = {5, 0, 0xEE, 0xEE, 1, 0, 0, 0, 4, 0, 3, 0, 2, 0, 0, 0};
    EXPECT_EQ(std::memcmp(image, expected, 16), 0);
    std::memset(image, 0, sizeof image);
    EXPECT_EQ(kob_get_os_version_ex(c, version, image), ERR_OK);
    EXPECT_EQ(image[0], 5);
    EXPECT_EQ(kob_get_os_version_ex(nullptr, version, image), ERR_HANDLE_INVALID);
    kob_clear_error();
}

TEST_F(SettingsBridge, LanRecordsOfBothVersionsBothWays) {
    TestLibrary lib("tsettings.dll");
    // A reference to the record inside the test library: what is set here is what the bridge
    // reads, and what the bridge writes can be checked here.
    settings_lan& held = *lib.get<settings_lan* (*)()>(u"TstLan")();
    // Automatic is on although addresses are present, and both words are wider than the 16-bit
    // fields they go to, so 0x12345 must arrive as 0x2345 and 0x6789A as 0x789A.
    held = settings_lan{1,
                        {addr(10, 1, 2, 3), addr(255, 255, 0, 0), addr(10, 1, 0, 1), 7},
                        0x12345,
                        0x6789A,
                        {0x00, 0x50, 0xC2, 1, 2, 3},
                        {}};

    u8 v1[36];
    // Filled with 0xAA so that a field the bridge forgot to write, such as the addresses that must
    // read 0, cannot pass by chance.
    std::memset(v1, 0xAA, sizeof v1);
    ASSERT_EQ(kob_read_current_lan(nullptr, v1, 36), ERR_OK);
    lan_settings r{};
    std::memcpy(&r, v1, 36);
    EXPECT_EQ(r.tag, SETTINGS_TAG);
    EXPECT_EQ(r.version, 1);
    EXPECT_EQ(r.mark, LAN_SETTINGS_MARK);
    EXPECT_EQ(r.one, 1);
    EXPECT_EQ(r.address1, 0u);  // automatic: no addresses in version 1
    EXPECT_EQ(r.param_a, 0x2345);
    EXPECT_EQ(r.param_b, 0x789A);
    EXPECT_EQ(r.mac[2], 0xC2);

    u8 v2[48];
    std::memset(v2, 0xAA, sizeof v2);
    ASSERT_EQ(kob_read_current_lan(nullptr, v2, 48), ERR_OK);
    std::memcpy(&r, v2, 44);
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.address1, addr(10, 1, 2, 3));
    EXPECT_EQ(r.address4, 7u);
    EXPECT_EQ(r.automatic, 1);
    EXPECT_EQ(v2[44] | v2[47], 0);  // bytes past 44 are 0
    // 36 bytes is the shortest record; one less is refused as a bad parameter.
    EXPECT_EQ(kob_read_current_lan(nullptr, v2, 35), ERR_LIB_DRIVER_PARAM);

    // Version 2 with the flag: automatic, no addresses whatever they hold.
    lan_settings w = lan_v2(addr(10, 1, 2, 3), addr(255, 0, 0, 0), 1, 2);
    w.automatic = 1;
    ASSERT_EQ(kob_write_current_lan(nullptr, &w, 44), ERR_OK);
    EXPECT_EQ(held.automatic, 1u);
    EXPECT_EQ(held.address[0] | held.address[1] | held.address[2] | held.address[3], 0u);
    // Version 1: a station address of 0 means automatic; else three words.
    w.automatic = 0;
    w.param_a = 0xBEEF;
    // The length decides, not the version byte: w still says 2 here but is taken as version 1.
    // That form ends before address4, so the 2 it holds is not passed on and held.address[3]
    // becomes 0.
    ASSERT_EQ(kob_write_current_lan(nullptr, &w, 36), ERR_OK);
    EXPECT_EQ(w.version, 1);  // byte 1 of the short record is made 1
    EXPECT_EQ(held.automatic, 0u);
    EXPECT_EQ(held.address[0], addr(10, 1, 2, 3));
    EXPECT_EQ(held.address[3], 0u);
    EXPECT_EQ(held.word_a, 0xBEEFu);
    w.address1 = 0;
    ASSERT_EQ(kob_write_current_lan(nullptr, &w, 36), ERR_OK);
    EXPECT_EQ(held.automatic, 1u);
}

// The write turns the name into 16-bit characters and the read turns it back. The tag and mark
// that w left at 0 are filled in by the read.
TEST_F(SettingsBridge, WlanRecordsAndTextBounds) {
    TestLibrary lib("tsettings.dll");
    settings_wlan& held = *lib.get<settings_wlan* (*)()>(u"TstWlan")();
    wlan_settings w{};
    w.version = 2;
    w.param1 = 11;
    w.param5 = 55;
    w.key_flag = 1;
    w.key[3][15] = 0x77;
    w.address3 = 9;
    std::strcpy(w.name, "network");
    ASSERT_EQ(kob_write_current_wlan(nullptr, &w), ERR_OK);
    EXPECT_EQ(held.word20, 11u);
    EXPECT_EQ(held.word108, 55u);
    EXPECT_EQ(held.key_flag, 1u);
    EXPECT_EQ(held.key[3][15], 0x77);
    EXPECT_EQ(held.address[2], 9u);
    EXPECT_EQ(held.name[6], u'k');
    wlan_settings back{};
    ASSERT_EQ(kob_read_current_wlan(nullptr, &back), ERR_OK);
    EXPECT_EQ(back.tag, SETTINGS_TAG);
    EXPECT_EQ(back.mark, 0x80);
    EXPECT_STREQ(back.name, "network");
    EXPECT_EQ(back.key[3][15], 0x77);
    EXPECT_EQ(back.address3, 9u);

    // A name of 34 characters has no room for its terminator.
    std::memset(w.name, 'n', sizeof w.name);
    EXPECT_EQ(kob_write_current_wlan(nullptr, &w), ERR_TEXT_TOO_LONG);

    // Texts: read at most limit + 1 characters, longer ones refused whole.
    const std::string longest(65, 'h'), too_long(66, 'h');
    EXPECT_EQ(kob_set_hostname(nullptr, longest.c_str()), ERR_OK);
    EXPECT_EQ(kob_set_hostname(nullptr, too_long.c_str()), ERR_TEXT_TOO_LONG);
    char text[4];
    // A short buffer cuts the text and is no error: 4 bytes take three characters and the
    // terminator. Size 0 has no room even for that and is refused.
    ASSERT_EQ(kob_get_hostname(nullptr, text, 4), ERR_OK);
    EXPECT_STREQ(text, "hhh");
    EXPECT_EQ(kob_get_hostname(nullptr, text, 0), ERR_LIB_DRIVER_PARAM);
    EXPECT_EQ(kob_set_hostname(nullptr, nullptr), ERR_LIB_DRIVER_PARAM);
    EXPECT_EQ(kob_set_ntpserver(nullptr, std::string(128, 's').c_str()), ERR_TEXT_TOO_LONG);
    ntp_settings ntp{{}, const_cast<char*>(""), 0};
    EXPECT_EQ(kob_set_ntp(nullptr, &ntp), ERR_LIB_DRIVER_PARAM);
    // The text's own length is what counts: the size field is still 0, as it also is in the calls
    // that succeed further down.
    std::string ntp_long(260, 's');
    ntp.name = ntp_long.data();
    EXPECT_EQ(kob_set_ntp(nullptr, &ntp), ERR_TEXT_TOO_LONG);
    // The fields run second, minute, hour, day, month, year, so this is month 13.
    // ERR_INVALID_VALUE, not ERR_SETTINGS, shows that the conversion refuses it and not the
    // library.
    packed_time bad{0, 0, 0, 1, 13, 2020, 0};
    EXPECT_EQ(kob_set_date_and_time(nullptr, &bad), ERR_INVALID_VALUE);
}

// ---- The board image's settings library ----

std::string registry_text() {
    // Reads the hive file itself and not the registry calls, so a change that was made in memory
    // but not saved is not found.
    std::ifstream f(sim::wince::registry_hive_path());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

using Settings = lib_test::Library;

TEST_F(Settings, ChangesReadBackAndSurviveARestart) {
    ASSERT_EQ(kob_set_hostname(nullptr, "cell-7"), ERR_OK);
    lan_settings present{};
    ASSERT_EQ(kob_read_current_lan(nullptr, &present, 44), ERR_OK);
    EXPECT_EQ(present.mac[0], 0x02);  // the board's adapter address
    lan_settings lan = lan_v2(addr(192, 168, 3, 20), addr(255, 255, 255, 0), addr(192, 168, 3, 1),
                              addr(192, 168, 3, 2));
    // lan_v2 leaves the MAC at 0; the adapter's present address is put in so that the record read
    // back can be compared with it.
    std::memcpy(lan.mac, present.mac, sizeof lan.mac);
    ASSERT_EQ(kob_write_current_lan(nullptr, &lan, 44), ERR_OK);
    char server[] = "time.example";
    ntp_settings ntp{{0, 0, 0, 30, 40, 50}, server, 0};
    ASSERT_EQ(kob_set_ntp(nullptr, &ntp), ERR_OK);
    settings_time_zone zone{};
    zone.index = 4;
    ASSERT_EQ(kob_set_timezone(nullptr, &zone), ERR_OK);

    const std::string text = registry_text();
    EXPECT_NE(text.find("\"Name\"=\"cell-7\""), std::string::npos);
    EXPECT_NE(text.find("\"IpAddress\"=\"192.168.3.20\""), std::string::npos);
    EXPECT_NE(text.find("\"EnableDHCP\"=dword:00000000"), std::string::npos);
    EXPECT_NE(text.find("\"Server\"=\"time.example\""), std::string::npos);
    EXPECT_NE(text.find("\"TimeZoneIndex\"=dword:00000004"), std::string::npos);

    // The reload at the end of the first pass replaces the registry in memory with the hive file,
    // so the second pass sees only what was saved.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "after a restart" : "at once");
        char name[16];
        ASSERT_EQ(kob_get_hostname(nullptr, name, sizeof name), ERR_OK);
        EXPECT_STREQ(name, "cell-7");
        lan_settings back{};
        ASSERT_EQ(kob_read_current_lan(nullptr, &back, 44), ERR_OK);
        EXPECT_EQ(back.address1, lan.address1);
        EXPECT_EQ(back.address3, lan.address3);
        EXPECT_EQ(back.address4, lan.address4);
        EXPECT_EQ(back.automatic, 0);
        EXPECT_EQ(std::memcmp(back.mac, present.mac, sizeof back.mac), 0);
        char got[64];
        ntp_settings n{{}, got, sizeof got};
        ASSERT_EQ(kob_get_ntp(nullptr, &n), ERR_OK);
        EXPECT_STREQ(got, "time.example");
        EXPECT_EQ(n.word[4], 40u);
        settings_time_zone z{};
        ASSERT_EQ(kob_get_timezone(nullptr, &z), ERR_OK);
        EXPECT_EQ(z.index, 4u);
        // Only the index was set, so the library supplied the bias. It counts minutes to add to
        // local time to get UTC: 300 is five hours.
        EXPECT_EQ(z.bias, 300);
        ASSERT_TRUE(sim::wince::reload_registry());
    }
}

TEST_F(Settings, BadSettingsAreRefusedAndNothingIsStored) {
    ASSERT_EQ(kob_set_hostname(nullptr, "good"), ERR_OK);
    const lan_settings good = lan_v2(addr(10, 0, 0, 5), addr(255, 255, 255, 0), 0, 0);
    lan_settings copy = good;
    ASSERT_EQ(kob_write_current_lan(nullptr, &copy, 44), ERR_OK);
    // Taken after valid settings are stored; the comparison at the end then shows that none of the
    // refused calls changed the hive.
    const std::string before = registry_text();

    for (const char* name : {"", "a_b", "dot.ted", "sp ace", "\xE4"}) {
        EXPECT_EQ(kob_set_hostname(nullptr, name), ERR_SETTINGS) << name;
        EXPECT_EQ(windows_error(), u32(ERROR_INVALID_PARAMETER)) << name;
    }
    // 64 characters pass the bridge, whose bound is 65, so this refusal comes from the library.
    // That is why the answer is ERR_SETTINGS and not ERR_TEXT_TOO_LONG.
    EXPECT_EQ(kob_set_hostname(nullptr, std::string(64, 'a').c_str()), ERR_SETTINGS);
    struct Case {
        const char* what;
        u32 station, mask, gateway;
    } cases[] = {
        {"station 0", 0, addr(255, 0, 0, 0), 0},
        {"loopback", addr(127, 0, 0, 2), addr(255, 0, 0, 0), 0},
        {"multicast", addr(224, 0, 0, 9), addr(255, 0, 0, 0), 0},
        {"broadcast", addr(255, 255, 255, 255), addr(255, 255, 255, 0), 0},
        {"mask with a hole", addr(10, 0, 0, 5), addr(255, 0, 255, 0), 0},
        {"mask 0", addr(10, 0, 0, 5), 0, 0},
        {"the subnet's network", addr(10, 0, 0, 0), addr(255, 255, 255, 0), 0},
        {"the subnet's broadcast", addr(10, 0, 0, 255), addr(255, 255, 255, 0), 0},
        {"gateway outside", addr(10, 0, 0, 5), addr(255, 255, 255, 0), addr(10, 0, 1, 1)},
        {"gateway the network", addr(10, 0, 0, 5), addr(255, 255, 255, 0), addr(10, 0, 0, 0)},
    };
    for (const Case& c : cases) {
        lan_settings bad = lan_v2(c.station, c.mask, c.gateway, 0);
        EXPECT_EQ(kob_write_current_lan(nullptr, &bad, 44), ERR_SETTINGS) << c.what;
        EXPECT_EQ(windows_error(), u32(ERROR_INVALID_PARAMETER)) << c.what;
    }
    settings_time_zone zone{};
    zone.index = 99;
    EXPECT_EQ(kob_set_timezone(nullptr, &zone), ERR_SETTINGS);
    // The second member is the high half, so the top bit of the 64-bit time is set, which would be
    // negative as a signed number.
    FILETIME far{0, 0x80000000};
    EXPECT_EQ(kob_set_time(nullptr, &far), ERR_SETTINGS);
    EXPECT_EQ(windows_error(), u32(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(registry_text(), before);
}

TEST_F(Settings, WirelessOnlyWithAnAdapterAndItsKeysNeverHandedOut) {
    wlan_settings w{};
    w.version = 2;
    w.automatic = 1;
    // Without a wireless adapter the image's library gives the result that the bridge reports as a
    // missing program, for writing and reading alike.
    EXPECT_EQ(kob_write_current_wlan(nullptr, &w), ERR_PROGRAM_MISSING);
    EXPECT_EQ(kob_read_current_wlan(nullptr, &w), ERR_PROGRAM_MISSING);

    // The simulated network belongs to the whole process, so the plain one is kept and put back at
    // the end for the tests that follow.
    const sim::board_network plain = sim::current_board_network();
    sim::board_network wireless = plain;
    wireless.wireless = true;
    sim::set_board_network(wireless);
    std::strcpy(w.name, "plant-net");
    w.key_flag = 1;
    std::memset(w.key, 0x5C, sizeof w.key);
    ASSERT_EQ(kob_write_current_wlan(nullptr, &w), ERR_OK);
    wlan_settings back{};
    ASSERT_EQ(kob_read_current_wlan(nullptr, &back), ERR_OK);
    EXPECT_STREQ(back.name, "plant-net");
    EXPECT_EQ(back.key_flag, 1);
    const u8 none[sizeof back.key] = {};
    // The flag tells that keys are set while the key bytes read as 0; a caller learns of the keys
    // but not their value.
    EXPECT_EQ(std::memcmp(back.key, none, sizeof none), 0);
    // Handing the record back as read keeps the keys in force.
    ASSERT_EQ(kob_write_current_wlan(nullptr, &back), ERR_OK);
    EXPECT_NE(registry_text().find("\"Keys\"=hex:5c,5c"), std::string::npos);
    // The stored copy keeps the flag, never the keys.
    connection_record* c = cpu();
    // w still carries the real key bytes, so the zeros read back below show that they were dropped
    // on the way to the EEPROM or from it.
    ASSERT_EQ(kob_write_eep_wlan(c, &w), ERR_OK);
    wlan_settings stored{};
    ASSERT_EQ(kob_read_eep_wlan(c, &stored), ERR_OK);
    EXPECT_EQ(stored.key_flag, 1);
    EXPECT_EQ(std::memcmp(stored.key, none, sizeof none), 0);
    sim::set_board_network(plain);
}

// A settings call whose save fails (here a folder where the save writes its
// new file first, as a read-only folder would for a user other than root)
// answers the registry's error and leaves the old record in memory and in
// the hive, for each call that writes several values.
TEST_F(Settings, ACallWhoseSaveFailsLeavesTheOldRecord) {
    lan_settings old_lan = lan_v2(addr(10, 0, 0, 5), addr(255, 255, 255, 0), addr(10, 0, 0, 1), 0);
    ASSERT_EQ(kob_write_current_lan(nullptr, &old_lan, 44), ERR_OK);
    char old_server[] = "old.example";
    ntp_settings old_ntp{{0, 0, 0, 4, 5, 6}, old_server, 0};
    ASSERT_EQ(kob_set_ntp(nullptr, &old_ntp), ERR_OK);
    ASSERT_EQ(kob_set_hostname(nullptr, "old-name"), ERR_OK);
    // All three old settings are saved before this point, so one text serves to compare the hive
    // for each of them.
    const std::string before = registry_text();
    const std::string blocker = sim::wince::registry_hive_path() + ".new";
    std::filesystem::create_directory(blocker);

    lan_settings new_lan = lan_v2(addr(10, 2, 2, 2), addr(255, 255, 0, 0), addr(10, 2, 0, 1), 0);
    char new_server[] = "new.example";
    ntp_settings new_ntp{{0, 0, 0, 9, 9, 9}, new_server, 0};
    struct Case {
        const char* what;
        std::function<error_code()> call;
    } cases[] = {
        {"LAN", [&] { return kob_write_current_lan(nullptr, &new_lan, 44); }},
        {"NTP", [&] { return kob_set_ntp(nullptr, &new_ntp); }},
        {"host name", [] { return kob_set_hostname(nullptr, "new-name"); }},
    };
    // The calls run one after another with the save still blocked; clearing the error after each
    // keeps one failure from showing up in the next check.
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), ERR_SETTINGS) << c.what;
        EXPECT_EQ(windows_error(), u32(ERROR_WRITE_FAULT)) << c.what;
        kob_clear_error();
    }
    // The folder must go before the checks end, since the later tests save to the same hive.
    std::filesystem::remove(blocker);
    EXPECT_EQ(registry_text(), before);
    // The first pass reads memory before any reload, which would hide a new value left there by
    // the failed call. The second pass reads what the hive holds.
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass ? "after a restart" : "in memory");
        lan_settings back{};
        ASSERT_EQ(kob_read_current_lan(nullptr, &back, 44), ERR_OK);
        EXPECT_EQ(back.address1, old_lan.address1);
        EXPECT_EQ(back.address2, old_lan.address2);
        EXPECT_EQ(back.address3, old_lan.address3);
        char got[64];
        ntp_settings n{{}, got, sizeof got};
        ASSERT_EQ(kob_get_ntp(nullptr, &n), ERR_OK);
        EXPECT_STREQ(got, "old.example");
        EXPECT_EQ(n.word[3], 4u);
        EXPECT_EQ(n.word[5], 6u);
        char name[16];
        ASSERT_EQ(kob_get_hostname(nullptr, name, sizeof name), ERR_OK);
        EXPECT_STREQ(name, "old-name");
        ASSERT_TRUE(sim::wince::reload_registry());
    }
}

TEST_F(Settings, TheClockThroughTheSettingsLibrary) {
    const packed_time set{30, 15, 10, 24, 12, 2026, 0};
    ASSERT_EQ(kob_set_date_and_time(nullptr, &set), ERR_OK);
    packed_time now{};
    ASSERT_EQ(kob_get_date_and_time(nullptr, &now), ERR_OK);
    EXPECT_EQ(now.year, 2026);
    EXPECT_EQ(now.month, 12);
    EXPECT_EQ(now.day, 24);
    EXPECT_EQ(now.hour, 10);
    // The day of the week was passed in as 0 and comes back worked out from the date, with Sunday
    // as 0.
    EXPECT_EQ(now.day_of_week, 4);  // a Thursday
    // The clock is the processor's RTC (seconds from 1980), which the kernel
    // reads for MAC_GET_TIME.
    SYSTEMTIME t1980{1980, 1, 0, 1, 0, 0, 0, 0}, st{2026, 12, 0, 24, 10, 15, 30, 0};
    FILETIME f1980, fset;
    ASSERT_TRUE(SystemTimeToFileTime(&t1980, &f1980));
    ASSERT_TRUE(SystemTimeToFileTime(&st, &fset));
    // A FILETIME counts steps of 100 nanoseconds in two halves. Joined to 64 bits and divided by
    // 10000000, the difference gives seconds since 1980; the two seconds allowed below cover the
    // clock running on during the test.
    auto ticks = [](const FILETIME& f) { return (u64(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    EXPECT_NEAR(double(board::reg_read32(board::RCNR)),
                double((ticks(fset) - ticks(f1980)) / 10000000), 2.0);
    // A time the RTC cannot hold is refused.
    SYSTEMTIME old{1979, 12, 0, 31, 23, 0, 0, 0};
    FILETIME fold;
    ASSERT_TRUE(SystemTimeToFileTime(&old, &fold));
    // 23:00 on the last day of 1979 is 3600 seconds before the counter's zero, and the unsigned
    // count has no value for it.
    EXPECT_EQ(kob_set_time(nullptr, &fold), ERR_SETTINGS);
    EXPECT_EQ(windows_error(), u32(ERROR_INVALID_PARAMETER));
    // A zone change does not move the clock.
    settings_time_zone zone{};
    zone.index = 7;
    ASSERT_EQ(kob_set_timezone(nullptr, &zone), ERR_OK);
    ASSERT_EQ(kob_get_date_and_time(nullptr, &now), ERR_OK);
    EXPECT_EQ(now.hour, 10);
}

TEST_F(Settings, TheStoredLanCopy) {
    connection_record* c = cpu();
    // A 44-byte record over a 36-byte area: the area is made again.
    kob_delete_eeprom_area(0, 0, 0, 40);
    kob_clear_error();
    lan_settings r = lan_v2(addr(10, 0, 0, 5), addr(255, 255, 255, 0), 0, 0);
    r.version = 1;
    ASSERT_EQ(kob_write_eep_lan(c, &r, 36), ERR_OK);
    u16 length = 0;
    ASSERT_EQ(kob_get_eeprom_area_size(0, 0, 0, 40, &length), ERR_OK);
    EXPECT_EQ(length, 36);
    r.version = 2;
    // address4 exists only in the 44-byte form, so reading 77 back shows that the whole longer
    // record was stored and not just its first 36 bytes.
    r.address4 = 77;
    ASSERT_EQ(kob_write_eep_lan(c, &r, 44), ERR_OK);
    ASSERT_EQ(kob_get_eeprom_area_size(0, 0, 0, 40, &length), ERR_OK);
    EXPECT_EQ(length, 44);
    lan_settings back{};
    ASSERT_EQ(kob_read_eep_lan(c, &back, 44), ERR_OK);
    EXPECT_EQ(back.address4, 77u);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);

    // The MAC prefix cannot change; the current settings and the copy are
    // written together.
    lan_settings present{};
    // 2 asks for the current settings and stays 2 when they are what was read.
    u16 source = 2;
    ASSERT_EQ(kob_read_lan_settings(c, &present, &source), ERR_OK);
    EXPECT_EQ(source, 2);
    lan_settings next = present;
    // The first three bytes of the MAC are the fixed prefix, and byte 2 is the last of them. Byte
    // 5, changed further down, lies outside it and may differ.
    next.mac[2] ^= 1;
    EXPECT_EQ(kob_write_lan_settings(c, &next, 1), ERR_MAC_PREFIX);
    // Starts again from the record as read, which undoes the changed prefix before the valid
    // write.
    next = present;
    next.mac[5] ^= 1;
    next.address1 = addr(10, 9, 9, 9);
    next.address2 = addr(255, 0, 0, 0);
    ASSERT_EQ(kob_write_lan_settings(c, &next, 1), ERR_OK);
    ASSERT_EQ(kob_read_current_lan(nullptr, &back, 36), ERR_OK);
    EXPECT_EQ(back.address1, addr(10, 9, 9, 9));
    EXPECT_EQ(back.mac[5], next.mac[5]);
    // 1 asks for the stored copy. Finding the new address there, after it was found in the current
    // settings, shows that the one call wrote both.
    source = 1;
    ASSERT_EQ(kob_read_lan_settings(c, &back, &source), ERR_OK);
    EXPECT_EQ(source, 1);
    EXPECT_EQ(back.address1, addr(10, 9, 9, 9));
    EXPECT_EQ(kob_read_lan_settings(nullptr, &back, &source), ERR_HANDLE_INVALID);
    kob_clear_error();
}

}  // namespace
