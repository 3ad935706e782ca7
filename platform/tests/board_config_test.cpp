// The board configuration: a board with three modules loads and builds,
// malformed ones are refused with the line and the fault, and EEPROM images
// and the flash persist in the device folder.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "board/access.h"
#include "board/addrmap.h"
#include "peku/crc.h"
#include "peku/flash_header.h"
#include "sim/board.h"
#include "sim/test_module.h"
#include "testsupport/folders.h"

namespace {

// Turns configuration text into boards and checks the parsed values, the registers and memories of
// the built board, and the message when either step refuses. Parsing and building are separate:
// text faults come from parse_board_config, while faults that only a model or a file can show come
// from build_board. Both return an empty result and put the reason in err. The persistence tests
// build several boards on one temporary folder and destroy each before the next, so what a later
// board knows must come from the files.
constexpr const char* kThree = R"(numbering = "linear"
[cpu]
slot = 0
layer = 0

[[module]]
slot = 1
model = "test"
type = 0x0101
settings = { fifo_depth = 4 }

[[module]]
slot = 5
layer = 2
model = "plain"
type = 0x0102
variant = 7
eeprom = { type = 4, size = 4096 }

[[module]]
slot = 15
layer = 15
model = "test"
type = 0x0103
revision = 9
windows = [{ kind = "fixed", base = 0x2000, size = 64 }]
)";

// A file that cannot be opened gives an empty vector, so a missing file shows up as a wrong size.
std::vector<u8> file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(BoardConfig, ThreeModulesLoadAndBuild) {
    std::string err;
    // The name is only a label for messages; the text comes from memory.
    auto cfg = sim::parse_board_config(kThree, "board.toml", &err);
    ASSERT_TRUE(cfg) << err;
    ASSERT_EQ(cfg->modules.size(), 3u);
    // The text gives the CPU no type, so this is the default.
    EXPECT_EQ(cfg->cpu.id.type_code, 0x600);
    EXPECT_EQ(cfg->modules[1].slot, 5);
    EXPECT_EQ(cfg->modules[1].layer, 2);
    EXPECT_EQ(cfg->modules[1].eeprom.type, 4);
    EXPECT_EQ(cfg->modules[0].ints.at("fifo_depth"), 4);
    ASSERT_EQ(cfg->modules[2].windows.size(), 1u);
    EXPECT_EQ(cfg->modules[2].windows[0].k, sim::window_layout::kind::fixed);

    auto b = sim::build_board(*cfg, "", &err);
    ASSERT_TRUE(b) << err;
    // The dynamic_cast proves that the model name picked the class, and not just that some module
    // is there.
    EXPECT_NE(dynamic_cast<sim::TestModule*>(b->module(1, 0)), nullptr);
    // The addresses in these tests have the slot as high digit and slot plus layer, modulo 16, as
    // low digit: slot 5 layer 2 gives 0x57, slot 15 layer 15 gives 0xFE.
    EXPECT_EQ(b->bus_address(5, 2), 0x57);
    // A module register is found by bus address times 256 plus register number, times 2 for 16-bit
    // registers. Register 6 holds the variant, register 4 the type and register 66 the base of the
    // first window.
    EXPECT_EQ(board::reg_read16(board::MODULE_REG16_BASE + ((0x57 << 8) | 6) * 2), 7);
    EXPECT_EQ(board::reg_read16(board::MODULE_REG16_BASE + ((0xFE << 8) | 4) * 2), 0x0103);
    EXPECT_EQ(board::reg_read16(board::MODULE_REG16_BASE + ((0xFE << 8) | 66) * 2), 0x2000);
    ASSERT_NE(b->module(5, 2)->eeprom(), nullptr);
    // The EEPROM's address is the bus address shifted left by one: 0x57 becomes 0xAE.
    EXPECT_EQ(b->module(5, 2)->eeprom()->address(), 0xAE);
    EXPECT_EQ(b->module(5, 2)->eeprom()->size(), 4096u);
}

