// The registry, the device's file system, the C run time's files, sockets
// and the boot's launch list.

#include <gtest/gtest.h>

#include <windows.h>
#include <winsock.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "peku/wtext.h"
#include "sim/interrupts.h"
#include "sim/wince.h"
#include "testsupport/board.h"

// Drives the simulated device through the registry, file, C run time and socket calls a program
// would make, then checks the results against the files left on the host disk. The registry tests
// mostly follow one path: write_registry puts a default in place and drops the hive,
// reload_registry plays the restart that loads it, and slurp and query_dword compare file with
// memory. The device folder, the live registry and the hive file are shared by the whole process,
// so what one test leaves behind is what the next one meets. For that reason tests delete their
// files, or reload, before they end. A registry handle has to be opened after the reload it is
// used under.
extern "C" FILE* __wrap_fopen(const char* name, const char* mode);

namespace {

// Boots while the statics of this file are initialised, which is before RUN_ALL_TESTS enters a
// test body, so the tests find a running device.
const bool booted = testsupport::boot_once();

// Reads in binary, so that line ends can be compared byte for byte. A file that cannot be opened
// gives an empty string, the same as an empty file; tests that care about the difference ask
// std::filesystem::exists.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The default registry, and the hive file that the live registry is saved in.
std::string registry_file() { return testsupport::device_folder() + "/registry.reg"; }
// Asked anew at each use, because the path follows the SYSTEMHIVE value of the registry loaded
// last and so can change with a reload.
std::string hive_file() { return sim::wince::registry_hive_path(); }

// A new default registry, live at the next restart: without a hive file.
void write_registry(const std::string& text) {
    // The hive wins over the default when both exist, so it has to go first or the new text would
    // not be read. The path is still that of the registry loaded before this call.
    std::remove(hive_file().c_str());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a
    // reload right after it sees the whole text.
    std::ofstream(registry_file(), std::ios::binary) << text;
}

// Sets one value of each common type, restarts and reads them back under other letter case, then
// goes through the error answers of the query, enumerate and delete calls.
TEST(WinceRegistry, ValuesSurviveARestart) {
    HKEY k;
    DWORD disp = 0;
    // Neither TestCo nor Sub needs to exist: the call makes the missing keys on the way down, and
    // the disposition tells that the last one is new.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TestCo\\Sub", 0, nullptr, 0, 0,
                              nullptr, &k, &disp),
              0);
    EXPECT_EQ(disp, DWORD(REG_CREATED_NEW_KEY));
    DWORD dw = 200;
    // Quotes and a backslash have to be escaped in the text of the hive, so this value fails to
    // come back if saving and loading disagree on the escapes.
    const char16_t sz[] = u"a \"quoted\" \\ path";
    // The literal's own terminator supplies the second zero that ends a REG_MULTI_SZ: 3 + 1 + 3 +
    // 1 + 1 = 9 characters, 18 bytes by sizeof.
    const char16_t multi[] = u"one\0two\0";
    const BYTE bin[] = {1, 2, 0xFE};
    EXPECT_EQ(RegSetValueExW(k, u"RAMAllocation", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 4),
              0);
    EXPECT_EQ(RegSetValueExW(k, u"Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(sz), sizeof sz),
              0);
    EXPECT_EQ(RegSetValueExW(k, u"List", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi),
                             sizeof multi),
              0);
    EXPECT_EQ(RegSetValueExW(k, u"Blob", 0, REG_BINARY, bin, sizeof bin), 0);
    // A null name sets the key's default value, which the table below reads back under the empty
    // name. Four characters and the terminator make the 10 bytes.
    EXPECT_EQ(RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(u"dflt"), 10), 0);
    RegCloseKey(k);

    sim::wince::reload_registry();  // as the board restarts
    EXPECT_NE(slurp(hive_file()).find("[HKEY_LOCAL_MACHINE\\Software\\TestCo\\Sub]"),
              std::string::npos);
    // Key names are matched without regard to case, and so is the value name in the query that
    // follows.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\testco\\sub", 0, 0, &k), 0);
    DWORD type = 0, v = 0, size = 4;
    EXPECT_EQ(
        RegQueryValueExW(k, u"ramallocation", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
        0);
    EXPECT_EQ(type, DWORD(REG_DWORD));
    EXPECT_EQ(v, 200u);
    BYTE buf[64];
    struct Case {
        const char16_t* name;
        DWORD type;
        const void* data;
        DWORD size;
    } cases[] = {{u"Name", REG_SZ, sz, sizeof sz},
                 {u"List", REG_MULTI_SZ, multi, sizeof multi},
                 {u"Blob", REG_BINARY, bin, sizeof bin},
                 {u"", REG_SZ, u"dflt", 10}};
    for (const Case& c : cases) {
        // The size is the buffer's capacity going in and the length of the data coming out.
        // Without this reset, each value would be read into a buffer as small as the one before
        // it.
        size = sizeof buf;
        ASSERT_EQ(RegQueryValueExW(k, c.name, nullptr, &type, buf, &size), 0)
            << peku::to_utf8(c.name);
        EXPECT_EQ(type, c.type);
        ASSERT_EQ(size, c.size);
        EXPECT_EQ(std::memcmp(buf, c.data, size), 0) << peku::to_utf8(c.name);
    }
    // Two bytes are too few for the 17 characters and terminator of Name. The call reports the 36
    // bytes it needs through the same variable, so a caller can allocate and ask again.
    size = 2;
    EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, &type, buf, &size), LONG(ERROR_MORE_DATA));
    EXPECT_EQ(size, DWORD(sizeof sz));
    EXPECT_EQ(RegQueryValueExW(k, u"Missing", nullptr, &type, buf, &size),
              LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegDeleteValueW(k, u"Blob"), 0);
    // The second delete of the same value tells that the first one really removed it.
    EXPECT_EQ(RegDeleteValueW(k, u"Blob"), LONG(ERROR_FILE_NOT_FOUND));
    WCHAR name[32];
    // Counts characters, not bytes, and is overwritten with the length of the name found, hence
    // the second assignment before the next call.
    DWORD chars = 32;
    // Enumeration follows the order in which the values were set, and that order has survived the
    // save and the reload.
    EXPECT_EQ(RegEnumValueW(k, 0, name, &chars, nullptr, &type, nullptr, nullptr), 0);
    EXPECT_EQ(std::u16string(name), u"RAMAllocation");
    chars = 32;
    // With Blob gone, RAMAllocation, Name, List and the default value are left at indexes 0 to 3,
    // so index 4 is the first one past the end.
    EXPECT_EQ(RegEnumValueW(k, 4, name, &chars, nullptr, &type, nullptr, nullptr),
              LONG(ERROR_NO_MORE_ITEMS));
    RegCloseKey(k);
    HKEY missing;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\NoSuchKey", 0, 0, &missing),
              LONG(ERROR_FILE_NOT_FOUND));
    // Deleting a key takes its subkeys along: only TestCo is named here, and after the restart Sub
    // below it is gone too.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software\\TestCo"), 0);
    sim::wince::reload_registry();
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\TestCo\\Sub", 0, 0, &missing),
              LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(RegQueryValueExW(k, u"Name", nullptr, &type, buf, &size), LONG(ERROR_INVALID_HANDLE))
        << "a handle of before the restart";
    // Compared as a difference, since the count runs on through the process and other tests
    // release the hive as well.
    u32 releases = sim::wince::recorded().hive_releases;
    EXPECT_EQ(CeRegReleaseHive(HKEY_LOCAL_MACHINE, 0, 0, 0), 0);
    EXPECT_EQ(sim::wince::recorded().hive_releases, releases + 1);
    sim::wince::reload_registry();  // the released hive is live again after a restart
}

