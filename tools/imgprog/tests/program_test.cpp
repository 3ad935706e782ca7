// imgprog.exe on a booted board: the image write into the slot that is not
// running, the boot record, the maintenance options and their refusals, in
// test-mode time (its sleeps and flash polls pass at once).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "peku/flash_header.h"
#include "sim/board_image.h"
#include "sim/boot_record.h"
#include "sim/clock.h"
#include "sim/image_file.h"
#include "sim/wince.h"
#include "testsupport/board.h"

namespace {

// Runs the whole program with a command line and console input on a simulated board, then checks
// its exit code, its printed text, the resets, the file system power calls and the bytes left in
// flash. Each test gets a new board, and one test may run the program several times, each run
// starting from the flash the last one left. A successful write leaves the file system off, so a
// run turns it on before it starts. The power-cut tests build on the same fixture and put the
// flash back to a saved state before each cut.
const bool booted = testsupport::boot_once(testsupport::BootOptions().capture());

const char* const CONFIG = "numbering = \"linear\"\n[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\n";

class Imgprog : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        resets_ = 0;
        // A reset is counted and the test goes on, so that it can look at the flash afterwards.
        // The handler keeps a pointer to this fixture, which is why TearDown replaces it with an
        // empty one.
        sim::set_power_handler([this](sim::power_event e, const std::string&) {
            if (e == sim::power_event::reset) ++resets_;
        });
        board_ = testsupport::board_from_text(CONFIG);
        ASSERT_TRUE(board_);
        // Throws away what the board printed while it was built, so that the first run's text
        // stands alone.
        testsupport::take_output();
    }
    void TearDown() override {
        // A run that ended in a reset left the file system off; the next test needs it on.
        FileSystemPowerFunction(FSNOTIFY_POWER_ON);
        board_.reset();
        sim::set_power_handler({});
        sim::set_clock_mode(sim::clock_mode::real_time);
    }
    sim::Flash& flash() { return board_->flash(); }
    flash_header header() {
        flash_header h;
        std::memcpy(&h, flash().contents() + FLASH_HEADER_OFFSET, sizeof h);
        return h;
    }
    // Copies the record straight into the flash model's memory. This needs no erase, can set bits
    // as well as clear them, and puts nothing into the command log.
    void set_header(const flash_header& h) {
        std::memcpy(flash().contents() + FLASH_HEADER_OFFSET, &h, sizeof h);
    }
    // Puts a file into \OnboardFlash.
    void put_file(const char16_t* name, const std::vector<u8>& bytes) {
        // Opening the stream truncates an existing file, so a test can reuse one name for file
        // after file.
        std::ofstream f(sim::wince::host_path(std::u16string(u"\\OnboardFlash\\") + name),
                        std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    bool exists(const char16_t* path) {
        return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
    }
    // Whether \OnboardFlash holds the file, seen from the device folder
    // (while the file system is off, too).
    bool kept(const char16_t* name) {
        return std::filesystem::exists(
            sim::wince::host_path(std::u16string(u"\\OnboardFlash\\") + name));
    }
    // Runs imgprog with a command line and console input; its exit code,
    // and its output in out_.
    int run(const std::u16string& args, const std::string& input = "") {
        FileSystemPowerFunction(FSNOTIFY_POWER_ON);  // as after the last run's reset
        std::string why;
        // The recorded list grows over the whole test. Its length is taken after the call that
        // turns the file system on, so power_ receives just the calls made by the program in this
        // run.
        const u32 power_calls = u32(sim::wince::recorded().file_system_power.size());
        const int code =
            sim::wince::run_program(u"imgprog " + args, true, &why, sim::wince::text_input(input));
        out_ = testsupport::take_output();
        auto fs = sim::wince::recorded().file_system_power;
        power_.assign(fs.begin() + power_calls, fs.end());
        return code;
    }
    bool slot_holds(u32 slot, const std::vector<u8>& image) {
        return std::memcmp(flash().contents() + slot, image.data(), image.size()) == 0;
    }

    std::unique_ptr<sim::Board> board_;
    int resets_ = 0;
    std::string out_;
    // The file system power calls of the last run in order: 2 turns it off, 1 turns it on.
    std::vector<u32> power_;
};

// The seed changes the contents, so that two images of one size can be told apart in the slots.
// The start and launch addresses are fixed, and the tests look for them in the boot record.
std::vector<u8> image(u32 size, u32 seed = 1, u32 version = 0x00014305) {
    sim::image_spec s;
    s.size = size;
    s.seed = seed;
    s.version = version;
    s.start = 0xA0100000;
    s.launch = 0xA0101000;
    return sim::make_image_file(s);
}

// A value set in the live registry, saved in its hive file.
DWORD set_changed_value(DWORD v) {
    sim::wince::reload_registry();  // as after the last run's restart
    return RegSetValueExW(HKEY_LOCAL_MACHINE, u"Changed", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v),
                          4);
}

