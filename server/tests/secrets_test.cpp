// The WLAN keys as a host client meets them: a board with a wireless
// adapter takes keys from a macro client's settings write and from an
// application's stored copy, keeps them in its registry hive, and no remote
// road hands one back: the settings read hides them, the hive cannot be
// opened through the file commands, and neither the module EEPROM, the
// flash nor the memory that the memory and EEPROM reads reach holds a key
// after the calls.
#include <dirent.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "board/addrmap.h"
#include "kobwce.h"
#include "library.h"
#include "peku/host_mailbox.h"
#include "peku/settings.h"
#include "server_board.h"
#include "sim/board_image.h"

namespace {

using namespace srv_test;

const std::string ADDRESS = own_address();

// The CPU module with its EEPROM and a wireless adapter, peku_ms.exe on it.
class WirelessBoard : public ServedBoard {
  public:
    WirelessBoard()
        : ServedBoard(ADDRESS, testsupport::BootOptions().with_config(
                                   "numbering = \"linear\"\n[cpu]\nslot = 0\nlayer = 0\n"
                                   "type = 0x0600\neeprom = { type = 2, size = 8192 }\n"
                                   "[network]\nwireless = true\n")) {}
};
const bool registered = (::testing::AddGlobalTestEnvironment(new WirelessBoard), true);

// Four keys no other data of the board holds.
bytes the_keys() {
    bytes k(WLAN_KEYS_SIZE);
    for (size_t i = 0; i < k.size(); ++i) k[i] = u8(0xC3 ^ (i * 37));
    return k;
}

// Where any 8 bytes of one key appear in data; npos when none.
size_t find_key(const u8* data, size_t size) {
    const bytes keys = the_keys();
    for (size_t key = 0; key < 4; ++key)
        for (size_t at = 0; at + 8 <= WLAN_KEY_SIZE; at += 8) {
            const u8* piece = keys.data() + key * WLAN_KEY_SIZE + at;
            if (const void* p = memmem(data, size, piece, 8))
                return size_t(static_cast<const u8*>(p) - data);
        }
    return std::string::npos;
}
size_t find_key(const bytes& b) { return find_key(b.data(), b.size()); }

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Every file below dir but the hive, with its path.
void each_file(const std::string& dir, const std::function<void(const std::string&)>& f) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string path = dir + "/" + n;
        if (e->d_type == DT_DIR)
            each_file(path, f);
        else if (e->d_type == DT_REG && path != sim::wince::registry_hive_path())
            f(path);
    }
    ::closedir(d);
}

TEST(WlanKeys, NoRemoteRoadHandsAKeyBack) {
    auto c = serving_macro_client(ADDRESS, 10000);
    ASSERT_TRUE(c->connected());

    // A macro client writes the record with its keys; the write is queued
    // and its result fetched.
    wlan_settings w{};
    w.tag = SETTINGS_TAG;
    w.version = 2;
    w.one = 1;
    w.mark = 0x80;
    w.automatic = 1;
    w.key_flag = 1;
    std::strcpy(w.name, "plant-net");
    const bytes keys = the_keys();
    std::memcpy(w.key, keys.data(), sizeof w.key);
    bytes tail(4);
    put16(tail, 0, HOST_SUB_WLAN);
    const u8* raw = reinterpret_cast<const u8*>(&w);
    tail.insert(tail.end(), raw, raw + sizeof w);
    tail.resize(4 + SRV_WLAN_SIZE);
    EXPECT_EQ(c->call(long_frame(SRV_SET_SETTINGS, tail)), error_reply(0x7E, HOST_QUEUED));
    bytes result;
    for (int i = 0; i < 3000; ++i) {
        result = c->call(hex("77 F4 10 00 7E 8F"));
        if (result != error_reply(0x77, HOST_BUSY)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(to_hex(result), "77 01 0C 00 7E 08 02 00 00 00 00 00") << "the write succeeded";
    // An application stores its copy of the record (EEPROM area 41).
    ASSERT_TRUE(lib_process_attach());
    connection_record* cpu = nullptr;
    ASSERT_EQ(kob_connect_cpu(0, LIB_OWN_SLOT, 0, nullptr, &cpu), ERR_OK);
    ASSERT_EQ(kob_write_eep_wlan(cpu, &w), ERR_OK);
    // The board keeps the keys, in its hive alone.
    const std::string hive = slurp(sim::wince::registry_hive_path());
    ASSERT_NE(hive.find("\"Keys\"=hex:c3,e6"), std::string::npos) << "the keys are in force";

    // The settings read: the flag, no key.
    const bytes read = c->call(hex("7E F4 02 00 90 01"));
    ASSERT_EQ(read.size(), SRV_SETTINGS_HEAD + SRV_WLAN_SIZE) << to_hex(read);
    EXPECT_EQ(get16(read, SRV_SETTINGS_HEAD + WLAN_KEY_FLAG_OFFSET), 1);
    EXPECT_EQ(find_key(read), std::string::npos);

    // The hive through the file commands, under any spelling and in any
    // mode: refused, to read it and to write it over (which left the board
    // with an empty registry at its next start), and the hive is unchanged.
    for (const char* name : {"\\OnboardFlash\\system.hv", "\\onboardflash\\SYSTEM.HV",
                             "\\OnboardFlash\\..\\OnboardFlash\\.\\system.hv"})
        for (u8 mode : {SRV_OPEN_READ, SRV_OPEN_WRITE, SRV_OPEN_APPEND, SRV_OPEN_READ_UPDATE,
                        SRV_OPEN_REPLACE}) {
            const bytes r = c->call(open_frame(mode, name));
            ASSERT_GE(r.size(), 2u) << name;
            EXPECT_EQ(r[1], 0) << name << " mode " << int(mode) << ": " << to_hex(r);
        }
    EXPECT_EQ(slurp(sim::wince::registry_hive_path()), hive);

    // What the EEPROM, flash, file and memory reads reach: every file of the
    // device folder but the hive (the module EEPROMs, the flash, the file
    // system) and the board's RAM, after the calls.
    each_file(testsupport::device_folder(), [](const std::string& path) {
        const std::string text = slurp(path);
        EXPECT_EQ(find_key(reinterpret_cast<const u8*>(text.data()), text.size()),
                  std::string::npos)
            << path;
    });
    const u8* ram = reinterpret_cast<const u8*>(uintptr_t(board::RAM_UNCACHED));
    const size_t at = find_key(ram, board::RAM_SIZE);
    EXPECT_EQ(at, std::string::npos) << "in RAM at +0x" << std::hex << at;
    EXPECT_EQ(kob_exit_cpu(&cpu), ERR_OK);
    kob_exit_lib();
    lib_process_detach();
}

}  // namespace
