// The boot record check at board start and the flash file system's mount.

#include "sim/boot_record.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "peku/crc.h"
#include "peku/flash_header.h"
#include "peku/version.h"
#include "sim/board.h"

namespace sim {

namespace {

// Decides from a copy of the flash header whether the board may boot, and puts a mark on a blank
// flash file system area. The header check goes through OS type, slot address, size and erased
// words before it reads the image's own trailer, whose place depends on slot and size. The first
// fault found becomes the text of the refusal. The mount works apart from this: it acts only on a
// wholly erased area, and may then move the user's files aside in the device folder.
std::string version_text(u32 v) {
    char t[24];
    format_version(t, sizeof t, split_image_version(v));
    return t;
}

// Any start other than slot A's gives B, so os_start must have been checked against both slots
// before this is called.
char slot_name(u32 start) { return start == IMAGE_SLOT_A ? 'A' : 'B'; }

// The image's own version and CRC check, from the trailer at its end.
std::string trailer_fault(const u8* flash, const flash_header& h) {
    const u8* image = flash + h.os_start;
    const u32 size = h.image_size;
    // The size test must come first: for an image shorter than the trailer the subtraction would
    // wrap and the compare would read outside the image.
    if (size >= sizeof(image_trailer) &&
        !std::memcmp(image + size - sizeof(image_trailer), IMAGE_TRAILER_MARKER,
                     sizeof IMAGE_TRAILER_MARKER)) {
        image_trailer t;
        std::memcpy(&t, image + size - sizeof t, sizeof t);
        if (t.version != h.image_version)
            return "the image's trailer says version " + version_text(t.version) + ", the record " +
                   version_text(h.image_version);
        // The CRC covers the image without its trailer, which is where the expected value is kept.
        // With a lower checksum_kind the version alone decides.
        if (t.checksum_kind >= IMAGE_CRC_KIND && peku::crc32(image, size - u32(sizeof t)) != t.crc)
            return "the image in slot " + std::string(1, slot_name(h.os_start)) +
                   " does not match its CRC";
        return "";
    }
    if (size >= sizeof(short_image_trailer) &&
        !std::memcmp(image + size - sizeof(short_image_trailer), IMAGE_TRAILER_MARKER,
                     sizeof IMAGE_TRAILER_MARKER)) {
        short_image_trailer t;
        std::memcpy(&t, image + size - sizeof t, sizeof t);
        // Here the version comes in three parts, so they are packed into the record's form before
        // the compare. No CRC is checked for this trailer.
        if (make_image_version(t.major, t.letter, t.build) != h.image_version)
            return "the image's trailer says version " +
                   version_text(make_image_version(t.major, t.letter, t.build)) + ", the record " +
                   version_text(h.image_version);
    }
    return "";  // a text-form version: nothing at the end to compare
}

constexpr char FS_MARK[16] = "PEKU FLASH FS 1";

}  // namespace

boot_check check_boot_record(const u8* flash, const std::string& folder) {
    flash_header h;
    std::memcpy(&h, flash + FLASH_HEADER_OFFSET, sizeof h);
    // h is a copy, so the upgrade changes what is checked here and not the flash.
    upgrade_flash_header(h);
    const std::string autoboot =
        (h.flags & FLASH_FLAG_AUTOBOOT_OFF) ? "autoboot off" : "autoboot on";
    std::string fault;
    if (h.os_type != FLASH_OS_TYPE_CE) {
        char t[64];
        std::snprintf(t, sizeof t, "OS type %#x is not %u", h.os_type, FLASH_OS_TYPE_CE);
        fault = t;
    } else if (h.os_start != IMAGE_SLOT_A && h.os_start != IMAGE_SLOT_B) {
        char t[64];
        std::snprintf(t, sizeof t, "OS start %#x is no image slot", h.os_start);
        fault = t;
    } else if (h.image_size == 0) {
        // Size 0 is accepted before the erased-word, size and trailer tests, as there is no image
        // for them to look at.
        boot_check c;
        c.ok = true;
        c.line = "boot: factory record, slot " + std::string(1, slot_name(h.os_start)) +
                 ", size 0, " + autoboot;
        return c;
    } else {
        const u32 words[] = {h.image_version, h.marker,      h.os_start,
                             h.image_size,    h.image_start, h.image_launch};
        const unsigned offsets[] = {12, 64, 72, 76, 80, 84};
        // An erased word reads as all ones. The loop stops at the first: with words 64 and 76 both
        // erased, the message names 64. It must run before the size limit, or an erased size would
        // be reported as an image of 4294967295 bytes.
        for (size_t i = 0; i < 6 && fault.empty(); ++i)
            if (words[i] == 0xFFFFFFFFu)
                fault = "record word " + std::to_string(offsets[i]) +
                        " is erased (an image write did not end)";
        if (fault.empty() && h.image_size > IMAGE_SLOT_SIZE)
            fault = "image size " + std::to_string(h.image_size) + " is above the slot's " +
                    std::to_string(IMAGE_SLOT_SIZE);
        // Comes last because trailer_fault uses os_start and image_size as they are to find the
        // trailer.
        if (fault.empty()) fault = trailer_fault(flash, h);
    }
    boot_check c;
    if (fault.empty()) {
        c.ok = true;
        char t[160];
        std::snprintf(t, sizeof t, "boot: image %s in slot %c (0x%06X), %u bytes, %s",
                      version_text(h.image_version).c_str(), slot_name(h.os_start), h.os_start,
                      h.image_size, autoboot.c_str());
        c.line = t;
        return c;
    }
    c.line = "boot: refused: the boot record does not boot: " + fault +
             ". Recover with: ceimage recover " + folder + " IMAGE";
    return c;
}

bool mount_flash_file_system(Board& board, const std::string& folder, std::string* line) {
    u8* area = board.flash().contents() + FLASH_FS_AREA;
    bool blank = true;
    // One word that is not all ones ends the scan, and then neither the area nor the files are
    // touched.
    for (u32 i = 0; i < FLASH_FS_SIZE && blank; i += 4) {
        u32 w;
        std::memcpy(&w, area + i, 4);
        blank = w == 0xFFFFFFFFu;
    }
    if (!blank) return false;
    bool moved = false;
    namespace fs = std::filesystem;
    const fs::path files = fs::path(folder) / "fs" / "OnboardFlash";
    std::error_code ec;
    // A flash made by this start is blank anyway, so files already in the folder are no sign of an
    // erase and stay where they are.
    if (!board.flash_created() && fs::is_directory(files, ec) && !fs::is_empty(files, ec)) {
        // Erased under the files: they are gone for the board, but the
        // user's copies stay in the device folder.
        fs::path aside;
        // Takes the first free number, so earlier copies are kept: with OnboardFlash.erased.1
        // present the files go to OnboardFlash.erased.2.
        for (int n = 1;; ++n) {
            aside = fs::path(folder) / ("OnboardFlash.erased." + std::to_string(n));
            if (!fs::exists(aside, ec)) break;
        }
        fs::rename(files, aside, ec);
        fs::create_directory(files, ec);
        if (line)
            *line = "flash file system erased: the files of \\OnboardFlash are now in " +
                    aside.string();
        moved = !ec;
    }
    // Written whether or not there were files to move. The mark makes the area non-blank, so the
    // next mount ends at the blank test. It goes straight into the contents, past the flash's
    // command set.
    std::memcpy(area, FS_MARK, sizeof FS_MARK);
    board.flash().flush();
    return moved;
}

}  // namespace sim
