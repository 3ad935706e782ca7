// The library's direct road to the modules in the test's own process, on a
// rack with gaps: the CPU module at slot 0, a test module identified from
// its EEPROM at slot 1 (with a temperature sensor on its I2C bus), modules
// identified from their registers only at slots 3 (EEPROM at 0xAE) and 4
// (register 4 reads 6), and one whose register 4 reads 0 at slot 5.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "kobwce.h"
#include "lib_board.h"
#include "library.h"
#include "peku/eeprom_layout.h"
#include "sim/board.h"
#include "sim/clock.h"
#include "testsupport/board.h"

namespace {

constexpr u16 TEST_PORT = 0x200;
constexpr u8 SENSOR = 0x92;

testsupport::BootedBoard* g_board = new testsupport::BootedBoard(
    {.config = "numbering = \"linear\"\n"
               "[cpu]\nslot = 0\ntype = 0x0600\nrevision = 1\neeprom = { type = 2, size = 8192 }\n"
               "[[module]]\nslot = 1\nmodel = \"test\"\ntype = 0x0F01\nvariant = 1\nrevision = 1\n"
               "eeprom = { type = 2, size = 8192 }\nsettings = { temperature_sensor = 1 }\n"
               "windows = [{ kind = \"fixed\", size = 256, base = 0x200, enabled = true }]\n"
               "[[module]]\nslot = 3\nmodel = \"plain\"\ntype = 0x0123\nvariant = 5\nrevision = 3\n"
               "eeprom = { type = 4, size = 4096, bytes = [255] }\n"
               "[[module]]\nslot = 4\nmodel = \"plain\"\ntype = 6\nrevision = 2\n"
               "eeprom = { type = 3, size = 4096, bytes = [255] }\n"
               "[[module]]\nslot = 5\nmodel = \"plain\"\ntype = 0\n"
               "eeprom = { type = 2, size = 4096, bytes = [255] }\n",
     .quiet_unclaimed = true});
const bool registered = (::testing::AddGlobalTestEnvironment(g_board), true);

sim::Board& rack() { return *g_board->board(); }
sim::I2cEeprom& eeprom_of(u16 slot) { return *rack().module(slot, 0)->eeprom(); }
u32 bus_status() { return board::reg_read32(board::CARRIER_BASE + CARRIER_STATUS); }

// Restores a module's EEPROM after a test that writes it.
class KeptEeprom {
  public:
    explicit KeptEeprom(u16 slot) : e_(eeprom_of(slot)), saved_(e_.contents()) {}
    ~KeptEeprom() { e_.load(saved_); }

  private:
    sim::I2cEeprom& e_;
    std::vector<u8> saved_;
};

// A module put on the bus for one test.
class ExtraModule {
  public:
    ExtraModule(u8 address, u8 eeprom_type) : address_(address), m_(sim::module_identity{0x42}) {
        if (eeprom_type)
            m_.set_eeprom(std::make_unique<sim::I2cEeprom>(0xA0, std::vector<u8>{}, ""),
                          eeprom_type);
        rack().carrier().attach(address_, &m_);
    }
    ~ExtraModule() { rack().carrier().attach(address_, nullptr); }

