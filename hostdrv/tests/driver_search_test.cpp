// The module-type tables and the driver search path that the host driver and
// the library share.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "peku/driver_search.h"
#include "peku/module_types.h"
#include "sim/device_folder.h"
#include "testsupport/folders.h"

namespace {

using peku::find_module_type;
using peku::MODULE_TYPES_DEVICE;
using peku::MODULE_TYPES_KERNEL;

// Makes a string object so that EXPECT_EQ compares the characters; two char16_t pointers would be
// compared by address.
std::u16string text(const char16_t* s) { return s; }

TEST(ModuleTypes, BothRoadsHoldTheSameFortyRowsAndTheEndRow) {
    for (const auto* t : {&MODULE_TYPES_KERNEL, &MODULE_TYPES_DEVICE}) {
        u32 rows = 0;
        while (t->rows[rows].key != MDD_KEY_END) ++rows;
        EXPECT_EQ(rows, 40u);
        // Index 40 is the row right behind the forty counted ones, so the end row itself is
        // checked for empty texts.
        EXPECT_EQ(t->rows[40].module_id, 0xFFFF);
        EXPECT_EQ(t->rows[40].code[0], 0);
        EXPECT_EQ(t->rows[40].file[0], 0);
    }
    for (u32 i = 0; i < 40; ++i) {
        const module_type_entry& k = MODULE_TYPES_KERNEL.rows[i];
        const module_type_entry& d = MODULE_TYPES_DEVICE.rows[i];
        EXPECT_EQ(k.key, d.key);
        EXPECT_EQ(k.module_id, d.module_id);
        EXPECT_EQ(text(k.code), text(d.code));
        std::u16string kf = text(k.file), df = text(d.file);
        // Nine is the length of "_peku.dll": "mdda24_peku.dll" has 15 characters, the first 6 give
        // "mdda24", and with ".dll" added that must be the device table's name.
        EXPECT_EQ(kf.substr(0, kf.size() - 9) + u".dll", df) << i;
        EXPECT_EQ(kf.substr(kf.size() - 9), u"_peku.dll") << i;
    }
    // The loop only compares the tables with each other, so a row misplaced in both would pass;
    // these fixed rows, the last one among them, catch that.
    EXPECT_EQ(text(MODULE_TYPES_KERNEL.rows[12].file), u"mdda24_peku.dll");
    EXPECT_EQ(text(MODULE_TYPES_DEVICE.rows[12].file), u"mdda24.dll");
    EXPECT_EQ(text(MODULE_TYPES_KERNEL.rows[39].code), u"TMD");
    EXPECT_EQ(text(MODULE_TYPES_KERNEL.rows[39].file), u"mddtmd_peku.dll");
}

TEST(ModuleTypes, LookupByKeyAndForTheA15KeyByVariant) {
    // Key 0x8015 gives A15 for variants 3, 6 and 8 and B15 for 0, 2 and 7; the other keys are
    // found by key alone, as 0xA012 is with variant 9.
    struct {
        u16 key, variant;
        const char16_t* code;  // null: no row
    } cases[] = {
        {0x8015, 0, u"B15"},  {0x8015, 2, u"B15"}, {0x8015, 3, u"A15"}, {0x8015, 6, u"A15"},
        {0x8015, 7, u"B15"},  {0x8015, 8, u"A15"}, {0x8024, 2, u"A24"}, {0x8032, 0, u"A32"},
        {0x8132, 0, u"B32"},  {0x8FFF, 0, u"SMM"}, {0xA012, 9, u"TMD"}, {0x8025, 0, nullptr},
        {0xFFFF, 0, nullptr},
    };
    for (const auto& c : cases) {
        const module_type_entry* row = find_module_type(MODULE_TYPES_KERNEL, c.key, c.variant);
        if (!c.code) {
            EXPECT_EQ(row, nullptr) << std::hex << c.key;
            continue;
        }
        // An ASSERT, because the next line dereferences the row.
        ASSERT_NE(row, nullptr) << std::hex << c.key;
        EXPECT_EQ(text(row->code), c.code) << std::hex << c.key << " variant " << c.variant;
    }
    EXPECT_EQ(text(find_module_type(MODULE_TYPES_DEVICE, 0x8015, 7)->file), u"mddb15.dll");
}

// A device folder with the folders a booted board has.
class DriverSearch : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(sim::device_folder() + "/fs/Windows");
    }
    testsupport::DeviceFolder folder_;

    // device_dir is empty for the root or starts with a slash. The temporary stream closes at the
    // end of its statement, so the content is written out before a search runs.
    void put(const std::string& device_dir, const std::string& name, const std::string& content) {
        const std::string dir = sim::device_folder() + "/fs" + device_dir;
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/" + name) << content;
    }
    // A missing file reads as an empty string, so tests compare with content that is not empty.
    std::string host_file(const std::string& device_path) {
        std::ifstream f(sim::device_folder() + "/fs" + device_path);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    char16_t path_[peku::DRIVER_PATH_CHARS];
};

