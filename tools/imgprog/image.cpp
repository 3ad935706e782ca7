// The command line, the image file, its version trailers and checksum, and
// the image write.
#include <cstdio>
#include <cstring>
#include <string>

#include "imgprog.h"
#include "peku/crc.h"
#include "peku/version.h"
#include "peku/wtext.h"

namespace {

const char* const USAGE[] = {
    "Usage: 'imgprog FILENAME'         -> write FILENAME as CE image to flash\n",
    "       'imgprog --reboot'         -> force reboot of Y-A0E\n",
    "       'imgprog --erase-fs'       -> erase flash file system\n",
    "       'imgprog --erase-registry' -> erase registry settings\n",
    "       'imgprog --autoboot'       -> update KOBbrd autoboot settings\n",
};

bool contains(LPCWSTR text, const char16_t* what) {
    return std::u16string_view(text).find(what) != std::u16string_view::npos;
}

// Reads the full marker length at p, so the caller must make sure that many bytes are there.
bool has_marker(const u8* p) {
    return std::memcmp(p, IMAGE_TRAILER_MARKER, sizeof IMAGE_TRAILER_MARKER) == 0;
}

void print_version(u32 v) {
    const version_triple t = split_image_version(v);
    std::printf("Image version is %u.%c.%03u\n", t.major, t.letter, t.build);
}

// Reads the text form M.L.BBB (after leading blanks; blanks may follow):
// false when the text is not of that form or the build does not fit.
bool read_version_text(const std::u16string& text, u32* version) {
    size_t i = 0;
    while (i < text.size() && text[i] == u' ') ++i;
    std::u16string_view t(text);
    t.remove_prefix(i);
    auto digit = [](char16_t c) { return c >= u'0' && c <= u'9'; };
    // The length is tested first, so the fixed positions exist. " 1.B.012 " passes: after the
    // leading blank come major 1, letter B and build 0 + 10 + 2 = 12.
    if (t.size() < 7 || !digit(t[0]) || t[1] != u'.' || t[2] < u'A' || t[2] > u'Z' ||
        t[3] != u'.' || !digit(t[4]) || !digit(t[5]) || !digit(t[6]))
        return false;
    for (size_t k = 7; k < t.size(); ++k)
        if (t[k] != u' ') return false;
    const u32 build = 100 * u32(t[4] - u'0') + 10 * u32(t[5] - u'0') + u32(t[6] - u'0');
    // The range is checked before the parts are packed. On every false return the caller's version
    // is left as it was.
    if (!image_version_fits(u32(t[0] - u'0'), t[2], build)) return false;
    *version = make_image_version(u32(t[0] - u'0'), t[2], build);
    return true;
}

// Searches the file's text, as 16-bit characters, for the version that
// follows a '|'-separated field holding "4.20"; the text as captured.
bool scan_version_text(const u8* buffer, u32 size, std::u16string* captured) {
    const u32 units = size / 2;  // an odd last byte is no character
    // The scan is in one of three states: looking for the first '|', collecting a field, or
    // capturing the text after a matching field. In "|CE 4.20 x|1.B.001" with a closing zero, the
    // field "CE 4.20 x" matches at the second '|' and the seven characters up to the zero are
    // returned.
    bool collecting = false, capturing = false;
    u32 field_length = 0;
    std::u16string field;
    for (u32 i = 0; i < units; ++i) {
        // Built from two bytes, low byte first, so the buffer needs no 16-bit alignment.
        const char16_t c = char16_t(buffer[2 * i] | (buffer[2 * i + 1] << 8));
        if (capturing) {
            if (c == 0) {
                // Seven characters is the shortest M.L.BBB; up to 19 leaves room for blanks around
                // it.
                if (captured->size() >= 7 && captured->size() <= 19) return true;
                capturing = false;  // too short for a version: look on
                collecting = false;
                continue;
            }
            if (c == u'|') {  // the capture ends; this '|' starts a field
                capturing = false;
                collecting = true;
                field.clear();
                field_length = 0;
                continue;
            }
            captured->push_back(c);
            // A capture that reaches 20 characters ends the whole search, not just this field.
            if (captured->size() >= 20) return false;
            continue;
        }
        if (!collecting) {
            if (c == u'|') {
                collecting = true;
                field.clear();
                field_length = 0;
            }
            continue;
        }
        if (c == u'|') {
            // The count includes characters that were not stored, so a field of 19 characters can
            // match and one of 20 cannot, even with "4.20" near its start.
            if (field_length < 20 && field.find(u"4.20") != std::u16string::npos) {
                capturing = true;
                captured->clear();
            }
            // The '|' that closes one field also opens the next, so collecting stays on.
            field.clear();
            field_length = 0;
            continue;
        }
        // Counting goes on past the limit while storing stops, so a long run of binary data after
        // a stray '|' does not grow the string.
        if (++field_length < 20) field.push_back(c);
    }
    // A capture cut off by the end of the file is not accepted, because only a zero character
    // completes one.
    return false;
}

}  // namespace