// Loads text as an export tool or a person would write it: CR LF line ends, and a hex value
// carried over to an indented second line by a trailing backslash.
TEST(WinceRegistry, ReadsHandWrittenExportText) {
    write_registry(
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Platform]\r\n"
        "\"ImageVersion\"=dword:014c0000\r\n\"Bytes\"=hex:01,02,\\\r\n  03\r\n");
    sim::wince::reload_registry();
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Platform", 0, 0, &k), 0);
    DWORD v = 0, size = 4, type;
    EXPECT_EQ(
        RegQueryValueExW(k, u"ImageVersion", nullptr, &type, reinterpret_cast<BYTE*>(&v), &size),
        0);
    EXPECT_EQ(v, 0x014C0000u);
    BYTE b[4];
    // Offers four bytes for a three-byte value. The size must come back as 3, and the byte from
    // the continued line must be the last one.
    size = 4;
    EXPECT_EQ(RegQueryValueExW(k, u"Bytes", nullptr, &type, b, &size), 0);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(b[2], 3);
    RegCloseKey(k);
    // A reload alone is not what is tested here: the image version is checked after a boot on the
    // registry just loaded.
    sim::wince::boot();
    EXPECT_EQ(sim::image_version(), 0x014C0000u) << "the board image runs the registry's version";
}

// Opens the key, reads the value and closes the key again, so it tests what a fresh handle sees.
// 0xDEAD stands for a missing key, a missing value or one longer than four bytes alike, so no test
// stores that number. An empty key name reads the root's own values.
DWORD query_dword(HKEY root, const char16_t* key, const char16_t* name) {
    HKEY k;
    DWORD v = 0, size = 4, type = 0;
    if (RegOpenKeyExW(root, key, 0, 0, &k) != ERROR_SUCCESS) return 0xDEAD;
    if (RegQueryValueExW(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&v), &size) != 0)
        v = 0xDEAD;
    RegCloseKey(k);
    return v;
}

// Feeds one kind of damage per case and expects the file name, the line and the reason in the
// error. The refused text must neither show up in memory nor be overwritten by a later change.
TEST(WinceRegistry, ADamagedFileIsRefusedAndNeverRewritten) {
    const std::string head =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Platform]\n";
    struct Case {
        std::string text;
        std::string message;  // after "registry.reg:"
    } cases[] = {
        {head + "\"Count\"=dwrod:7\n", "4: unknown value type 'dwrod'"},
        {head + "\"Bytes\"=hex:01,0g,03\n", "4: bad hex byte '0g'"},
        {head + "\"Bytes\"=hex:01,\\\n  123\n", "4: bad hex byte '123'"},
        {head + "\"Count\"=dword:1234567890\n", "4: bad dword '1234567890'"},
        {head + "\"Kind\"=hex(q):00\n", "4: bad value type 'hex(q)'"},
        {head + "\"Name\"=\"open\n", "4: the text does not end with '\"'"},
        {head + "\"Name\"=\"a\" b\n", "4: text after the closing '\"'"},
        {head + "\"Name=1\n", "4: the value name does not end with '\"'"},
        {head + "\"Name\" 1\n", "4: '=' expected after the value name"},
        {head + "[HKEY_LOCAL_MACHINE\\init\n\"A\"=dword:1\n", "4: key line without ']'"},
        {head + "[HKEY_LOCAL_MACHIN\\init]\n", "4: unknown root key 'HKEY_LOCAL_MACHIN'"},
        {head + "Launch50=peku_start.exe\n",
         "4: neither a key nor a value: 'Launch50=peku_start.exe'"},
        {"\"Orphan\"=dword:1\n", "1: a value before the first key"},
    };
    for (const Case& c : cases) {
        write_registry(c.text);
        std::string err;
        EXPECT_FALSE(sim::wince::reload_registry(&err));
        EXPECT_EQ(err, registry_file() + ":" + c.message);
        // Nothing of it is used, and no change is written over it.
        EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Platform", u"Count"), 0xDEADu);
        // A registry that was refused also refuses changes: the set reports a write fault, and the
        // query after it shows that memory did not take the value either.
        DWORD one = 1;
        EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"New", 0, REG_DWORD,
                                 reinterpret_cast<BYTE*>(&one), 4),
                  LONG(ERROR_WRITE_FAULT));
        EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"", u"New"), 0xDEADu);
        EXPECT_EQ(slurp(registry_file()), c.text);
        err.clear();
        // Boot fails with -1 instead of a count of programs, and its message is the one of the
        // reload with a line end added.
        EXPECT_EQ(sim::wince::boot(&err), -1);
        EXPECT_EQ(err, registry_file() + ":" + c.message + "\n");
    }
    // What the board writes itself loads cleanly, removals included.
    write_registry(head +
                   "\"Count\"=dword:7\n\"Gone\"=dword:1\n\"Gone\"=-\n[-HKEY_LOCAL_MACHINE\\X]\n"
                   "\"Skipped\"=dword:2\n; a comment\n");
    // Gone is set to 1 and then removed by the "=-" line, so it reads as missing, while Count
    // keeps its 7. The "[-" line removes a key, and the value under it must not upset the loader.
    EXPECT_TRUE(sim::wince::reload_registry());
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Platform", u"Count"), 7u);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Platform", u"Gone"), 0xDEADu);
    // No change was made since write_registry, so there is no hive either. With both files missing
    // the load still succeeds.
    std::remove(registry_file().c_str());
    EXPECT_TRUE(sim::wince::reload_registry()) << "a missing file is an empty registry";
}