TEST(BoardConfig, MalformedConfigurationsNameTheLineAndTheFault) {
    const std::string cpu = "[cpu]\nslot = 0\n";
    struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"[cpu]\nslot = 0\nlayer = = 1\n", "board.toml:3:"},
        {cpu + "[[module]]\nslot = 1\nmodle = \"test\"\n",
         "board.toml:5: unknown key 'modle' in module"},
        {cpu + "[[module]]\nslot = 16\nmodel = \"test\"\n",
         "board.toml:3: module: slot 16 is outside 0 to 15"},
        {cpu + "[[module]]\nslot = 1\nlayer = 16\n",
         "board.toml:5: 'layer' is 16, outside 0 to 15"},
        {cpu + "[[module]]\nslot = 1\nmodel = \"scope\"\n",
         "board.toml:5: no module model 'scope'"},
        {cpu + "[[module]]\nslot = 1\ntype = \"A24\"\n", "board.toml:5: 'type' must be an integer"},
        {cpu + "[[module]]\nslot = 1\n[[module]]\nslot = 1\n",
         "board.toml:5: module: bus address 0x11 (slot 1, layer 0) is taken"},
        {cpu + "[[module]]\nslot = 2\nwindows = [{ kind = \"sliding\" }]\n",
         "board.toml:5: window kind 'sliding'"},
        {cpu + "[[module]]\nslot = 2\nwindows = [{ size = 100 }]\n",
         "board.toml:5: window 'size' must be a power of two"},
        {cpu + "[[module]]\nlayer = 2\n", "board.toml:3: module needs a 'slot'"},
        {"numbering = \"diagonal\"\n" + cpu, "board.toml:1: numbering 'diagonal'"},
        {"[[module]]\nslot = 1\n", "board.toml:1: no [cpu] table"},
        {"numbering = \"box\"\n[cpu]\nslot = 0x11\nlayer = 4\n",
         "board.toml:2: cpu: layer 4 is outside 0 to 3"},
        // What the TOML parser must never see: refused before it.
        {"numbering = \"linear\"\n\xEF\xBB\xAF\n" + cpu,
         "board.toml:2: character U+FEEF is not allowed outside strings and comments"},
        {cpu + "layer = 0 \xEF\xAC\xA6\n",
         "board.toml:3: character U+FB26 is not allowed outside strings and comments"},
        {cpu + "layer\x01 = 0\n",
         "board.toml:3: character U+0001 is not allowed outside strings and comments"},
        {cpu + "layer = 0\r\r\n", "board.toml:3: character U+000D is not allowed"},
        {cpu + "# \xFF\n", "board.toml:3: the text is not valid UTF-8"},
        {cpu + "# \xC0\xAF overlong\n", "board.toml:3: the text is not valid UTF-8"},
        {cpu + "# \xED\xA0\x80 a surrogate\n", "board.toml:3: the text is not valid UTF-8"},
        {cpu + "[[module]]\nslot = 1\nmodel = \"te\xE2\x82\"\n",
         "board.toml:5: the text is not valid UTF-8"},
        {"s = \"\"\"\n\xEF\xBB\xAF\"\"\"\n\xEF\xBB\xAF\n" + cpu,
         "board.toml:3: character U+FEEF is not allowed"},
        // A quote where no string can begin opens none (found by fuzzing).
        {"a = 9\"\xEF\xBB\xAF", "board.toml:1: character U+FEEF is not allowed"},
        {cpu + "layer = 0 '\xEF\xAC\xA6'\n", "board.toml:3: character U+FB26 is not allowed"},
        // Nor does one inside a bare value, which runs to a blank or a delimiter.
        {"Yed = [0, 3/&&=''\xEF\xBB\xAF&&]\n", "board.toml:1: character U+FEEF is not allowed"},
        {"a = 3/=\"\xC3\xA9\"\n", "board.toml:1: character U+00E9 is not allowed"},
        {"\"\"\"numberdd\"\\\xEF\xBB\xBB\\/d", "board.toml:1: an escape in a string is not valid"},
        {"a = \"x\\\xC3\xA9\"\n", "board.toml:1: an escape in a string is not valid"},
    };
    for (const auto& c : cases) {
        std::string err;
        auto cfg = sim::parse_board_config(c.text, "board.toml", &err);
        EXPECT_FALSE(cfg) << c.text;
        // rfind from position 0 tests only the start, so a message may go on after the text given
        // in the case.
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << "got: " << err << "\nwanted: " << c.message;
    }
    // Outside ASCII is fine inside strings and comments, and after a
    // byte-order mark.
    std::string err;
    // The same characters that were refused above are accepted here, since they stand in comments
    // and in a quoted string.
    auto fine = sim::parse_board_config(
        "\xEF\xBB\xBF# Gr\xC3\xBC\xC3\x9F\xEF\xBB\xAF\n" + cpu +
            "[[module]]\nslot = 1\neeprom = { image = \"\xEF\xBB\xAF.bin\" } # \xEF\xAC\xA6\n",
        "board.toml", &err);
    ASSERT_TRUE(fine) << err;
    EXPECT_EQ(fine->modules[0].eeprom.image, "\xEF\xBB\xAF.bin");
    // A setting the model refuses is reported when the board is built.
    auto cfg = sim::parse_board_config(
        cpu + "\n[[module]]\nslot = 1\nmodel = \"test\"\nsettings = { colour = 3 }\n", "board.toml",
        &err);
    // Parsing succeeds because only the model knows which settings it takes.
    ASSERT_TRUE(cfg) << err;
    EXPECT_FALSE(sim::build_board(*cfg, "", &err));
    EXPECT_EQ(err.rfind("board.toml:4: module model 'test' takes no setting 'colour'", 0), 0u)
        << err;
    EXPECT_FALSE(sim::load_board_config("/nonexistent/board.toml", &err));
    EXPECT_NE(err.find("/nonexistent/board.toml"), std::string::npos);
}