  private:
    u8 address_;
    sim::ModuleModel m_;
};

using ModuleAccess = lib_test::Library;

board_record* board0() { return lib_find_board(0); }
// The bus address of a slot at layer 0.
u16 at(u16 slot) { return lib_encode_bus_address(slot, 0); }
constexpr u8 EXTRA = 0x02;  // slot 0, layer 2: no probe reaches it

TEST_F(ModuleAccess, ConfigurationAccessesCheckTheBus) {
    u16 v = 0;
    EXPECT_EQ(kob_read_config_reg(0, 1, 0, MREG_TYPE, &v), 0u);
    EXPECT_EQ(v, 0x0F01);
    EXPECT_EQ(kob_write_config_reg(0, 1, 0, 0x90, 0xBEEF), 0u);
    EXPECT_EQ(kob_read_config_reg(0, 1, 0, 0x90, &v), 0u);
    EXPECT_EQ(v, 0xBEEF);

    // An empty position: the value read is kept, bit 16 cleared, 0x0502 stored.
    v = 0;
    EXPECT_EQ(kob_read_config_reg(0, 2, 0, MREG_TYPE, &v), ERR_NO_MODULE);
    EXPECT_EQ(v, 0xFFFF);
    EXPECT_EQ(bus_status() & CARRIER_STATUS_TIMEOUT, 0u);
    EXPECT_EQ(lib_get_pending_error(), ERR_NO_MODULE);
    lib_set_pending_error(ERR_OK);
    EXPECT_EQ(kob_write_config_reg(0, 2, 0, 0x90, 1), ERR_NO_MODULE);
    lib_set_pending_error(ERR_OK);
    EXPECT_EQ(kob_read_config_reg(3, 1, 0, MREG_TYPE, &v), ERR_NO_BOARD);
    EXPECT_EQ(lib_get_pending_error(), ERR_NO_BOARD);
    lib_set_pending_error(ERR_OK);

    u8 b = 0;
    EXPECT_EQ(lib_config_write_byte(board0(), at(1), 0x92, 0x5A), ERR_OK);
    EXPECT_EQ(lib_config_read_byte(board0(), at(1), 0x92, &b), ERR_OK);
    EXPECT_EQ(b, 0x5A);
    EXPECT_EQ(lib_config_read_byte(board0(), at(2), 0x92, &b), ERR_NO_MODULE);
    lib_set_pending_error(ERR_OK);
}

TEST_F(ModuleAccess, PortsTakeOnlyAlignedTwoByteAccesses) {
    board_record* b = board0();
    alignas(4) u16 data[3] = {0x1234, 0, 0};
    EXPECT_EQ(op_port1_write(b, TEST_PORT, 2, data), ERR_OK);
    EXPECT_EQ(op_port1_read(b, TEST_PORT, 2, data + 1), ERR_OK);
    EXPECT_EQ(data[1], 0x1234);
    auto* odd = reinterpret_cast<u16*>(reinterpret_cast<u8*>(data) + 1);
    EXPECT_EQ(op_port1_read(b, TEST_PORT, 2, odd), ERR_NO_OS_KIND);
    EXPECT_EQ(op_port1_write(b, TEST_PORT, 4, data), ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
}

TEST_F(ModuleAccess, PageWritesNeverCrossAPageAndWaitForTheWriteCycle) {
    KeptEeprom keep(1);
    sim::I2cEeprom& e = eeprom_of(1);
    e.clear_page_log();
    u8 data[40];
    for (u8 i = 0; i < 40; ++i) data[i] = static_cast<u8>(0xC0 + i);
    u64 before = sim::board_time_ns();
    ASSERT_EQ(op_eeprom_write(board0(), at(1), 30, sizeof data, data), ERR_OK);
    ASSERT_EQ(e.page_log().size(), 3u);
    EXPECT_EQ(e.page_log()[0].address, 30u);
    EXPECT_EQ(e.page_log()[0].length, 2u);
    EXPECT_EQ(e.page_log()[1].address, 32u);
    EXPECT_EQ(e.page_log()[1].length, 32u);
    EXPECT_EQ(e.page_log()[2].address, 64u);
    EXPECT_EQ(e.page_log()[2].length, 6u);
    // Pages two and three were addressed while the page before was being
    // written, and the read right after the last page polls through its cycle.
    u8 back[40] = {};
    ASSERT_EQ(op_eeprom_read(board0(), at(1), 30, sizeof back, back), ERR_OK);
    EXPECT_GE(sim::board_time_ns() - before, 3 * 2'000'000u);
    EXPECT_EQ(std::memcmp(back, data, sizeof data), 0);
    EXPECT_EQ(rack().module(1, 0)->config_read(MREG_SEMAPHORE), 0);
}

TEST_F(ModuleAccess, TransferPrologueFailures) {
    u8 buf[4];
    // A busy byte that never clears.
    ASSERT_EQ(kob_write_config_reg(0, 1, 0, MREG_SEMAPHORE, 1), 0u);
    EXPECT_EQ(op_eeprom_read(board0(), at(1), 0, 4, buf), ERR_BUS_SEMAPHORE);
    EXPECT_EQ(lib_get_pending_error(), ERR_BUS_SEMAPHORE);
    // A pending error stops every transfer before it starts.
    EXPECT_EQ(op_i2c_access(board0(), at(1), SENSOR, 0, nullptr, 2, buf), ERR_BUS_SEMAPHORE);
    lib_set_pending_error(ERR_OK);
    // Counts above 255 are refused before the bus is touched (the busy byte
    // would answer 0xA4E0 otherwise).
    EXPECT_EQ(op_i2c_access(board0(), at(1), SENSOR, 0, nullptr, 256, buf), ERR_IN_PARAM_COUNT);
    EXPECT_EQ(lib_get_pending_error(), ERR_IN_PARAM_COUNT);
    lib_set_pending_error(ERR_OK);
    EXPECT_EQ(op_i2c_access(board0(), at(1), SENSOR, 256, buf, 0, nullptr), ERR_OUT_PARAM_COUNT);
    lib_set_pending_error(ERR_OK);
    ASSERT_EQ(kob_write_config_reg(0, 1, 0, MREG_SEMAPHORE, 0), 0u);

    // EEPROM types other than 2, 3 and 4 have no EEPROM to talk to.
    for (u8 type : {0, 1, 5}) {
        ExtraModule m(EXTRA, type);
        EXPECT_EQ(op_eeprom_read(board0(), EXTRA, 0, 4, buf), ERR_NO_EEPROM) << int(type);
        EXPECT_EQ(lib_get_pending_error(), ERR_NO_EEPROM);
        lib_set_pending_error(ERR_OK);
    }
    // An EEPROM transfer to an empty position.
    EXPECT_EQ(op_eeprom_read(board0(), at(2), 0, 4, buf), ERR_NO_MODULE);
    lib_set_pending_error(ERR_OK);
}

TEST_F(ModuleAccess, I2cDevicesOnTheModule) {
    u8 t[2] = {};
    EXPECT_EQ(kob_access_i2c_device(0, 1, 0, SENSOR, 0, nullptr, 2, t), 0u);
    EXPECT_EQ((t[0] << 8) | t[1], 25 * 256);
    // A device nobody answers for: 0x0D0D stored after the addressing
    // attempts, the busy byte freed.
    EXPECT_EQ(kob_access_i2c_device(0, 1, 0, 0x94, 0, nullptr, 2, t), ERR_EEPROM_ACCESS);
    EXPECT_EQ(lib_get_pending_error(), ERR_EEPROM_ACCESS);
    // The export clears the pending error before it starts.
    EXPECT_EQ(kob_access_i2c_device(0, 1, 0, SENSOR, 0, nullptr, 2, t), 0u);
    EXPECT_EQ(kob_access_i2c_device(3, 1, 0, SENSOR, 0, nullptr, 2, t), ERR_NO_BOARD);
    lib_set_pending_error(ERR_OK);
}

TEST_F(ModuleAccess, IdentificationFromTheEepromOrTheRegisters) {
    struct Case {
        u16 slot;
        error_code result;
        module_ident_record want;
    } cases[] = {
        {1, ERR_OK, {0x0F01, 1, 0, 0x41, 0, 0}},
        // EEPROM bytes 15 and 17 read 0xFF: the variant's high byte is 0xFF,
        // the revision's high byte stays 0.
        {3, ERR_OK, {0x0123, 0xFF05, 0, 0x43, 0, 0}},
        {4, ERR_OK, {0x0600, 0xFF00, 0, 0x42, 0, 0}},
        {5, ERR_MODULE_UNKNOWN, {0xF00D, 0xBAAD, 0, 0, 0xBAAD, 0}},
    };
    for (const Case& c : cases) {
        module_ident_record r{};
        EXPECT_EQ(op_module_ident(board0(), at(c.slot), &r), c.result) << c.slot;
        EXPECT_EQ(std::memcmp(&r, &c.want, sizeof r), 0)
            << c.slot << ": " << std::hex << r.type << " " << r.variant << " " << r.revision;
    }
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);  // 0x0C02 is not stored
}

TEST_F(ModuleAccess, TheMapMarksEveryModuleAcrossTheGaps) {
    u16 map[16];
    std::memset(map, 0xEE, sizeof map);
    ASSERT_EQ(kob_find_modules(0, map), 0u);
    // Bus addresses 0x00, 0x11, 0x33, 0x44 and 0x55.
    const u16 want[16] = {0x0001, 0x0002, 0, 0x0008, 0x0010, 0x0020};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(map[i], want[i]) << i;
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
    EXPECT_EQ(kob_find_modules(3, map), ERR_NO_BOARD);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);