// Whatever loads is saved so that it loads again as it was: the roots' own
// values, empty keys and values, every type and the default value.
TEST(WinceRegistry, ASaveKeepsTheWholeTree) {
    write_registry(
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE]\n"
        "\"Root\"=dword:00000001\n@=\"default\"\n[HKEY_CURRENT_USER]\n\"Mine\"=hex:\n"
        "[HKEY_LOCAL_MACHINE\\Empty]\n[HKEY_LOCAL_MACHINE\\A\\B]\n\"Kind\"=hex(7):61,00,00,"
        "00\n\"None\"=hex(0):\n\"Q\"=\"say \\\"hi\\\" \\\\ there\"\n");
    ASSERT_TRUE(sim::wince::reload_registry());
    // A load writes nothing by itself. The flush forces the first save, so that the next reload
    // reads the hive instead of the default.
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), 0);
    const std::string first = slurp(hive_file());
    ASSERT_TRUE(sim::wince::reload_registry());
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), 0);
    // Saving what was loaded from a save must give the same bytes again. Any value, key or order
    // lost or altered on the way would make the two texts differ.
    EXPECT_EQ(slurp(hive_file()), first);
    for (const char* part :
         {"[HKEY_LOCAL_MACHINE]\n\"Root\"=dword:00000001\n@=\"default\"\n",
          "[HKEY_CURRENT_USER]\n\"Mine\"=hex:\n", "[HKEY_LOCAL_MACHINE\\Empty]\n",
          "\"None\"=hex(0):\n", "\"Q\"=\"say \\\"hi\\\" \\\\ there\"\n"})
        EXPECT_NE(first.find(part), std::string::npos) << part << " missing from:\n" << first;
    // The empty key name opens the root itself, whose own values are the easiest ones for a walk
    // over subkeys to miss.
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"", u"Root"), 1u);
    // A value without data reads back as no bytes, whatever buffer is offered.
    BYTE buf[4] = {7, 7, 7, 7};
    DWORD size = sizeof buf, type = 0;
    HKEY k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"A\\B", 0, 0, &k), 0);
    EXPECT_EQ(RegQueryValueExW(k, u"None", nullptr, &type, buf, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(type, DWORD(REG_NONE));
    // Null data is accepted when the size is 0. The query then succeeds with no bytes and leaves
    // the buffer alone, which is why it was filled with sevens.
    EXPECT_EQ(RegSetValueExW(k, u"Set", 0, REG_BINARY, nullptr, 0), 0);
    size = sizeof buf;
    EXPECT_EQ(RegQueryValueExW(k, u"Set", nullptr, &type, buf, &size), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(buf[0], 7);
    RegCloseKey(k);
}

// A registry that cannot be written out (here the file beside it that the
// save writes first cannot be made) answers every change with the error and
// keeps memory as it was, so that memory and file agree.
TEST(WinceRegistry, ASaveThatFailsIsAnErrorAndChangesNothing) {
    write_registry(
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Keep]\n"
        "\"Old\"=dword:1\n\"Other\"=dword:2\n[HKEY_LOCAL_MACHINE\\Keep\\Sub]\n");
    ASSERT_TRUE(sim::wince::reload_registry());
    // Makes sure a hive exists before saving is blocked, so that there is a file to compare with
    // afterwards.
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), 0);
    const std::string before = slurp(hive_file());
    // A directory under the name of the save's temporary file keeps that file from being created,
    // and works even when the tests run with full rights.
    std::filesystem::create_directory(hive_file() + ".new");
    HKEY k, n;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Keep", 0, 0, &k), 0);
    DWORD nine = 9, disp = 0;
    const BYTE* nine_bytes = reinterpret_cast<BYTE*>(&nine);
    // The calls run while the array is being filled, and a braced list is evaluated from left to
    // right. All seven changes are thus tried in this order before the first result is checked, so
    // one that leaves a trace can also spoil the checks of the others.
    struct Step {
        const char* what;
        LONG result;
    } steps[] = {
        {"change a value", RegSetValueExW(k, u"Old", 0, REG_DWORD, nine_bytes, 4)},
        {"add a value", RegSetValueExW(k, u"Added", 0, REG_DWORD, nine_bytes, 4)},
        {"add a root value", RegSetValueExW(HKEY_LOCAL_MACHINE, u"R", 0, REG_DWORD, nine_bytes, 4)},
        {"create a key", RegCreateKeyExW(k, u"New\\Deeper", 0, nullptr, 0, 0, nullptr, &n, &disp)},
        {"delete a value", RegDeleteValueW(k, u"Other")},
        {"delete a key", RegDeleteKeyW(k, u"Sub")},
        {"flush", RegFlushKey(k)},
    };
    for (const Step& s : steps) EXPECT_EQ(s.result, LONG(ERROR_WRITE_FAULT)) << s.what;
    // From here on memory is checked: each failed step must have been undone, the changed value,
    // the added ones, the new key and both deletes.
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Keep", u"Old"), 1u);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Keep", u"Added"), 0xDEADu);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"", u"R"), 0xDEADu);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Keep", u"Other"), 2u);
    EXPECT_EQ(RegOpenKeyExW(k, u"New", 0, 0, &n), LONG(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(RegOpenKeyExW(k, u"Sub", 0, 0, &n), 0);
    RegCloseKey(n);
    WCHAR name[16];
    DWORD chars = 16, type = 0;
    // The file lists Old and then Other, so Other belongs at index 1. A leftover Added, or a
    // deleted value put back in the wrong position, would show up here.
    ASSERT_EQ(RegEnumValueW(k, 1, name, &chars, nullptr, &type, nullptr, nullptr), 0);
    EXPECT_EQ(std::u16string(name), u"Other") << "a value comes back in its place";
    EXPECT_EQ(slurp(hive_file()), before);

    // With the obstacle gone the same kinds of change succeed on the same handle, so a failed save
    // does not leave the registry locked against later ones.
    std::filesystem::remove(hive_file() + ".new");
    EXPECT_EQ(RegDeleteValueW(k, u"Other"), 0);
    EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"R", 0, REG_DWORD, nine_bytes, 4), 0);
    RegCloseKey(k);
    // Reading after a reload shows that the changes reached the hive and not just memory.
    EXPECT_TRUE(sim::wince::reload_registry());
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Keep", u"Other"), 0xDEADu);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"", u"R"), 9u) << "a root's value is kept too";
    EXPECT_FALSE(std::filesystem::exists(hive_file() + ".new"));
}