TEST(BoardConfig, StatePersistsInTheDeviceFolder) {
    const testsupport::TempDir tmp("board-config-test");
    const std::string& dir = tmp.path();
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // it is loaded.
        std::ofstream(dir + "/board.toml") << kThree;
        std::string err;
        auto cfg = sim::load_board_config(dir + "/board.toml", &err);
        ASSERT_TRUE(cfg) << err;
        auto b = sim::build_board(*cfg, dir, &err);
        ASSERT_TRUE(b) << err;
        // Each EEPROM got its file with a valid header; the flash its boot record.
        std::vector<u8> e = file_bytes(dir + "/eeprom/slot05-layer02.bin");
        ASSERT_EQ(e.size(), 4096u);
        u32 crc;
        // The header's checksum is kept at byte 124 and covers the 124 bytes before it.
        std::memcpy(&crc, e.data() + 124, 4);
        EXPECT_EQ(crc, peku::crc32(e.data(), 124));
        // The type code is at bytes 12 and 13, low byte first.
        EXPECT_EQ(e[12] | e[13] << 8, 0x0102);
        // The CPU gets an EEPROM file as well, though the configuration describes none for it.
        EXPECT_TRUE(std::filesystem::exists(dir + "/eeprom/slot00-layer00.bin"));
        flash_header h;
        std::memcpy(&h, b->flash().contents() + FLASH_HEADER_OFFSET, sizeof h);
        EXPECT_EQ(h.format, FLASH_HEADER_FORMAT);
        EXPECT_EQ(h.os_type, 2u);
        EXPECT_EQ(h.os_start, IMAGE_SLOT_A);
        // Change both, as the kernel or a tool would.
        std::vector<u8> changed = b->module(5, 2)->eeprom()->contents();
        // Byte 200 lies behind the header and its checksum, so the header stays valid.
        changed[200] = 0x42;
        b->module(5, 2)->eeprom()->load(changed);
        // contents() points into the flash itself, so this changes it directly, without flash
        // commands.
        b->flash().contents()[IMAGE_SLOT_A] = 0x11;
    }
    {
        std::string err;
        auto cfg = sim::load_board_config(dir + "/board.toml", &err);
        ASSERT_TRUE(cfg) << err;
        auto b = sim::build_board(*cfg, dir, &err);
        ASSERT_TRUE(b) << err;
        // The first board is gone by now, so both values were read back from the folder.
        EXPECT_EQ(b->module(5, 2)->eeprom()->contents()[200], 0x42);
        EXPECT_EQ(b->flash().contents()[IMAGE_SLOT_A], 0x11);
    }
}