    // Any other failure ends the scan and leaves the caller's map alone.
    ExtraModule m(EXTRA, 0);
    std::memset(map, 0xEE, sizeof map);
    EXPECT_EQ(kob_find_modules(0, map), ERR_NO_EEPROM);
    EXPECT_EQ(map[0], 0xEEEE);
    lib_set_pending_error(ERR_OK);
}

TEST_F(ModuleAccess, ModuleInfoRewritesAnOldTypeWordAndKeepsTheHeaderValid) {
    module_info info{};
    ASSERT_EQ(kob_get_module_info(0, 1, 0, &info), 0u);
    EXPECT_EQ(info.type, 0x0F01);
    EXPECT_EQ(info.variant, 1);
    EXPECT_EQ(info.revision, 0x0041);

    KeptEeprom keep(1);
    std::vector<u8> image = eeprom_of(1).contents();
    image[12] = 0x00;
    image[13] = 0x05;
    image[17] = 0x02;  // the high byte of the revision word
    sim::seal_eeprom_header(image);
    eeprom_of(1).load(image);
    ASSERT_EQ(kob_get_module_info(0, 1, 0, &info), 0u);
    EXPECT_EQ(info.type, 0x00EE);
    EXPECT_EQ(info.revision, 0x0241);
    EXPECT_EQ(eeprom_of(1).contents()[12], 0xEE);
    EXPECT_EQ(eeprom_of(1).contents()[13], 0x00);
    EXPECT_EQ(kob_validate_eeprom(0, 1, 0), 0u);

    // Registers only: the revision's high byte comes from EEPROM byte 17.
    ASSERT_EQ(kob_get_module_info(0, 3, 0, &info), 0u);
    EXPECT_EQ(info.type, 0x0123);
    EXPECT_EQ(info.variant, 5);
    EXPECT_EQ(info.revision, 0xFF43);
    EXPECT_EQ(kob_get_module_info(0, 2, 0, &info), ERR_NO_MODULE);
    lib_set_pending_error(ERR_OK);
}