// The live registry is the hive file named by the default's SYSTEMHIVE;
// the default registry.reg is what the board comes up with while the hive
// file is missing, and it is never written.
TEST(WinceRegistry, TheHiveIsLiveAndTheDefaultComesBackWithoutIt) {
    // The head ends inside init\BootVars, so that a case can add its SYSTEMHIVE line straight
    // behind it.
    const std::string head =
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\init\\BootVars]\n";
    const std::string onboard = testsupport::device_folder() + "/fs/OnboardFlash/";
    // A name of 259 characters in folders of 50: "reg\" and 51 behind them.
    std::string deep = "reg\\\\", deep_host = "reg/";
    // The prefix has 4 characters, each of the four folders adds 50 and a separator, and the last
    // part adds 51: 4 + 4 * 51 + 51 = 259. The separators in deep are two backslashes each, since
    // the registry text escapes them; they count as one in the name itself.
    for (int i = 0; i < 4; ++i) {
        deep += std::string(50, 'd') + "\\\\";
        deep_host += std::string(50, 'd') + "/";
    }
    deep += std::string(51, 'h');
    deep_host += std::string(51, 'h');
    struct Case {
        std::string boot_vars;  // the values of init\BootVars
        std::string hive;       // below fs/OnboardFlash, "" when refused
    } cases[] = {
        {"", "system.hv"},
        {"\"SYSTEMHIVE\"=\"Registry\\\\live.hv\"\n", "Registry/live.hv"},
        // 259 characters and the terminator are 520 bytes; one more is too long.
        {"\"SYSTEMHIVE\"=\"" + deep + "\"\n", deep_host},
        {"\"SYSTEMHIVE\"=\"" + deep + "h\"\n", "system.hv"},
        {"\"SYSTEMHIVE\"=dword:1\n", "system.hv"},
        {"\"SYSTEMHIVE\"=\"..\\\\..\\\\x.hv\"\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hive);
        const std::string defaults =
            head + c.boot_vars + "[HKEY_LOCAL_MACHINE\\Platform]\n\"A\"=dword:1\n";
        write_registry(defaults);
        std::string err;
        // From fs/OnboardFlash one ".." reaches fs and the second leaves it, so the load fails
        // outright. A name that is too long or of the wrong type is milder: it falls back to
        // system.hv.
        if (c.hive.empty()) {
            EXPECT_FALSE(sim::wince::reload_registry(&err));
            EXPECT_NE(err.find(registry_file() + ": the hive '..\\..\\x.hv'"), std::string::npos)
                << err;
            continue;
        }
        ASSERT_TRUE(sim::wince::reload_registry(&err)) << err;
        ASSERT_EQ(hive_file(), onboard + c.hive);
        EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Platform", u"A"), 1u);
        // Loading alone must not create the hive, or a later edit of the default would be hidden
        // by it without any change having been made.
        EXPECT_FALSE(std::filesystem::exists(hive_file())) << "no change, no hive";
        DWORD v = 2;
        ASSERT_EQ(
            RegSetValueExW(HKEY_LOCAL_MACHINE, u"B", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            0);
        // The change went to the hive, and the default keeps its exact text.
        EXPECT_EQ(slurp(registry_file()), defaults);
        EXPECT_NE(slurp(hive_file()).find("\"B\"=dword:00000002"), std::string::npos);
        ASSERT_TRUE(sim::wince::reload_registry());
        EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"", u"B"), 2u) << "the hive is live";
        // Removed while hive_file() still names it, since the next case may move the hive to
        // another path.
        std::remove(hive_file().c_str());
    }

    // A released hive is saved once more and then left alone: later changes
    // live until the restart, the file can be deleted, and the board comes
    // up with the default again.
    write_registry(head + "[HKEY_LOCAL_MACHINE\\Platform]\n\"A\"=dword:1\n");
    ASSERT_TRUE(sim::wince::reload_registry());
    DWORD v = 5;
    const BYTE* five = reinterpret_cast<BYTE*>(&v);
    ASSERT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"B", 0, REG_DWORD, five, 4), 0);
    // Only the local machine root is accepted here; the current user root is answered with an
    // invalid parameter.
    EXPECT_EQ(CeRegReleaseHive(HKEY_CURRENT_USER, 0, 0, 0), LONG(ERROR_INVALID_PARAMETER));
    ASSERT_EQ(CeRegReleaseHive(HKEY_LOCAL_MACHINE, 0, 0, 0), 0);
    const std::string released = slurp(hive_file());
    EXPECT_NE(released.find("\"B\"=dword:00000005"), std::string::npos);
    // The pointer five refers to v, so this assignment also changes the bytes that the next call
    // writes, in spite of its name.
    v = 6;
    ASSERT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"B", 0, REG_DWORD, five, 4), 0);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"", u"B"), 6u);
    // The new 6 is found in memory, but the file still holds the 5 from the moment of the release.
    EXPECT_EQ(slurp(hive_file()), released);
    EXPECT_TRUE(DeleteFileW(u"\\onboardflash\\system.hv"));
    // The flush reports success although nothing is written: after a release it must not bring the
    // deleted file back.
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), 0);
    EXPECT_FALSE(std::filesystem::exists(hive_file()));
    ASSERT_TRUE(sim::wince::reload_registry());
    // Neither 5 nor 6 is left, because the restart found no hive and took the default, which has
    // no B.
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"", u"B"), 0xDEADu);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Platform", u"A"), 1u);

    // A damaged hive is refused with its line and never rewritten.
    const std::string damaged = "[HKEY_LOCAL_MACHINE\\Platform]\n\"A\"=dwrod:1\n";
    std::ofstream(hive_file(), std::ios::binary) << damaged;
    std::string err;
    EXPECT_FALSE(sim::wince::reload_registry(&err));
    EXPECT_EQ(err, hive_file() + ":2: unknown value type 'dwrod'");
    EXPECT_EQ(RegSetValueExW(HKEY_LOCAL_MACHINE, u"B", 0, REG_DWORD, five, 4),
              LONG(ERROR_WRITE_FAULT));
    EXPECT_EQ(slurp(hive_file()), damaged);
    // The default becomes live again only once the damaged hive is out of the way.
    std::remove(hive_file().c_str());
    EXPECT_TRUE(sim::wince::reload_registry());
}