// 0xDEAD stands for a missing value. The tests store 3 and 7, so it cannot be mistaken for a
// stored one.
DWORD changed_value() {
    DWORD v = 0, size = 4, type = 0;
    if (RegQueryValueExW(HKEY_LOCAL_MACHINE, u"Changed", nullptr, &type,
                         reinterpret_cast<BYTE*>(&v), &size) != ERROR_SUCCESS)
        return 0xDEAD;
    return v;
}

TEST_F(Imgprog, EmptyCommandLinePrintsTheUsage) {
    EXPECT_EQ(run(u""), 1);
    EXPECT_EQ(out_,
              "\nimgprog for Y-A0E 1.L.001\n\n"
              "Usage: 'imgprog FILENAME'         -> write FILENAME as CE image to flash\n"
              "       'imgprog --reboot'         -> force reboot of Y-A0E\n"
              "       'imgprog --erase-fs'       -> erase flash file system\n"
              "       'imgprog --erase-registry' -> erase registry settings\n"
              "       'imgprog --autoboot'       -> update KOBbrd autoboot settings\n");
}

TEST_F(Imgprog, WritesTheOtherSlotThenTheRecordAndResets) {
    // An odd size of three blocks: its last byte is written as a padded word.
    const auto first = image(2 * FLASH_BLOCK_SIZE + 1001, 1);
    put_file(u"test.img", first);
    put_file(u"Regchanges.dat", {1});
    ASSERT_EQ(set_changed_value(3), 0);
    ASSERT_EQ(run(u"\\OnboardFlash\\test.img"), 0) << out_;
    // The registry is released and its hive deleted, the change file kept.
    EXPECT_FALSE(kept(u"system.hv"));
    EXPECT_TRUE(kept(u"Regchanges.dat"));
    // The reload plays the restart: with the hive file gone, the value stored before the run must
    // be missing.
    ASSERT_TRUE(sim::wince::reload_registry());
    EXPECT_EQ(changed_value(), 0xDEADu);
    // The size is 2 * 131072 + 1001 = 263145 bytes. The last 1001 bytes take a third sector, which
    // gives three dashes and three cells.
    EXPECT_NE(out_.find("Opening \\OnboardFlash\\test.img\nImage version is 1.C.005\n"
                        "File checksum OK\nFile size is 263145 bytes\n"
                        "Writing Image at 0x580000\n#: sector rewritten\n*: sector unchanged\n"
                        "|---|\n|###|\nNeeded to rewrite 3 of 3 sectors\n"
                        "Image successfully written\nReleasing Registry\n"
                        "\n***Resetting now! Connection will get lost!***\n"),
              std::string::npos)
        << out_;
    EXPECT_EQ(resets_, 1);
    // Off for the write, on again after it, and off once more before the reset. A run that fails
    // in the slot stops after the second call.
    EXPECT_EQ(power_, (std::vector<u32>{2, 1, 2}));
    EXPECT_TRUE(slot_holds(IMAGE_SLOT_B, first));
    flash_header h = header();
    EXPECT_EQ(h.os_start, IMAGE_SLOT_B);
    EXPECT_EQ(h.image_version, 0x00014305u);
    EXPECT_EQ(h.image_size, first.size());
    EXPECT_EQ(h.marker, FLASH_MARKER_WRITTEN);
    EXPECT_EQ(h.image_start, 0xA0100000u);
    EXPECT_EQ(h.image_launch, 0xA0101000u);
    EXPECT_EQ(h.slot_b_version, 0x00014305u);
    EXPECT_EQ(h.slot_b_size, first.size());
    EXPECT_EQ(h.slot_a_size, 0u);  // the factory record's running image

    // Running from slot B: the next image goes to slot A, B's words stay.
    const auto second = image(FLASH_BLOCK_SIZE, 2, 0x00014306);
    put_file(u"second.img", second);
    ASSERT_EQ(run(u"\\OnboardFlash\\second.img"), 0) << out_;
    // The record now names slot B as the running one, so the target changes to slot A, 0x500000
    // bytes below 0x580000. Slot B's version and size must survive, for they still describe the
    // image there.
    EXPECT_NE(out_.find("Writing Image at 0x080000\n"), std::string::npos);
    h = header();
    EXPECT_EQ(h.os_start, IMAGE_SLOT_A);
    EXPECT_EQ(h.slot_a_version, 0x00014306u);
    EXPECT_EQ(h.slot_a_size, second.size());
    EXPECT_EQ(h.slot_b_version, 0x00014305u);
    EXPECT_EQ(h.slot_b_size, first.size());
    EXPECT_TRUE(slot_holds(IMAGE_SLOT_A, second));
    EXPECT_TRUE(slot_holds(IMAGE_SLOT_B, first));

    // The first image again into slot B, which already holds it: every
    // cell a star, and the record still rewritten.
    ASSERT_EQ(run(u"\\OnboardFlash\\test.img"), 0) << out_;
    EXPECT_NE(out_.find("|---|\n|***|\nNeeded to rewrite 0 of 3 sectors\n"), std::string::npos);
    EXPECT_EQ(header().os_start, IMAGE_SLOT_B);
    EXPECT_EQ(resets_, 3);
}