TEST_F(ModuleAccess, BoardInfoAndProductionDataOfArea27) {
    board_info info{};
    ASSERT_EQ(kob_get_board_info(0, &info), 0u);
    EXPECT_EQ(info.cpu_type, 0x0600);
    EXPECT_EQ(info.variant, 0);
    EXPECT_EQ(info.production, 0u);  // no area 27

    KeptEeprom keep(0);
    ASSERT_EQ(kob_create_eeprom_area(0, 0, 0, 27, 22, 0), 0u);
    u8 area[22] = {4, 0, 0x78, 0x56, 0x34, 0x12, 0xDD, 0xCC, 0xBB, 0xAA};
    std::memcpy(area + 10, "CPU-X", 5);
    area[21] = 9;
    ASSERT_EQ(kob_write_eeprom_area(0, 0, 0, 27, 0, sizeof area, area), 0u);
    ASSERT_EQ(kob_get_board_info(0, &info), 0u);
    EXPECT_EQ(info.variant, 9);
    EXPECT_EQ(info.production, 0x12345678u);

    module_info mi{};
    u32 w1 = 0, w2 = 0;
    char name[12];
    ASSERT_EQ(kob_get_module_info_ex(0, 0, 0, &mi, &w1, &w2, name), 0u);
    EXPECT_EQ(w1, 0x12345678u);
    EXPECT_EQ(w2, 0xAABBCCDDu);
    EXPECT_STREQ(name, "CPU-X");
    EXPECT_EQ(mi.zero4, 9);
    // Without the area: the fixed answers, and nothing left pending.
    ASSERT_EQ(kob_get_module_info_ex(0, 1, 0, &mi, &w1, &w2, name), 0u);
    EXPECT_EQ(w1, 0xFFFFFFFFu);
    EXPECT_EQ(w2, 0u);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);

    // No probed position answers.
    rack().carrier().attach(0x00, nullptr);
    info = {};
    EXPECT_EQ(kob_get_board_info(0, &info), 0u);
    rack().carrier().attach(0x00, &rack().cpu());
    EXPECT_EQ(info.cpu_type, 0xFFFF);
    EXPECT_EQ(info.production, 0u);
    EXPECT_EQ(lib_get_pending_error(), ERR_OK);
}

TEST_F(ModuleAccess, ConnectByExplicitSlot) {
    connection_record* own = connect();
    connection_record* same = nullptr;
    EXPECT_EQ(kob_connect_cpu(0, 0, 0, nullptr, &same), 0u);
    EXPECT_EQ(same, own);
    EXPECT_EQ(own->reference_count, 2);
    connection_record* test_module = nullptr;
    EXPECT_EQ(kob_connect_cpu(0, 1, 0, nullptr, &test_module), 0u);
    ASSERT_NE(test_module, nullptr);
    EXPECT_EQ(test_module->bus_address, 0x11);
    EXPECT_NE(test_module, own);
    connection_record* none = nullptr;
    // The automatic search finds no module flagged as a CPU module: every
    // identification's flags word is 0 on this board.
    EXPECT_EQ(kob_connect_cpu_int(0, LIB_OWN_SLOT, 0, &none), ERR_NO_MODULE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(kob_connect_cpu(0, 2, 0, nullptr, &none), ERR_NO_MODULE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(lib_get_pending_error(), ERR_NO_MODULE);
    lib_set_pending_error(ERR_OK);
}

TEST_F(ModuleAccess, TwoThreadsNeverInterleaveTheirBits) {
    std::vector<u8> want(eeprom_of(1).contents().begin(), eeprom_of(1).contents().begin() + 64);
    std::atomic<int> bad{0};
    auto reader = [&] {
        lib_thread_attach();
        for (int i = 0; i < 10; ++i) {
            u8 got[64] = {};
            if (kob_read_eeprom(0, 1, 0, 0, sizeof got, got) != 0 ||
                std::memcmp(got, want.data(), sizeof got) != 0)
                ++bad;
        }
        lib_thread_detach();
    };
    std::thread a(reader), b(reader);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