// Every save writes the hive whole, from its header to its end mark; a hive
// without either (empty, only its header, cut short at any line end, or
// with text behind the end mark) is refused and kept as it is.
TEST(WinceRegistry, AHiveThatIsNotWholeIsRefused) {
    write_registry(
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Platform]\n"
        "\"A\"=dword:1\n[HKEY_LOCAL_MACHINE\\init]\n\"Launch50\"=\"peku_start.exe\"\n");
    ASSERT_TRUE(sim::wince::reload_registry());
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), 0);
    const std::string whole = slurp(hive_file());
    // The mark and its line end are the last bytes of a whole hive, which is what tells a complete
    // save from one that was cut short.
    const std::string mark = std::string(sim::wince::HIVE_END_MARK) + "\n";
    // A search backwards that may start only at position 0 is a test for a prefix.
    ASSERT_EQ(whole.rfind("Windows Registry Editor Version 5.00\n", 0), 0u) << whole;
    ASSERT_GE(whole.size(), mark.size());
    ASSERT_EQ(whole.substr(whole.size() - mark.size()), mark) << whole;

    // The variants are no text at all, blank lines, the header alone, a key behind the end mark,
    // and a body with its header line removed.
    std::vector<std::string> broken = {"", "\n\n", "Windows Registry Editor Version 5.00\n",
                                       whole + "[HKEY_LOCAL_MACHINE\\After]\n",
                                       whole.substr(whole.find('\n') + 1)};
    // Adds the text up to and including each line end but the last. The condition stops at the
    // final line end, where the cut would be the whole file. The checks above matter for this
    // loop: since the text is known to end in a line end, find always has a hit until then.
    for (size_t at = whole.find('\n'); at + 1 < whole.size(); at = whole.find('\n', at + 1))
        broken.push_back(whole.substr(0, at + 1));
    for (const std::string& text : broken) {
        SCOPED_TRACE(text);
        std::ofstream(hive_file(), std::ios::binary | std::ios::trunc) << text;
        std::string err;
        EXPECT_FALSE(sim::wince::reload_registry(&err));
        EXPECT_EQ(err.rfind(hive_file() + ":", 0), 0u) << err;
        // The default does hold A, so reading it as missing shows that a refused hive is not
        // quietly replaced by the default.
        EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Platform", u"A"), 0xDEADu);
        EXPECT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), LONG(ERROR_WRITE_FAULT));
        EXPECT_EQ(slurp(hive_file()), text);
    }
    // The uncut text loads from the same path, so the refusals above came from the damage and
    // nothing else.
    std::ofstream(hive_file(), std::ios::binary | std::ios::trunc) << whole;
    ASSERT_TRUE(sim::wince::reload_registry());
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"Platform", u"A"), 1u);
    std::remove(hive_file().c_str());
    EXPECT_TRUE(sim::wince::reload_registry());
}

// Returns void because ASSERT_EQ leaves the function with a plain return. A failure therefore ends
// this helper and is recorded, but the test that called it goes on.
void set_dword(HKEY key, const char16_t* name, DWORD v) {
    ASSERT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), 0);
}

// The changes of a group stay in memory until its end, which saves them all
// in one save; a dropped group, or one whose save fails, puts every change
// back, and the hive keeps what it held.
TEST(WinceRegistry, AGroupIsSavedInOneSaveOrNotAtAll) {
    write_registry(
        "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\G]\n\"A\"=dword:1\n"
        "\"B\"=dword:2\n[HKEY_LOCAL_MACHINE\\G\\Sub]\n");
    ASSERT_TRUE(sim::wince::reload_registry());
    ASSERT_EQ(RegFlushKey(HKEY_LOCAL_MACHINE), 0);
    HKEY g;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"G", 0, 0, &g), 0);
    const std::string before = slurp(hive_file());

    // A group that is put back (dropped, or its save failed) and one saved.
    for (const char* how : {"dropped", "failed", "saved"}) {
        SCOPED_TRACE(how);
        // Both "failed" and "saved" ask for the save; only "dropped" does not. The failed round
        // differs just by the blocked temporary file.
        const bool fails = std::string(how) == "failed", keep = std::string(how) != "dropped";
        if (fails) std::filesystem::create_directory(hive_file() + ".new");
        sim::wince::begin_registry_group();
        set_dword(g, u"A", 10);
        // A is changed twice in the group so that putting it back must reach the 1 from before the
        // group, not the 10 in between.
        set_dword(g, u"A", 11);
        set_dword(g, u"C", 12);
        HKEY n;
        DWORD disp = 0;
        ASSERT_EQ(RegCreateKeyExW(g, u"New\\Deeper", 0, nullptr, 0, 0, nullptr, &n, &disp), 0);
        RegCloseKey(n);
        EXPECT_EQ(RegDeleteValueW(g, u"B"), 0);
        EXPECT_EQ(RegDeleteKeyW(g, u"Sub"), 0);
        EXPECT_EQ(RegFlushKey(g), 0) << "a flush inside a group waits for its end";
        EXPECT_EQ(slurp(hive_file()), before) << "nothing is saved before the group ends";
        // The thread that opened the group sees its own changes at once, although the file still
        // has the old text.
        EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"G", u"A"), 11u);
        // Dropping a group counts as success and returns 0. Only a save that was asked for and
        // could not be done returns an error.
        EXPECT_EQ(sim::wince::end_registry_group(keep), fails ? LONG(ERROR_WRITE_FAULT) : 0);
        // In the rounds that made no directory there is nothing to remove, which is not an error
        // for this call.
        std::filesystem::remove(hive_file() + ".new");
        // Saving has to be the last round: it changes G for good, and the checks below hold only
        // for a group that was put back.
        if (std::string(how) == "saved") break;
        EXPECT_EQ(slurp(hive_file()), before);
        EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"G", u"A"), 1u);
        EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"G", u"B"), 2u);
        EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"G", u"C"), 0xDEADu);
        EXPECT_EQ(RegOpenKeyExW(g, u"New", 0, 0, &n), LONG(ERROR_FILE_NOT_FOUND));
        ASSERT_EQ(RegOpenKeyExW(g, u"Sub", 0, 0, &n), 0);
        RegCloseKey(n);
        WCHAR name[8];
        DWORD chars = 8;
        // B was deleted after C had been added, so putting both back in any careless order could
        // leave B somewhere other than behind A.
        ASSERT_EQ(RegEnumValueW(g, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(std::u16string(name), u"B") << "a value comes back in its place";
    }
    RegCloseKey(g);
    ASSERT_TRUE(sim::wince::reload_registry());
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"G", u"A"), 11u);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"G", u"B"), 0xDEADu);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"G", u"C"), 12u);
    EXPECT_EQ(query_dword(HKEY_LOCAL_MACHINE, u"G\\New\\Deeper", u"X"), 0xDEADu);
    HKEY n;
    // query_dword gives the same answer for a missing key and a missing value, so the new key,
    // which has no values, is checked by opening it.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"G\\New\\Deeper", 0, 0, &n), 0);
    RegCloseKey(n);
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"G\\Sub", 0, 0, &n), LONG(ERROR_FILE_NOT_FOUND));

    // Another thread's registry call waits until the group has ended, so it
    // neither sees nor saves half of it.
    sim::wince::begin_registry_group();
    set_dword(HKEY_LOCAL_MACHINE, u"Half", 1);
    DWORD seen = 0;
    // Writes seen by reference; the main thread reads it only after join, so the two do not race.
    std::thread other([&] { seen = query_dword(HKEY_LOCAL_MACHINE, u"", u"Half"); });
    // Gives the other thread time to reach its call while the group is open. If it comes later
    // than that, it finds the group already dropped and reads the same 0xDEAD, so a slow machine
    // cannot make the test fail.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sim::wince::end_registry_group(false), 0);
    other.join();
    EXPECT_EQ(seen, 0xDEADu);
}