TEST_F(Imgprog, ALockedRecordBlockIsStillRewritten) {
    const u32 block1 = board::FLASH_BASE + FLASH_HEADER_OFFSET;
    board::reg_write16(block1, 0x60);
    board::reg_write16(block1, 0x01);
    // Back to array reads after the lock command (0x60, 0x01); otherwise the program would read
    // status words where the boot record should be. The write succeeds because the erase sequence
    // unlocks the block first.
    board::reg_write16(block1, 0xFF);
    ASSERT_TRUE(flash().locked(1));
    put_file(u"test.img", image(0x8000));
    ASSERT_EQ(run(u"\\OnboardFlash\\test.img"), 0) << out_;
    EXPECT_EQ(header().os_start, IMAGE_SLOT_B);
}

TEST_F(Imgprog, RefusedFilesLeaveTheFlashUntouched) {
    auto truncated = image(0x4000);
    truncated.resize(truncated.size() - 5);
    auto bad_crc = image(0x4000);
    bad_crc[100] ^= 1;
    struct Case {
        const char* what;
        std::vector<u8> file;
        const char* line;
    };
    // Each file fails at a different check: too short for a trailer, a trailer moved by five
    // bytes, one flipped bit in the body, and a valid image two bytes larger than the slot's
    // 5242880.
    const Case cases[] = {
        {"255 bytes", std::vector<u8>(255, 0), "Error 0x0507 extracting Image Version\n"},
        {"truncated trailer", truncated, "Error 0xACE0 extracting Image Version\n"},
        {"bad CRC", bad_crc, "File checksum Error\nCRC Error in Image file\n"},
        {"above 5 MB", image(IMAGE_SLOT_SIZE + 2),
         "Image file of 5242882 bytes does not fit the image slot of 5242880 bytes\n"},
    };
    const flash_header before = header();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_file(u"bad.img", c.file);
        // Cleared for each case, so that an empty log afterwards shows that this refusal came
        // before any flash command.
        flash().clear_command_log();
        EXPECT_EQ(run(u"\\OnboardFlash\\bad.img"), 1);
        EXPECT_NE(out_.find(c.line), std::string::npos) << out_;
        EXPECT_TRUE(flash().command_log().empty());
    }
    EXPECT_EQ(std::memcmp(&before, flash().contents() + FLASH_HEADER_OFFSET, sizeof before), 0);
    EXPECT_EQ(resets_, 0);

    EXPECT_EQ(run(u"missing.img"), 1);
    EXPECT_NE(out_.find("Open Imagefile failed (2)\n"), std::string::npos) << out_;
}