TEST(BoardConfig, ImageFilesAndTheDefaultBoard) {
    const testsupport::TempDir tmp("board-config-test");
    const std::string& dir = tmp.path();
    // The image is written under a plain file name, which the configuration repeats; the board
    // looks for it in the folder given to build_board.
    std::vector<u8> img = sim::build_eeprom_image({0x0777, 1, 2}, 2048);
    std::ofstream(dir + "/m.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(img.data()), long(img.size()));
    std::string text =
        "[cpu]\nslot = 0\n[[module]]\nslot = 3\neeprom = { image = \"m.bin\", size = 2048 }\n";
    std::string err;
    auto cfg = sim::parse_board_config(text, "board.toml", &err);
    ASSERT_TRUE(cfg) << err;
    {
        auto b = sim::build_board(*cfg, dir, &err);
        ASSERT_TRUE(b) << err;
        EXPECT_EQ(b->module(3, 0)->eeprom()->contents(), img);
    }
    cfg->modules[0].eeprom.image = "missing.bin";
    // EEPROM files are named by slot and layer, so moving to an unused slot keeps the earlier
    // board's file out of this case.
    cfg->modules[0].slot = 4;
    EXPECT_FALSE(sim::build_board(*cfg, dir, &err));
    // The configuration was edited after parsing, but it still carries the line of the module's
    // header.
    EXPECT_EQ(err, "board.toml:3: the EEPROM image 'missing.bin' cannot be read");
    cfg->modules[0].eeprom.image = "m.bin";
    // The image has 2048 bytes; it is refused and not cut to fit.
    cfg->modules[0].eeprom.size = 1024;
    cfg->modules[0].slot = 5;
    EXPECT_FALSE(sim::build_board(*cfg, dir, &err));
    EXPECT_EQ(
        err, "board.toml:3: the EEPROM image 'm.bin' is 2048 bytes, larger than the EEPROM's 1024");

    // The board file in the source tree has to load and build too, so a change to the format that
    // breaks it shows here.
    auto def = sim::load_board_config(std::string(PEKU_SOURCE_DIR) + "/device/board.toml", &err);
    ASSERT_TRUE(def) << err;
    auto b = sim::build_board(*def, "", &err);
    ASSERT_TRUE(b) << err;
    EXPECT_NE(b->module(1, 0), nullptr);
}

// The flash's block-lock bits are kept beside flash.bin: a new flash takes
// them from the configuration, later runs from the file, which every lock
// change replaces.
TEST(BoardConfig, FlashLockBitsPersistBesideTheFlash) {
    const testsupport::TempDir dir("board_config_test");
    const std::string cpu = "[cpu]\nslot = 0\n";
    auto build = [&](const std::string& flash, std::string* err) {
        auto cfg = sim::parse_board_config(cpu + flash, "board.toml", err);
        return cfg ? sim::build_board(*cfg, dir.path(), err) : nullptr;
    };
    std::string err;
    {
        auto b = build("[flash]\nlocked = [3, 200]\n", &err);
        ASSERT_TRUE(b) << err;
        EXPECT_TRUE(b->flash().locked(3));
        EXPECT_TRUE(b->flash().locked(200));
        EXPECT_FALSE(b->flash().locked(4));
        // Unlock block 3, lock block 5, as the kernel's flash service does.
        constexpr u32 BLOCK = 0x20000;
        // Each change takes two writes to an address in the block: 0x60, then 0xD0 to unlock or
        // 0x01 to lock. Block 5 starts at 5 * 0x20000 = 0xA0000.
        for (auto [block, confirm] : {std::pair<u32, u16>{3, 0xD0}, {5, 0x01}}) {
            board::reg_write16(board::FLASH_BASE + block * BLOCK, 0x60);
            board::reg_write16(board::FLASH_BASE + block * BLOCK, confirm);
        }
        EXPECT_FALSE(b->flash().locked(3));
        EXPECT_TRUE(b->flash().locked(5));
    }
    // One byte for each of the 256 blocks, still there after the board is destroyed.
    EXPECT_EQ(file_bytes(dir.path() + "/flash.locks").size(), 256u);
    {
        // If the configuration counted, every block would be locked. Blocks 3 and 6 being open
        // shows that the file decided.
        auto b = build("[flash]\nlocked = \"all\"\n", &err);
        ASSERT_TRUE(b) << err;
        EXPECT_FALSE(b->flash().locked(3)) << "the kept bits win over the configuration";
        EXPECT_TRUE(b->flash().locked(5));
        EXPECT_TRUE(b->flash().locked(200));
        EXPECT_FALSE(b->flash().locked(6));
    }
    // A damaged lock file is refused and kept.
    struct Case {
        std::string bytes, message;
    } cases[] = {
        {std::string(10, '\0'), "/flash.locks is 10 bytes, expected 256"},
        {std::string(7, '\0') + '\2' + std::string(248, '\0'), "/flash.locks: byte 7 is neither"},
    };
    for (const Case& c : cases) {
        // Opening the stream empties the file first, so it holds exactly the bytes of the case.
        std::ofstream(dir.path() + "/flash.locks", std::ios::binary) << c.bytes;
        EXPECT_FALSE(build("", &err));
        // The fault lies in the lock file, so the message starts with that file's path and not
        // with a configuration line.
        EXPECT_EQ(err.rfind(dir.path() + c.message, 0), 0u) << err;
        auto kept = file_bytes(dir.path() + "/flash.locks");
        // A refused build must not replace the file, so its bytes are compared with what was
        // written.
        EXPECT_EQ(std::string(kept.begin(), kept.end()), c.bytes);
    }
    // Without a configuration a new flash is all unlocked.
    std::filesystem::remove(dir.path() + "/flash.locks");
    // Both files have to go: the flash counts as new only without its earlier state.
    std::filesystem::remove(dir.path() + "/flash.bin");
    auto b = build("", &err);
    ASSERT_TRUE(b) << err;
    // 0 and 255 are the first and last block; 3 and 5 were changed earlier in the test.
    for (u32 block : {0u, 3u, 5u, 255u}) EXPECT_FALSE(b->flash().locked(block)) << block;
    // The board is released before the failing builds below, which use the same folder.
    b.reset();
    for (const char* bad : {"[flash]\nlocked = \"some\"\n", "[flash]\nlocked = [256]\n",
                            "[flash]\nlock = \"all\"\n"}) {
        EXPECT_FALSE(build(bad, &err)) << bad;
        EXPECT_EQ(err.rfind("board.toml:4: ", 0), 0u) << err;
    }
}