u32 imgprog_crc32(u32 crc, const u8* data, u32 length) { return peku::crc32(data, length, crc); }

void imgprog_upgrade_flash_header(flash_header* header) { upgrade_flash_header(*header); }

// On success the caller owns the buffer and frees it with LocalFree; it is one byte longer than
// the reported size. On failure the result is null and the size stays 0.
u8* imgprog_load_image_file(LPCWSTR name, u32* size) {
    *size = 0;
    std::u16string used = name;
    // The share mode is 0, so no other program can open the file while it is being read.
    HANDLE f = CreateFileW(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        // Beside the program itself.
        WCHAR self[MAX_PATH];
        const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::u16string path(self, n);
        const size_t slash = path.find_last_of(u'\\');
        if (slash != std::u16string::npos) {
            // The part kept includes the backslash: for a program at "\tools\imgprog.exe", the
            // name "a.bin" becomes "\tools\a.bin".
            used = path.substr(0, slash + 1) + name;
            f = CreateFileW(used.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        }
        if (f == INVALID_HANDLE_VALUE) {
            wprintf(u"Open Imagefile failed (%u)\n", unsigned(GetLastError()));
            return nullptr;
        }
    }
    wprintf(u"Opening %s\n", used.c_str());
    // Moving to the end returns the file size. 0xFFFFFFFF means failure and is caught before bytes
    // + 1 could wrap to 0; the pointer must go back to the start for the read.
    const DWORD bytes = SetFilePointer(f, 0, nullptr, FILE_END);
    SetFilePointer(f, 0, nullptr, FILE_BEGIN);
    // One byte more, so that an odd last byte is programmed as a padded word.
    u8* buffer =
        bytes == 0xFFFFFFFFu ? nullptr : static_cast<u8*>(LocalAlloc(LMEM_FIXED, bytes + 1));
    if (!buffer) {
        wprintf(u"Failed to allocate buffer (%u)\n", unsigned(GetLastError()));
        CloseHandle(f);
        return nullptr;
    }
    DWORD got = 0;
    // A read can succeed and still deliver fewer bytes, so the count is checked too.
    if (!ReadFile(f, buffer, bytes, &got, nullptr) || got != bytes) {
        wprintf(u"Reading Imagefile failed (%u)\n", unsigned(GetLastError()));
        LocalFree(buffer);
        CloseHandle(f);
        return nullptr;
    }
    // 0xFF is the erased state of the flash, so the padding leaves its byte unprogrammed.
    buffer[bytes] = 0xFF;
    CloseHandle(f);
    *size = bytes;
    return buffer;
}

// Tries the full trailer, then the short one, then the version text. On every error the version
// stays IMGPROG_NO_VERSION_VALUE and info stays empty.
u32 imgprog_parse_image_version(const u8* buffer, u32 size, u32* version, image_info* info) {
    *version = IMGPROG_NO_VERSION_VALUE;
    *info = image_info{};
    // Everything below looks back from the end of the buffer, so the file must hold at least a
    // full trailer, even if it turns out to have a short one or none.
    if (size < sizeof(image_trailer)) return IMGPROG_FILE_TOO_SHORT;
    const u8* full = buffer + size - sizeof(image_trailer);
    const u8* shrt = buffer + size - sizeof(short_image_trailer);
    if (has_marker(full)) {
        image_trailer t;
        // The trailer's address depends on the file size and may be unaligned, so it is copied out
        // before its fields are used.
        std::memcpy(&t, full, sizeof t);
        const version_triple v = split_image_version(t.version);
        if (!image_version_fits(v.major, u8(v.letter), v.build)) return IMGPROG_NO_VERSION;
        *info = {t.checksum_kind, size - u32(sizeof t), t.version, t.start, t.launch, t.crc};
    } else if (has_marker(shrt)) {
        short_image_trailer t;
        std::memcpy(&t, shrt, sizeof t);
        // The parts are stored separately here and are checked before they are packed into one
        // version number.
        if (!image_version_fits(t.major, t.letter, t.build)) return IMGPROG_NO_VERSION;
        *info = {1,
                 size - u32(sizeof t),
                 make_image_version(t.major, t.letter, t.build),
                 t.start,
                 t.launch,
                 0};
    } else {
        // A marker elsewhere in the last 256 bytes is a damaged or cut
        // trailer: its version cannot be trusted, nor the text's.
        for (u32 i = 0; i + sizeof IMAGE_TRAILER_MARKER <= sizeof(image_trailer); ++i)
            if (has_marker(full + i)) return IMGPROG_NO_VERSION;
        std::u16string text;
        u32 v = 0;
        // Both steps must succeed: a captured text that is not a well-formed version is refused
        // just like a missing one.
        if (!scan_version_text(buffer, size, &text) || !read_version_text(text, &v))
            return IMGPROG_NO_VERSION;
        *info = {0, size, v, IMAGE_DEFAULT_START, IMAGE_DEFAULT_LAUNCH, 0};
        *version = v;
        std::printf("Image version is %s\n", peku::to_utf8(text).c_str());
        return IMGPROG_OK;
    }
    *version = info->version;
    print_version(info->version);
    return IMGPROG_OK;
}

// An image whose kind is below IMAGE_CRC_KIND has nothing to compare and passes with a message, so
// true does not prove that the data was checked.
bool imgprog_check_image_crc(const u8* buffer, u32 size, const image_info& info) {
    if (info.checksum_kind < IMAGE_CRC_KIND) {
        std::printf("File has no checksum\n");
        return true;
    }
    // The 64-bit sum cannot wrap, and it is tested first, so the checksum never runs past the
    // buffer. The trailer itself is not part of the checksummed length.
    if (u64(size) >= u64(info.image_length) + sizeof(image_trailer) &&
        imgprog_crc32(0, buffer, info.image_length) == info.crc) {
        std::printf("File checksum OK\n");
        return true;
    }
    std::printf("File checksum Error\n");
    return false;
}

namespace {

// Writes the file into the slot at target (a flash offset), block by
// block; false after a block failed three times.
bool write_slot(u32 flash, u32 target, const u8* buffer, u32 size, u32* written, u32* rewritten) {
    // Rounds up: a file one byte longer than two blocks takes three.
    const u32 blocks = (size + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE;
    for (u32 n = 0; n < blocks; ++n) {
        const u32 offset = target + n * FLASH_BLOCK_SIZE;
        const u32 length = std::min(FLASH_BLOCK_SIZE, size - n * FLASH_BLOCK_SIZE);
        const u8* data = buffer + n * FLASH_BLOCK_SIZE;
        // An odd length programs its last byte as a word padded with 0xFF
        // (the buffer holds that byte), and compares it so.
        const u32 even = (length + 1) & ~1u;
        // Matching blocks are neither erased nor programmed. After an aborted run, a new one into
        // the same slot therefore passes quickly over the blocks already done.
        if (imgprog_compare_flash(flash + offset, even, data)) {
            std::printf("*");
        } else {
            u32 error = 0;
            bool done = false;
            // Each try starts again with an erase, since programming cannot turn 0 bits back into
            // 1. A try succeeds only if the flash then reads back equal.
            for (u32 attempt = 0; attempt < IMGPROG_BLOCK_TRIES && !done; ++attempt) {
                error = imgprog_erase_blocks(flash + offset, length);
                if (!error) error = imgprog_program_flash(flash + offset, even, data);
                // A mismatch after programming is given the nonzero code IMGPROG_NO_VERSION, which
                // is what the message below prints for it.
                if (!error)
                    error =
                        imgprog_compare_flash(flash + offset, even, data) ? 0 : IMGPROG_NO_VERSION;
                done = error == 0;
            }
            if (!done) {
                std::printf("\nError %x at sector %u. Aborting\nTry again!\n", error,
                            offset / FLASH_BLOCK_SIZE);
                return false;
            }
            std::printf("#");
            ++*rewritten;
        }
        std::fflush(stdout);
        *written += length;
    }
    return true;
}

}  // namespace

// Needs the boot flash view. The erase clears the whole block that holds the header, so from the
// first erase until a try succeeds there is no complete header in flash.
bool imgprog_rewrite_header(const flash_header& header) {
    const u32 at = imgprog_flash_view() + FLASH_HEADER_OFFSET;
    const u8* bytes = reinterpret_cast<const u8*>(&header);
    for (u32 attempt = 0; attempt < IMGPROG_HEADER_TRIES; ++attempt) {
        if (imgprog_erase_blocks(at, sizeof header)) {
            std::printf("\nError erasing flash header\n");
        } else if (imgprog_program_flash(at, sizeof header, bytes)) {
            std::printf("\nError writing flash header\n");
        } else if (!imgprog_compare_flash(at, sizeof header, bytes)) {
            std::printf("\nError verify flash header\n");
        } else {
            return true;
        }
    }
    return false;
}

int imgprog_write_image(LPCWSTR name) {
    u32 size = 0;
    u8* buffer = imgprog_load_image_file(name, &size);
    if (!buffer) return IMGPROG_EXIT_REFUSED;
    // For exits before the file system is switched off. It frees only the buffer, so once the
    // flash is mapped the view has to be released separately.
    auto refuse = [&] {
        LocalFree(buffer);
        return IMGPROG_EXIT_REFUSED;
    };
    u32 version = 0;
    image_info info{};
    // Parsing comes before the checksum test because it fills in the kind, length and checksum
    // which that test uses.
    const u32 error = imgprog_parse_image_version(buffer, size, &version, &info);
    if (error) {
        std::printf("Error 0x%04X extracting Image Version\n", error);
        return refuse();
    }
    if (!imgprog_check_image_crc(buffer, size, info)) {
        std::printf("CRC Error in Image file\n");
        return refuse();
    }
    std::printf("File size is %u bytes\n", size);
    // A larger file would run into the other slot, or past the mapping.
    if (size > IMAGE_SLOT_SIZE) {
        std::printf("Image file of %u bytes does not fit the image slot of %u bytes\n", size,
                    IMAGE_SLOT_SIZE);
        return refuse();
    }
    if (imgprog_map_boot_flash()) return refuse();
    const u32 flash = imgprog_flash_view();
    // For exits after the file system has been switched off: it is switched on again and both the
    // view and the buffer are given back.
    auto end = [&](int code) {
        FileSystemPowerFunction(FSNOTIFY_POWER_ON);
        imgprog_release_flash();
        LocalFree(buffer);
        return code;
    };

    flash_header header;
    // The header is changed only in this copy; the flash keeps the old one until
    // imgprog_rewrite_header.
    imgprog_read_flash(flash + FLASH_HEADER_OFFSET, sizeof header, reinterpret_cast<u8*>(&header));
    imgprog_upgrade_flash_header(&header);
    if (header.os_type != FLASH_OS_TYPE_CE ||
        (header.os_start != IMAGE_SLOT_A && header.os_start != IMAGE_SLOT_B)) {
        // An erased or foreign record says so too, rather than ending silently.
        std::printf("Flash header seems to be corrupt (OS type = %x, OS start = %x). Aborting!\n",
                    header.os_type, header.os_start);
        imgprog_release_flash();
        return refuse();
    }
    // The image goes into the slot the header does not name, so the current image stays whole
    // while the new one is written.
    const u32 target = header.os_start == IMAGE_SLOT_A ? IMAGE_SLOT_B : IMAGE_SLOT_A;
    if (target == IMAGE_SLOT_A) {
        // When slot A is the target, the current image lies in slot B, so its version and size
        // move to the slot B fields. This must come before image_version and image_size are
        // overwritten further down.
        header.slot_b_version = header.image_version;
        header.slot_b_size = header.image_size;
        header.slot_a_version = version;
        header.slot_a_size = size;
    } else {
        header.slot_a_version = header.image_version;
        header.slot_a_size = header.image_size;
        header.slot_b_version = version;
        header.slot_b_size = size;
    }

    const u32 blocks = (size + FLASH_BLOCK_SIZE - 1) / FLASH_BLOCK_SIZE;
    std::printf("Writing Image at 0x%06X\n", target);
    std::printf("#: sector rewritten\n*: sector unchanged\n");
    std::string ruler = "|" + std::string(blocks, '-') + "|\n|";
    std::fputs(ruler.c_str(), stdout);
    std::fflush(stdout);
    // From here on the chip is erased and programmed, so the file system must leave it alone.
    FileSystemPowerFunction(FSNOTIFY_POWER_OFF);
    Sleep(1000);

    u32 written = 0, rewritten = 0;
    write_slot(flash, target, buffer, size, &written, &rewritten);
    // The count reaches the full size only when every block has been verified, so it stands in for
    // the result of write_slot. On this exit the header in flash still names the old slot.
    if (written != size) {
        std::printf("Only %u of %u bytes written\n", written, size);
        return end(IMGPROG_EXIT_SLOT_FAILED);
    }
    std::printf("|\nNeeded to rewrite %u of %u sectors\n", rewritten, blocks);
    // The header turns to the new slot only now that the slot is complete; written earlier, a
    // failed write would leave it naming a partial image.
    header.image_version = version;
    header.marker = FLASH_MARKER_WRITTEN;
    header.os_start = target;
    header.image_size = size;
    header.image_start = info.start;
    header.image_launch = info.launch;
    if (!imgprog_rewrite_header(header)) {
        std::printf("\nError writing flash header. Device may not boot again.\n");
        return end(IMGPROG_EXIT_RECORD_FAILED);
    }
    // The file system must be running again before imgprog_release_registry deletes its files;
    // imgprog_reboot switches it off once more.
    FileSystemPowerFunction(FSNOTIFY_POWER_ON);
    Sleep(1000);
    std::printf("Image successfully written\n");
    LocalFree(buffer);
    imgprog_release_flash();
    // True keeps the change file, which the two erase options delete.
    imgprog_release_registry(true);
    // A nonzero result means the board registers could not be mapped. The image and the header are
    // already in flash by then, and only the restart is missing.
    return imgprog_reboot() ? IMGPROG_EXIT_REFUSED : IMGPROG_EXIT_DONE;
}

int imgprog_main(LPCWSTR command_line) {
    std::printf("\nimgprog for Y-A0E 1.L.001\n\n");
    if (!command_line || !*command_line) {
        for (const char* line : USAGE) std::fputs(line, stdout);
        return 1;
    }
    // Options are found anywhere in the command line, and the first test that matches wins:
    // "--autoboot --reboot" only restarts.
    if (contains(command_line, u"--reboot")) return imgprog_reboot();
    if (contains(command_line, u"--erase-registry")) return imgprog_erase_registry();
    if (contains(command_line, u"--erase-fs")) return imgprog_erase_flash_fs();
    if (contains(command_line, u"--autoboot")) return imgprog_toggle_autoboot();
    // Without an option, the whole command line is taken as one file name, blanks included.
    return imgprog_write_image(command_line);
}