TEST_F(Imgprog, AnErasedOrForeignRecordIsReported) {
    put_file(u"test.img", image(0x8000));
    // The image is good in both rounds, so the refusal comes from the record alone. The first
    // round looks like erased flash, with every bit set; the second has an OS start that is
    // neither slot's address.
    for (u32 os_type : {0xFFFFFFFFu, 2u}) {
        flash_header h = header();
        h.os_type = os_type;
        h.os_start = os_type == 2 ? 0x123456 : 0xFFFFFFFF;
        set_header(h);
        EXPECT_EQ(run(u"\\OnboardFlash\\test.img"), 1);
        char line[128];
        std::snprintf(line, sizeof line,
                      "Flash header seems to be corrupt (OS type = %x, OS start = %x). "
                      "Aborting!\n",
                      h.os_type, h.os_start);
        EXPECT_NE(out_.find(line), std::string::npos) << out_;
    }
    EXPECT_EQ(resets_, 0);
}

TEST_F(Imgprog, ASlotThatDoesNotProgramEndsBeforeTheRecord) {
    const flash_header before = header();
    put_file(u"test.img", image(2 * FLASH_BLOCK_SIZE));
    flash().inject_program_error(true);
    EXPECT_EQ(run(u"\\OnboardFlash\\test.img"), 2);
    flash().inject_program_error(false);
    // Sectors are counted from the start of the flash: 0x580000 / 0x20000 = 44. The progress line
    // breaks off before its first cell, and ace0 is the code for programmed data that does not
    // compare. The record is rewritten after the slot, so it must still be the old one.
    EXPECT_NE(out_.find("|--|\n|\nError ace0 at sector 44. Aborting\nTry again!\n"
                        "Only 0 of 262144 bytes written\n"),
              std::string::npos)
        << out_;
    EXPECT_EQ(std::memcmp(&before, flash().contents() + FLASH_HEADER_OFFSET, sizeof before), 0);
    EXPECT_EQ(power_, (std::vector<u32>{2, 1}));
    EXPECT_EQ(resets_, 0);
}

TEST_F(Imgprog, RebootAnywhereInTheCommandLine) {
    // The option is looked for inside the whole command line, so a file name that contains it
    // restarts the board, and no such file has to exist.
    EXPECT_EQ(run(u"\\OnboardFlash\\my--reboot.img"), 0);
    EXPECT_NE(out_.find("***Resetting now! Connection will get lost!***"), std::string::npos);
    EXPECT_EQ(resets_, 1);
}

TEST_F(Imgprog, AutobootAsksAndTogglesTheFlag) {
    struct Case {
        std::string answer;
        u32 flags_before, flags_after;
        const char* lines;
    };
    // The flag means off, so a set bit reads as disabled and a yes clears it. Both y and Y count
    // as yes; any other answer here leaves the record alone, still with exit code 0.
    const Case cases[] = {
        {"y", FLASH_FLAG_AUTOBOOT_OFF, 0,
         "Autoboot is currently disabled.\nDo you want to enable autoboot on kobbrd? (y/n)"
         "Autoboot successfully updated\n... exiting\n"},
        {"Y", 0, FLASH_FLAG_AUTOBOOT_OFF,
         "Autoboot is currently enabled.\nDo you want to disable autoboot on kobbrd? (y/n)"
         "Autoboot successfully updated\n... exiting\n"},
        {"n", FLASH_FLAG_AUTOBOOT_OFF, FLASH_FLAG_AUTOBOOT_OFF, "(y/n)Nothing to do ... exiting\n"},
        {"", 0, 0, "(y/n)Nothing to do ... exiting\n"},  // end of input: not a yes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        flash_header h = header();
        h.flags = c.flags_before;
        set_header(h);
        EXPECT_EQ(run(u"--autoboot", c.answer), 0);
        EXPECT_NE(out_.find(c.lines), std::string::npos) << out_;
        EXPECT_EQ(header().flags, c.flags_after);
    }
    EXPECT_EQ(resets_, 0);

    flash_header h = header();
    // 0x0141FF is 1.A.255, just below the minimum 0x014201: the letter weighs more than the build,
    // so even the highest A build is too old. The y waiting on the console is not asked for.
    h.mini_os_version = 0x0141FF;
    set_header(h);
    flash().clear_command_log();
    EXPECT_EQ(run(u"--autoboot", "y"), 1);
    EXPECT_NE(out_.find("You need MiniVyk Version 1.B.001 or later to enable autoboot on "
                        "kobbrd!\nYour MiniVyk Version is 1.A.255\n... exiting\n"),
              std::string::npos)
        << out_;
    EXPECT_TRUE(flash().command_log().empty());
}