TEST_F(DriverSearch, TriesWindowsThenTheFlashThenTheRootThenTheBareName) {
    // The ROM shows in \Windows.
    EXPECT_EQ(peku::find_driver_file(path_, u"pekuiisr.dll"), ERR_OK);
    EXPECT_EQ(text(path_), u"\\Windows\\pekuiisr.dll");

    put("", "root.dll", "r");
    EXPECT_EQ(peku::find_driver_file(path_, u"root.dll"), ERR_OK);
    EXPECT_EQ(text(path_), u"\\root.dll");

    // root.dll now lies in the flash and in the root. The expected path names \Windows because a
    // flash hit is copied there first.
    put("/OnboardFlash/TARNEK/MDD", "root.dll", "f");
    EXPECT_EQ(peku::find_driver_file(path_, u"root.dll"), ERR_OK);
    EXPECT_EQ(text(path_), u"\\Windows\\root.dll") << "the flash comes before the root";

    // The differing contents show which copy survives: "f" in \Windows would mean the flash file
    // had replaced it.
    put("/Windows", "both.dll", "w");
    put("/OnboardFlash/TARNEK/MDD", "both.dll", "f");
    EXPECT_EQ(peku::find_driver_file(path_, u"both.dll"), ERR_OK);
    EXPECT_EQ(text(path_), u"\\Windows\\both.dll");
    EXPECT_EQ(host_file("/Windows/both.dll"), "w") << "an existing file is never overwritten";

    EXPECT_EQ(peku::find_driver_file(path_, u"none.dll"), ERR_PROGRAM_MISSING);
    // On failure the path still holds the bare name, provided it fits.
    EXPECT_EQ(text(path_), u"none.dll");
}

TEST_F(DriverSearch, AFileOnlyInTheFlashIsCopiedToWindowsAndFoundThere) {
    put("/OnboardFlash/TARNEK/MDD", "mdda24_peku.dll", "driver");
    EXPECT_EQ(peku::find_driver_file(path_, u"mdda24_peku.dll"), ERR_OK);
    EXPECT_EQ(text(path_), u"\\Windows\\mdda24_peku.dll");
    EXPECT_EQ(host_file("/Windows/mdda24_peku.dll"), "driver");
}

TEST_F(DriverSearch, ANameTooLongForThePathIsNotFoundAndNeverCut) {
    // The name alone fills the whole buffer and leaves no room for the terminator, so even the
    // bare name cannot be stored and the path must come back empty.
    const std::u16string name(peku::DRIVER_PATH_CHARS, u'a');
    EXPECT_EQ(peku::find_driver_file(path_, name.c_str()), ERR_PROGRAM_MISSING);
    EXPECT_EQ(path_[0], 0);
}

}  // namespace
