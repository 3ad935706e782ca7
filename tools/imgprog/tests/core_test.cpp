// The image file's version forms and checksum, the boot record's upgrade and
// the flash primitives' command sequences, against the flash model.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "board/addrmap.h"
#include "imgprog.h"
#include "sim/clock.h"
#include "sim/image_file.h"
#include "sim/wince.h"
#include "testsupport/board.h"

namespace {

// Calls the parser, the checksum check, the record upgrade and the flash primitives directly and
// compares their results, printed lines and flash contents with tables. Printed text is caught by
// entering a separate simulated process around a call that prints; it gathers in one shared
// string, so a test has to take it before its next comparison. The flash tests get a new board
// each: their fixture maps the boot flash first, since the primitives take addresses inside that
// view, and releases it before the board goes.
const bool booted = testsupport::boot_once();

// What the code under test prints, taken from a process of its own (the
// test program's own output, the test framework's too, goes through the
// device's run time).
std::string g_printed;
// The process is made on the first call and kept in the static, so later calls enter the same one.
u32 printing_process() {
    static const u32 pid = [] {
        const u32 p = sim::wince::create_process(u"imgprog.exe");
        sim::wince::set_output(p, [](std::string_view t) { g_printed += t; });
        return p;
    }();
    return pid;
}
// Process 0 is entered again before the return, so that a failed expectation in the caller does
// not land in the captured text. The callable has to return a value, which is held across the
// switch back.
template <typename F>
auto printing(F f) {
    sim::wince::enter_process(printing_process());
    auto r = f();
    sim::wince::enter_process(0);
    return r;
}
std::string take_printed() { return std::exchange(g_printed, std::string()); }

TEST(ImageVersion, FormsOfTheVersion) {
    using sim::image_form;
    struct Case {
        const char* what;
        sim::image_spec spec;
        u32 result, version, kind, length;
        const char* line;
    };
    auto spec = [](u32 size, image_form form, u32 version = 0x00014201, const char* text = "") {
        sim::image_spec s;
        s.size = size;
        s.form = form;
        s.version = version;
        s.version_text = text;
        return s;
    };
    // A version packs major, letter and build: 0x00024305 is 2, 0x43 for C and 5, printed as
    // 2.C.005. The full trailer takes 256 bytes (4096 - 256 = 3840), the short one 32 (4096 - 32 =
    // 4064); a text version leaves the length at the file's size. Build 300 is refused because the
    // build has one byte.
    const Case cases[] = {
        {"255 bytes", spec(255, image_form::full), 0x0507, 0xBAADF00D, 0, 0, ""},
        {"full trailer", spec(4096, image_form::full, 0x00024305), 0, 0x00024305, 2, 3840,
         "Image version is 2.C.005\n"},
        {"short trailer", spec(4096, image_form::short_trailer, 0x0001420A), 0, 0x0001420A, 1, 4064,
         "Image version is 1.B.010\n"},
        {"text with blanks", spec(4096, image_form::text, 0, "  1.B.004"), 0, 0x00014204, 0, 4096,
         "Image version is   1.B.004\n"},
        {"text, build 300", spec(4096, image_form::text, 0, "1.B.300"), 0xACE0, 0xBAADF00D, 0, 0,
         ""},
        {"text too short", spec(4096, image_form::text, 0, "1.B.4"), 0xACE0, 0xBAADF00D, 0, 0, ""},
        {"text not M.L.BBB", spec(4096, image_form::text, 0, "12.B.004"), 0xACE0, 0xBAADF00D, 0, 0,
         ""},
        {"odd-sized text file", spec(4097, image_form::text, 0, "1.A.007"), 0, 0x00014107, 0, 4097,
         "Image version is 1.A.007\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto file = sim::make_image_file(c.spec);
        u32 version = 0;
        image_info info{};
        const u32 result = printing([&] {
            return imgprog_parse_image_version(file.data(), u32(file.size()), &version, &info);
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(version, c.version);
        if (!c.result) {
            EXPECT_EQ(info.checksum_kind, c.kind);
            EXPECT_EQ(info.image_length, c.length);
        }
        EXPECT_EQ(take_printed(), c.line);
    }
}

TEST(ImageVersion, DamagedTrailersAndVersionsThatDoNotFit) {
    auto parse = [](std::vector<u8> f) {
        u32 version = 0;
        image_info info{};
        return printing(
            [&] { return imgprog_parse_image_version(f.data(), u32(f.size()), &version, &info); });
    };
    sim::image_spec s;
    s.size = 4096;
    // Cut by 7 bytes: the marker sits in the last 256 bytes at neither place.
    auto cut = sim::make_image_file(s);
    cut.resize(cut.size() - 7);
    EXPECT_EQ(parse(cut), 0xACE0u);
    s.form = sim::image_form::short_trailer;
    s.version = (1u << 16) | ('B' << 8) | 255;
    auto high = sim::make_image_file(s);
    EXPECT_EQ(parse(high), 0u);
    u32 build300 = 300;  // the short trailer's build word holds more than a version can
    // The build word lies 20 bytes into the 32-byte trailer, here at 4096 - 32 + 20 = 4084. 300 is
    // 0x12C and cut to a byte would pass as build 44, so the parse has to look at the whole word.
    std::memcpy(high.data() + high.size() - 32 + 20, &build300, 4);
    EXPECT_EQ(parse(high), 0xACE0u);
    s.form = sim::image_form::full;
    s.version = (1u << 16) | ('b' << 8) | 1;  // a letter outside A-Z
    EXPECT_EQ(parse(sim::make_image_file(s)), 0xACE0u);
    std::vector<u8> none(4096, 0x20);  // no trailer, no version text
    EXPECT_EQ(parse(none), 0xACE0u);
    // The accepted build 255 printed its line; it is dropped so that the next test starts with no
    // text.
    take_printed();
}

TEST(ImageChecksum, KindsAndCrc) {
    static const u8 digits[] = "123456789";
    EXPECT_EQ(imgprog_crc32(0, digits, 9), 0xCBF43926u);  // zlib's check value
    EXPECT_EQ(imgprog_crc32(0, digits, 0), 0u);
    struct Case {
        u32 kind;
        bool bad;
        bool accepted;
        const char* line;
    };
    // Kind 1 is accepted even when the file was made with a bad checksum, for there is none to
    // compare; with kind 2 the same damage decides the result.
    for (const Case& c :
         {Case{1, false, true, "File has no checksum\n"},
          Case{1, true, true, "File has no checksum\n"}, Case{2, false, true, "File checksum OK\n"},
          Case{2, true, false, "File checksum Error\n"}}) {
        sim::image_spec s;
        s.size = 70000;
        s.checksum_kind = c.kind;
        s.bad_crc = c.bad;
        auto f = sim::make_image_file(s);
        u32 v;
        image_info info{};
        ASSERT_EQ(printing([&] {
                      return imgprog_parse_image_version(f.data(), u32(f.size()), &v, &info);
                  }),
                  0u);
        take_printed();
        EXPECT_EQ(printing([&] { return imgprog_check_image_crc(f.data(), u32(f.size()), info); }),
                  c.accepted);
        EXPECT_EQ(take_printed(), c.line);
    }
}

TEST(FlashHeader, UpgradeByFormat) {
    struct Case {
        u32 format, flags;
        u32 want_format, want_flags, slot_a_version, slot_b_size;
    };
    // Formats 0 and 2 get their slot words filled in: slot A's version comes from the image
    // version (7 becomes 0x00014201) and slot B's size becomes 0. Format 3 keeps its slot words.
    // These three end as format 4 with flag 4 added to the flags present (1 becomes 5), while
    // formats 4 and 5 come back unchanged.
    for (const Case& c : {Case{0, 0, 4, 4, 0x00014201, 0}, Case{2, 1, 4, 5, 0x00014201, 0},
                          Case{3, 0, 4, 4, 7, 9}, Case{4, 0, 4, 0, 7, 9}, Case{5, 0, 5, 0, 7, 9}}) {
        flash_header h{};
        h.format = c.format;
        h.flags = c.flags;
        h.image_version = 0x00014201;
        h.image_size = 1000;
        h.slot_a_version = 7;
        h.slot_b_size = 9;
        imgprog_upgrade_flash_header(&h);
        EXPECT_EQ(h.format, c.want_format);
        EXPECT_EQ(h.flags, c.want_flags);
        EXPECT_EQ(h.slot_a_version, c.slot_a_version);
        EXPECT_EQ(h.slot_b_size, c.slot_b_size);
    }
}

// The flash primitives on the board's flash, with its command log.
class FlashPrimitives : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::set_clock_mode(sim::clock_mode::test);
        board_ = testsupport::board_from_text(
            "numbering = \"linear\"\n[cpu]\nslot = 0\nlayer = 0\ntype = 0x0600\n");
        ASSERT_TRUE(board_);
        ASSERT_EQ(imgprog_map_boot_flash(), 0u);
        flash().clear_command_log();
    }
    void TearDown() override {
        // The view is released while the board whose flash it shows still exists.
        imgprog_release_flash();
        board_.reset();
        sim::set_clock_mode(sim::clock_mode::real_time);
    }
    sim::Flash& flash() { return board_->flash(); }
    u32 count(u16 value) {
        u32 n = 0;
        for (const auto& c : flash().command_log()) n += c.value == value;
        return n;
    }
    std::unique_ptr<sim::Board> board_;
};

TEST_F(FlashPrimitives, ProgramUsesBuffersBelowTheLastSixtyFourBytes) {
    struct Case {
        u32 offset, length, buffers, words;
    };
    const u32 base = IMAGE_SLOT_B;
    // A 64-byte buffer is used while more than 64 bytes remain; the rest goes word by word. With
    // 192 bytes, 192 and 128 remaining give two buffers and the last 64 are 32 words. Offset
    // 0x2002 shows that the split follows the length, not the alignment. The cases use separate
    // offsets because programming clears bits and cannot set them again.
    for (const Case& c : {Case{base, 64, 0, 32}, Case{base + 0x1000, 192, 2, 32},
                          Case{base + 0x2002, 192, 2, 32}, Case{base + 0x3000, 65, 1, 1}}) {
        std::vector<u8> data(c.length + 1, 0xFF);
        // Each byte is the one before it plus 7, so no data word equals 0x00E8 or 0x0040, the
        // commands counted below.
        for (u32 i = 0; i < c.length; ++i) data[i] = u8(i * 7 + 1);
        flash().clear_command_log();
        const u32 at = imgprog_flash_view() + c.offset;
        ASSERT_EQ(imgprog_program_flash(at, c.length, data.data()), 0u);
        EXPECT_EQ(count(0xE8), c.buffers) << c.length;
        EXPECT_EQ(count(0x40), c.words) << c.length;
        // An odd last byte is a word padded with 0xFF.
        EXPECT_EQ(std::memcmp(flash().contents() + c.offset, data.data(), c.length), 0);
        // For 65 bytes this is the padding byte of the last word; for an even length it is the
        // high byte of the word after the data, which must stay blank.
        EXPECT_EQ(flash().contents()[c.offset + c.length + (c.length & 1 ? 0 : 1)], 0xFF);
        EXPECT_TRUE(imgprog_compare_flash(at, c.length, data.data()));
    }
}

TEST_F(FlashPrimitives, EraseSequenceAndStatusErrors) {
    const u32 block = imgprog_flash_view() + IMAGE_SLOT_B;
    std::memset(flash().contents() + IMAGE_SLOT_B, 0, 16);
    ASSERT_EQ(imgprog_erase_blocks(block + 10, 4), 0u);
    const auto log = flash().command_log();
    // In order: clear the status, unlock the block (0x60, 0xD0), return to array reads, erase
    // (0x20, 0xD0), ask for the status, return to array reads. Without the last 0xFF the blank
    // check below would read status words in place of data.
    const std::vector<u16> want = {0x50, 0x60, 0xD0, 0xFF, 0x20, 0xD0, 0x70, 0xFF};
    ASSERT_EQ(log.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(log[i].value, want[i]) << i;
    EXPECT_EQ(log[0].offset, 0u);            // clear status at the view's start
    EXPECT_EQ(log[1].offset, IMAGE_SLOT_B);  // the block's own address
    EXPECT_TRUE(imgprog_is_block_blank(block));

    // An erase error or a device that never gets ready is reported.
    flash().inject_erase_error(true);
    // The block is blank by now and the error still shows: the primitive erases without looking
    // first, so skipping blank blocks is up to its callers.
    EXPECT_EQ(imgprog_erase_blocks(block, FLASH_BLOCK_SIZE), 0x8BE0u);
    flash().inject_erase_error(false);
    flash().set_never_ready(true);
    EXPECT_EQ(imgprog_erase_blocks(block, FLASH_BLOCK_SIZE), 0x8BE0u);
    u8 data[4] = {1, 2, 3, 4};
    EXPECT_EQ(imgprog_program_flash(block, 4, data), 0x8CE0u);
    flash().set_never_ready(false);
}

}  // namespace