TEST_F(Imgprog, EraseRegistryErasesWrittenBlocksAndRestarts) {
    // Three bytes well inside the fourth block: the blank check has to read past a block's start
    // to find them. Just the fourth of the sixteen cells becomes a #.
    std::memset(flash().contents() + FLASH_REGISTRY_AREA + 3 * FLASH_BLOCK_SIZE + 77, 0, 3);
    put_file(u"Regchanges.dat", {1, 2, 3});
    ASSERT_EQ(set_changed_value(7), 0);
    ASSERT_TRUE(kept(u"system.hv"));
    // 1 is the exit code of an option that ends in a restart, not a failure.
    EXPECT_EQ(run(u"--erase-registry"), 1);
    EXPECT_NE(out_.find("Erasing Registry settings\nReleasing Registry\n"
                        "#: sector rewritten\n*: sector unchanged\n"
                        "|----------------|\n|***#************|\n"),
              std::string::npos)
        << out_;
    EXPECT_FALSE(exists(u"\\OnboardFlash\\Regchanges.dat"));
    EXPECT_FALSE(kept(u"system.hv"));
    EXPECT_EQ(flash().contents()[FLASH_REGISTRY_AREA + 3 * FLASH_BLOCK_SIZE + 77], 0xFF);
    EXPECT_EQ(resets_, 1);
    ASSERT_TRUE(sim::wince::reload_registry());  // the restart
    EXPECT_EQ(changed_value(), 0xDEADu) << "the board comes up with the default registry";

    // Blank already, and no change file: sixteen stars, still a restart.
    EXPECT_EQ(run(u"--erase-registry"), 1);
    EXPECT_NE(out_.find("|****************|\n"), std::string::npos) << out_;
    EXPECT_EQ(out_.find("deleting"), std::string::npos);
    EXPECT_EQ(resets_, 2);
}

TEST_F(Imgprog, EraseFsMarksEachPairOfBlocks) {
    u8* fs = flash().contents() + FLASH_FS_AREA;
    // Each cell covers two blocks, so 64 cells stand for 128 blocks. Block 0 is written and block
    // 1 blank, which gives X; blocks 2 and 3 are both written, which gives #.
    fs[0] = 0;                     // pair 0: one block written
    fs[2 * FLASH_BLOCK_SIZE] = 0;  // pair 1: both
    fs[3 * FLASH_BLOCK_SIZE + 9] = 0;
    EXPECT_EQ(run(u"--erase-fs"), 1);
    const std::string cells = "|X#" + std::string(62, '*') + "|\n";
    EXPECT_NE(out_.find("Erasing flash FS\n#: all sectors erased\nX: some sectors erased\n"
                        "*: sectors unchanged\n|" +
                        std::string(64, '-') + "|\n" + cells),
              std::string::npos)
        << out_;
    EXPECT_EQ(fs[3 * FLASH_BLOCK_SIZE + 9], 0xFF);
    EXPECT_EQ(resets_, 1);
}

TEST_F(Imgprog, AnEraseThatFailsMarksTheBlockAndDoesNotRestart) {
    u8* fs = flash().contents() + FLASH_FS_AREA;
    fs[0] = 0;
    flash().inject_erase_error(true);
    EXPECT_EQ(run(u"--erase-fs"), 2);
    flash().inject_erase_error(false);
    // The failed pair gets an E and the run goes on to the last cell. The other 63 stay stars
    // although erases still fail, because blank blocks are not erased. Sector 128 is the area's
    // first block, counted from the start of the flash.
    EXPECT_NE(out_.find("|E" + std::string(63, '*') + "|\nError 0x8BE0 erasing sector 128\n"),
              std::string::npos)
        << out_;
    EXPECT_EQ(power_.back(), 1u);  // the file system on again
    EXPECT_EQ(resets_, 0);
}

}  // namespace

// Power cuts during an image write, at every erase, the first, middle and
// last program of each block and every operation of the record's rewrite:
// the next boot finds the old record with its slot intact, or the new one
// with the whole new image, or (inside the rewrite only) a refused boot
// that the recovery mends; after a cut in the slot a rerun completes.
// Operations of the new image's write into slot A: per block one erase and
// 2079 programs (2047 buffers, 32 words); then the record's erase and its 33
// programs. The cuts run as three tests, so that ctest can run them side by
// side (each cut writes the image again).
constexpr u32 BLOCK_OPS = 1 + 2047 + 32;
constexpr u32 RECORD_OPS = 34;

class ImgprogPowerCut : public Imgprog {
  protected:
    void cut_at(const std::vector<u32>& cuts);
};