// Shortens CreateFileW to what the tests vary. The default access asks for writing too, which
// matters for read-only files, and failure is INVALID_HANDLE_VALUE, not null.
HANDLE create(const char16_t* name, DWORD disposition,
              DWORD access = GENERIC_READ | GENERIC_WRITE) {
    return CreateFileW(name, access, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Works on one folder and a few files under changing letter case, and checks which error each
// refused call leaves behind.
TEST(WinceFiles, CaseInsensitiveAndBarePaths) {
    ASSERT_TRUE(CreateDirectoryW(u"\\Temp", nullptr));
    EXPECT_FALSE(CreateDirectoryW(u"\\TEMP", nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    HANDLE h = create(u"\\Temp\\Data.Txt", CREATE_NEW);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n;
    EXPECT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
    CloseHandle(h);
    h = create(u"\\tEMP\\data.TXT", OPEN_EXISTING, GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(h, nullptr), 10u);
    // Three back from the end of ten bytes is position 7. Reading eight bytes from there succeeds
    // with the three that are left, and the zeroed buffer ends the string.
    EXPECT_EQ(SetFilePointer(h, -3, nullptr, FILE_END), 7u);
    char buf[8] = {};
    EXPECT_TRUE(ReadFile(h, buf, 8, &n, nullptr));
    EXPECT_EQ(n, 3u);
    EXPECT_STREQ(buf, "789");
    EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr)) << "opened for reading";
    CloseHandle(h);
    EXPECT_EQ(create(u"\\Temp\\data.txt", CREATE_NEW), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));

    // A name without a leading backslash is taken from the root of the device's file system, as
    // the host path checked below shows.
    h = create(u"bare.txt", CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    CloseHandle(h);
    EXPECT_TRUE(std::filesystem::exists(testsupport::device_folder() + "/fs/bare.txt"));
    EXPECT_EQ(GetFileAttributesW(u"\\BARE.TXT"), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    EXPECT_EQ(GetFileAttributesW(u"\\temp"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
    // A missing folder on the way gives "path not found", while a missing last part in an existing
    // folder gives "file not found".
    EXPECT_EQ(GetFileAttributesW(u"\\nothing\\x"), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(create(u"\\nothing.txt", OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    EXPECT_TRUE(MoveFileW(u"\\bare.txt", u"\\temp\\moved.txt"));
    // A move does not replace an existing file, whatever the case its name is written in. The
    // source stays, so the delete after it still finds it.
    EXPECT_FALSE(MoveFileW(u"\\temp\\moved.txt", u"\\Temp\\DATA.txt"));
    EXPECT_TRUE(DeleteFileW(u"\\Temp\\MOVED.TXT"));
    EXPECT_FALSE(DeleteFileW(u"\\Temp\\MOVED.TXT"));
    // The folder still holds data.txt. It can be removed only after that file, which also leaves
    // the disk as the test found it.
    EXPECT_FALSE(RemoveDirectoryW(u"\\temp"));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_DIR_NOT_EMPTY));
    EXPECT_TRUE(DeleteFileW(u"\\temp\\data.txt"));
    EXPECT_TRUE(RemoveDirectoryW(u"\\temp"));
}

// The board holds its registry hive while it runs: no program opens,
// copies, replaces, moves or deletes it, under any spelling of its name,
// until the hive is released.
TEST(WinceFiles, TheHiveIsHeldWhileTheBoardRuns) {
    write_registry("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Platform]\n");
    ASSERT_TRUE(sim::wince::reload_registry());
    // The first change is what writes the hive; before it there would be no file to hold on to.
    set_dword(HKEY_LOCAL_MACHINE, u"Held", 1);
    const std::string hive = slurp(hive_file());
    std::ofstream(testsupport::device_folder() + "/fs/other.txt") << "other";
    // Each lambda makes one attempt and closes whatever it got, so a call that wrongly succeeds
    // does not keep the file open for the cases after it.
    struct Case {
        const char* what;
        std::function<bool()> try_it;  // true when the call succeeded
    } cases[] = {
        {"open to read",
         [] {
             HANDLE h = create(u"\\OnboardFlash\\system.hv", OPEN_EXISTING, GENERIC_READ);
             if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
             return h != INVALID_HANDLE_VALUE;
         }},
        {"open to write in another spelling",
         [] {
             HANDLE h = create(u"\\ONBOARDFLASH\\.\\System.HV", CREATE_ALWAYS);
             if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
             return h != INVALID_HANDLE_VALUE;
         }},
        {"fopen rb",
         [] {
             FILE* f = __wrap_fopen("\\OnboardFlash\\system.hv", "rb");
             if (f) std::fclose(f);
             return f != nullptr;
         }},
        {"fopen wb",
         [] {
             FILE* f = __wrap_fopen("\\onboardflash\\system.hv", "wb");
             if (f) std::fclose(f);
             return f != nullptr;
         }},
        {"delete", [] { return DeleteFileW(u"\\OnboardFlash\\system.hv") != FALSE; }},
        {"copy from", [] { return CopyFileW(u"\\OnboardFlash\\system.hv", u"\\c", FALSE) != 0; }},
        {"copy over", [] { return CopyFileW(u"\\other.txt", u"\\OnboardFlash\\system.hv", 0); }},
        {"move", [] { return MoveFileW(u"\\OnboardFlash\\system.hv", u"\\moved.hv") != FALSE; }},
        {"move its folder", [] { return MoveFileW(u"\\OnboardFlash", u"\\Elsewhere") != FALSE; }},
    };
    for (const Case& c : cases) {
        // Cleared first, so that the sharing violation must come from this attempt and not from
        // the one before.
        SetLastError(0);
        EXPECT_FALSE(c.try_it()) << c.what;
        EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION)) << c.what;
        // Catches a call that reports failure after it has already emptied, moved or overwritten
        // the file.
        EXPECT_EQ(slurp(hive_file()), hive) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(testsupport::device_folder() + "/fs/c"));
    // The files beside it are free, and so is the hive once released.
    FILE* beside = __wrap_fopen("\\OnboardFlash\\beside.txt", "wb");
    ASSERT_NE(beside, nullptr);
    std::fclose(beside);
    EXPECT_TRUE(DeleteFileW(u"\\OnboardFlash\\beside.txt"));
    ASSERT_EQ(CeRegReleaseHive(HKEY_LOCAL_MACHINE, 0, 0, 0), 0);
    // The first case, refused in the loop, is run again unchanged: the release alone makes the
    // difference.
    EXPECT_TRUE(cases[0].try_it());
    EXPECT_TRUE(DeleteFileW(u"\\OnboardFlash\\system.hv"));
    std::remove((testsupport::device_folder() + "/fs/other.txt").c_str());
    EXPECT_TRUE(sim::wince::reload_registry());
}

TEST(WinceFiles, PathsLeavingTheFileSystemAreRefused) {
    // The file lies in the device folder, one level above fs, which is the root that programs see.
    std::string outside = testsupport::device_folder() + "/outside.txt";
    std::ofstream(outside) << "secret";
    // The link leads out of fs without any ".." in the path, so checking the text of a name is not
    // enough to refuse it.
    std::filesystem::create_directory_symlink(testsupport::device_folder(),
                                              testsupport::device_folder() + "/fs/link");
    for (const char16_t* p :
         {u"\\..\\outside.txt", u"..\\outside.txt", u"\\Windows\\..\\..\\outside.txt",
          u"\\link\\outside.txt", u"/../outside.txt"}) {
        EXPECT_EQ(create(p, OPEN_EXISTING, GENERIC_READ), INVALID_HANDLE_VALUE) << peku::to_utf8(p);
        // If this got through, it would empty the file; the comparison after the loop would
        // notice.
        EXPECT_EQ(create(p, CREATE_ALWAYS), INVALID_HANDLE_VALUE) << peku::to_utf8(p);
        EXPECT_EQ(GetFileAttributesW(p), INVALID_FILE_ATTRIBUTES) << peku::to_utf8(p);
        EXPECT_FALSE(CopyFileW(p, u"\\stolen.txt", FALSE)) << peku::to_utf8(p);
        EXPECT_EQ(__wrap_fopen(peku::to_utf8(p).c_str(), "r"), nullptr) << peku::to_utf8(p);
    }
    EXPECT_EQ(slurp(outside), "secret");
    EXPECT_EQ(GetFileAttributesW(u"\\stolen.txt"), INVALID_FILE_ATTRIBUTES);
    // Removes the link itself and not the folder it points to.
    std::filesystem::remove(testsupport::device_folder() + "/fs/link");
}

// Reads, lists, copies and shadows files that \Windows offers from ROM, and checks that none of
// them can be written or deleted.
TEST(WinceFiles, WindowsFolderFallsBackToRomFiles) {
    DWORD a = GetFileAttributesW(u"\\windows\\TST_USER.dll");
    EXPECT_EQ(a, DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_INROM));
    // The helper's default access includes writing, and that alone is what gets refused: the same
    // open for reading succeeds below.
    EXPECT_EQ(create(u"\\Windows\\tst_user.dll", OPEN_EXISTING), INVALID_HANDLE_VALUE)
        << "ROM files are read-only";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(DeleteFileW(u"\\Windows\\tst_user.dll"));
    HANDLE h = create(u"\\Windows\\tst_user.dll", OPEN_EXISTING, GENERIC_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    char magic[4];
    DWORD n;
    EXPECT_TRUE(ReadFile(h, magic, 4, &n, nullptr));
    // The first byte of an ELF file is not a letter, so the comparison starts at the second.
    EXPECT_EQ(std::string(magic + 1, 3), "ELF");
    CloseHandle(h);

    WIN32_FIND_DATAW fd;
    HANDLE f = FindFirstFileW(u"\\Windows\\TST_*.DLL", &fd);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    // FindFirstFileW has already filled in the first match, so the name is taken before the next
    // one is asked for.
    do names.push_back(peku::to_utf8(fd.cFileName));
    while (FindNextFileW(f, &fd));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
    FindClose(f);
    // The order of a directory listing is not part of the check.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"tst_klib.dll", "tst_stream.dll", "tst_user.dll"}));
    EXPECT_EQ(FindFirstFileW(u"\\Windows\\nothing*.dll", &fd), INVALID_HANDLE_VALUE);

    // Copies honour fail-if-exists; a copy into \Windows shadows the ROM file.
    ASSERT_TRUE(CreateDirectoryW(u"\\OnboardFlash\\Drv", nullptr));
    ASSERT_TRUE(CopyFileW(u"\\Windows\\tst_user.dll", u"\\OnboardFlash\\Drv\\copy.dll", TRUE));
    EXPECT_FALSE(CopyFileW(u"\\Windows\\tst_user.dll", u"\\onboardflash\\drv\\COPY.dll", TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_EXISTS));
    // No file was ever copied to that name, but the ROM file behind it counts as existing, so
    // fail-if-exists refuses the copy.
    EXPECT_FALSE(CopyFileW(u"\\OnboardFlash\\Drv\\copy.dll", u"\\Windows\\tst_klib.dll", TRUE));
    ASSERT_TRUE(CopyFileW(u"\\OnboardFlash\\Drv\\copy.dll", u"\\Windows\\shadow.dll", TRUE));
    // The archive attribute, without the ROM and read-only ones seen above, shows that a real file
    // answers here.
    EXPECT_EQ(GetFileAttributesW(u"\\Windows\\Shadow.dll"), DWORD(FILE_ATTRIBUTE_ARCHIVE));
    HMODULE m = LoadLibraryW(u"shadow.dll");
    EXPECT_NE(m, nullptr) << "a library copied into \\Windows loads";
    // The library is let go before its file is deleted.
    FreeLibrary(m);
    EXPECT_TRUE(DeleteFileW(u"\\Windows\\shadow.dll"));
    EXPECT_TRUE(DeleteFileW(u"\\OnboardFlash\\Drv\\copy.dll"));
    EXPECT_TRUE(RemoveDirectoryW(u"\\OnboardFlash\\Drv"));
}

// Checks the translation of line ends: text mode writes "\n" as CR LF and reads it back as "\n",
// while binary mode shows the bytes as stored.
TEST(WinceFiles, CRunTimeTextModeOnDevicePaths) {
    FILE* f = __wrap_fopen("\\Script.ins", "w");
    ASSERT_NE(f, nullptr);
    std::fputs("KOBLOADMDD 1\nsecond line\n", f);
    std::fclose(f);
    EXPECT_EQ(slurp(testsupport::device_folder() + "/fs/Script.ins"),
              "KOBLOADMDD 1\r\nsecond line\r\n");
    f = __wrap_fopen("\\script.INS", "r");
    ASSERT_NE(f, nullptr);
    char line[64];
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "KOBLOADMDD 1\n");
    ASSERT_NE(std::fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "second line\n");
    EXPECT_EQ(std::fgets(line, sizeof line, f), nullptr);
    std::fclose(f);
    f = __wrap_fopen("script.ins", "rb");
    ASSERT_NE(f, nullptr);
    // Twelve characters plus CR and LF are 14 bytes in binary mode, where text mode returned 13
    // characters for the same line.
    EXPECT_EQ(std::fread(line, 1, 14, f), 14u);
    EXPECT_EQ(std::string(line, 14), "KOBLOADMDD 1\r\n");
    EXPECT_EQ(std::fseek(f, 2, SEEK_SET), 0);
    EXPECT_EQ(std::fgetc(f), 'B');
    std::fclose(f);
    EXPECT_EQ(__wrap_fopen("\\Windows\\tst_user.dll", "r+b"), nullptr) << "ROM files are read-only";
    f = _wfopen(u"\\SCRIPT.ins", u"a");
    ASSERT_NE(f, nullptr);
    std::fputs("x\n", f);
    std::fclose(f);
    // The first line takes 14 bytes and the second 11 + 2 = 13, so the appended text starts at 27.
    // Append mode kept the old contents and translated the new line end too.
    EXPECT_EQ(slurp(testsupport::device_folder() + "/fs/Script.ins").substr(27), "x\r\n");
}

// Plays both ends of one loopback connection, with the client on its own thread, and follows it
// past the close of the peer.
TEST(WinceSockets, ListenAcceptSendReceive) {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(1, 1), &wsa), 0);
    SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(l, INVALID_SOCKET);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    // Port 0 lets the system choose a free one, so that runs side by side do not collide.
    // getsockname then reads the number back into the same structure.
    a.sin_port = 0;
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 1), 0);
    int len = sizeof a;
    ASSERT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // The port is copied as it stands, already in network byte order. The socket is listening by
    // now, so the client can connect even before accept is called.
    std::thread client([port = a.sin_port] {
        int c = ::ce_socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = port;
        to.sin_addr.s_addr = inet_addr("127.0.0.1");
        ::connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ce_send(c, "ping", 4, 0);
        char b[4];
        // Waits for the answer before closing, so that the server gets its "pong" out while the
        // connection is still open.
        ce_recv(c, b, 4, 0);
        closesocket(c);
    });
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(l, &rd);
    // Five seconds bound the wait, so a client that never connects fails the test instead of
    // hanging it.
    timeval tv{5, 0};
    ASSERT_EQ(select(0, &rd, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(FD_ISSET(l, &rd));
    sockaddr_in peer{};
    len = sizeof peer;
    SOCKET s = accept(l, reinterpret_cast<sockaddr*>(&peer), &len);
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");
    char b[8];
    EXPECT_EQ(recv(s, b, 4, 0), 4);
    EXPECT_EQ(std::string(b, 4), "ping");
    EXPECT_EQ(send(s, "pong", 4, 0), 4);
    // Once the thread has ended, its socket is closed for certain, and the next receive must
    // report the end of the stream with 0.
    client.join();
    EXPECT_EQ(recv(s, b, 4, 0), 0) << "peer closed";
    // The system may still accept the bytes or may already know of the reset, so both answers are
    // allowed. What counts is that the call returns at all.
    EXPECT_EQ(send(s, "late", 4, 0) >= 0 || WSAGetLastError() == WSAECONNRESET, true)
        << "no SIGPIPE";
    closesocket(s);
    closesocket(l);
    // A second close of the same socket is an error with its own code.
    EXPECT_EQ(closesocket(l), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
}

// Puts two entries of the same program into the launch list and checks that boot starts the one
// the other depends on first.
TEST(WinceBoot, LaunchListStartsProgramsInDependencyOrder) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"init", 0, nullptr, 0, 0, nullptr, &k, nullptr),
              0);
    const char16_t prog[] = u"tst_prog.exe";
    // The number 50 as two bytes with the low one first: entry 60 waits for entry 50.
    const BYTE dep[] = {50, 0};
    // Entry 60 is written before 50 on purpose of the check: starting in the order of the values
    // would give 60 first and fail.
    RegSetValueExW(k, u"Launch60", 0, REG_SZ, reinterpret_cast<const BYTE*>(prog), sizeof prog);
    RegSetValueExW(k, u"Depend60", 0, REG_BINARY, dep, sizeof dep);
    RegSetValueExW(k, u"Launch50", 0, REG_SZ, reinterpret_cast<const BYTE*>(prog), sizeof prog);
    RegCloseKey(k);
    std::string err;
    // Remembered because the record of started programs may hold entries from earlier boots.
    size_t before = sim::wince::recorded().started.size();
    EXPECT_EQ(sim::wince::boot(&err), 2);
    EXPECT_EQ(err, "");
    // The programs are recorded as started some time after boot returns. The loop polls for at
    // most 1000 * 10 ms, about ten seconds, and the assertion after it reports a timeout.
    for (int i = 0; i < 1000 && sim::wince::recorded().started.size() < before + 2; ++i) Sleep(10);
    auto started = sim::wince::recorded().started;
    ASSERT_EQ(started.size(), before + 2);
    EXPECT_EQ(started[before], 50u);
    EXPECT_EQ(started[before + 1], 60u);
    // Takes the launch list out again, so that a later boot in this process does not start the two
    // programs once more.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"init");
}

}  // namespace