TEST_F(ImgprogPowerCut, InTheSlotLeavesTheOldImageBootable) {
    std::vector<u32> cuts;
    // A block of 131072 bytes is one erase, 2047 buffers and 32 words, 2080 operations. The cuts
    // fall on the erase, the first program, one halfway (1025) and the last; for the second block
    // these are 2081, 2082, 3105 and 4160.
    for (u32 b = 0; b < 2; ++b)
        for (u32 op : {1u, 2u, 1 + 1024u, BLOCK_OPS}) cuts.push_back(b * BLOCK_OPS + op);
    cut_at(cuts);
}

TEST_F(ImgprogPowerCut, InTheRecordsFirstHalfBootsOrIsRecovered) {
    std::vector<u32> cuts;
    // The two blocks take 4160 operations, so these cuts run from 4161, the record's erase, to
    // 4177. The next test goes on from 4178 to 4194, so each operation is cut once.
    for (u32 op = 1; op <= RECORD_OPS / 2; ++op) cuts.push_back(2 * BLOCK_OPS + op);
    cut_at(cuts);
}

TEST_F(ImgprogPowerCut, InTheRecordsSecondHalfBootsOrIsRecovered) {
    std::vector<u32> cuts;
    for (u32 op = RECORD_OPS / 2 + 1; op <= RECORD_OPS; ++op) cuts.push_back(2 * BLOCK_OPS + op);
    cut_at(cuts);
}

void ImgprogPowerCut::cut_at(const std::vector<u32>& cuts) {
    const auto old_image = image(FLASH_BLOCK_SIZE + 4000, 1, 0x00014301);
    // Two whole blocks, so that both take the full 2080 operations that the cut numbers are built
    // on. The old image went to slot B before, which sends this one to slot A.
    const auto new_image = image(2 * FLASH_BLOCK_SIZE, 2, 0x00014302);
    put_file(u"old.img", old_image);
    put_file(u"new.img", new_image);
    ASSERT_EQ(run(u"\\OnboardFlash\\old.img"), 0) << out_;
    // 0x600000 bytes cover the record, slot A and the old image, which ends at 0x580000 + 0x20FA0.
    // Each cut starts from this copy, so that the operation numbers mean the same place each time.
    const std::vector<u8> start(flash().contents(), flash().contents() + 0x600000);

    for (u32 cut : cuts) {
        SCOPED_TRACE("cut at operation " + std::to_string(cut));
        std::memcpy(flash().contents(), start.data(), start.size());
        flash().set_power_cut(cut, [] {});
        const int code = run(u"\\OnboardFlash\\new.img");
        // Without this, a cut number beyond the last operation would let the write finish and the
        // checks below would test nothing.
        ASSERT_TRUE(flash().power_cut()) << out_;
        EXPECT_NE(code, 0);
        flash().power_up();  // the board comes up again on what the flash holds
        const sim::boot_check boot = sim::check_boot_record(flash().contents(), "device");
        const flash_header h = header();
        // Up to operation 4160 the record has not been touched, so a refused boot is no allowed
        // outcome here: the board must start from slot B with the old image whole.
        if (cut <= 2 * BLOCK_OPS) {
            ASSERT_TRUE(boot.ok) << boot.line;
            EXPECT_EQ(h.os_start, IMAGE_SLOT_B);
            EXPECT_TRUE(slot_holds(IMAGE_SLOT_B, old_image));
            ASSERT_EQ(run(u"\\OnboardFlash\\new.img"), 0) << out_;  // the rerun completes
        } else if (!boot.ok) {
            EXPECT_NE(boot.line.find("Recover with: ceimage recover"), std::string::npos);
            std::string error;
            ASSERT_TRUE(sim::write_recovery_image(flash().contents(), old_image, 0x00014301,
                                                  0xA0100000, 0xA0101000, &error));
        } else {
            // A record that boots after a cut in its rewrite has to be the new one, and the slot
            // it names was completely written before the rewrite began.
            EXPECT_EQ(h.os_start, IMAGE_SLOT_A) << boot.line;
            EXPECT_TRUE(slot_holds(IMAGE_SLOT_A, new_image));
        }
        // Whichever way was taken, the rerun, the recovery or the new record as it stood, the
        // board must boot at the end.
        const sim::boot_check after = sim::check_boot_record(flash().contents(), "device");
        EXPECT_TRUE(after.ok) << after.line;
    }
}
