// Image files and the recovery write into slot A.

#include "sim/image_file.h"

#include <cstring>

#include "peku/crc.h"
#include "peku/version.h"

namespace sim {

// Builds the bytes of an image file from a description, and writes an image into slot A of the
// flash with a header to match. make_image_file() fills the whole buffer first and then lays one
// form's version data over it, a trailer at the end or a text block near the start, so the size
// stays as asked. write_recovery_image() fills the slot first and the header block after it.
std::vector<u8> make_image_file(const image_spec& s) {
    std::vector<u8> f(s.size);
    // A fill of zero or more repeats one byte; a negative one selects a repeatable pattern from
    // the index and seed. With seed 1, byte 0 is 40503 >> 13 = 4.
    for (u32 i = 0; i < s.size; ++i)
        f[i] = s.fill >= 0 ? u8(s.fill) : u8((i * 2654435761u + s.seed * 40503u) >> 13);
    const version_triple v = split_image_version(s.version);
    switch (s.form) {
        case image_form::full: {
            // An image too small for its trailer keeps just the fill, and the caller is not told.
            if (s.size < sizeof(image_trailer)) break;
            image_trailer t{};
            std::memcpy(t.marker, IMAGE_TRAILER_MARKER, sizeof t.marker);
            t.checksum_kind = s.checksum_kind;
            t.version = s.version;
            t.start = s.start;
            t.launch = s.launch;
            const u32 length = s.size - u32(sizeof t);
            // The checksum covers everything before the trailer; bad_crc flips its lowest bit, so
            // the stored value is sure to mismatch.
            t.crc = peku::crc32(f.data(), length) ^ (s.bad_crc ? 1u : 0u);
            std::memcpy(f.data() + length, &t, sizeof t);
            break;
        }
        case image_form::short_trailer: {
            if (s.size < sizeof(short_image_trailer)) break;
            short_image_trailer t{};
            std::memcpy(t.marker, IMAGE_TRAILER_MARKER, sizeof t.marker);
            t.major = v.major;
            t.letter = u8(v.letter);
            t.build = v.build;
            t.start = s.start;
            t.launch = s.launch;
            std::memcpy(f.data() + s.size - sizeof t, &t, sizeof t);
            break;
        }
        case image_form::text: {
            std::string text = s.version_text;
            if (text.empty()) {
                char buf[16];
                format_version(buf, sizeof buf, v);
                text = buf;
            }
            // The version block of a build: "|CE|4.20|" and the version, as
            // 16-bit characters ending in a NUL, at an even offset.
            const std::string block = "|CE|4.20|" + text;
            const u32 at = 0x40;
            // The step i == block.size() writes the NUL. A 5-character version makes a block of
            // 14, so 15 characters fill the 30 bytes from 0x40 to 0x5D. A small image cuts the
            // block short.
            for (size_t i = 0; i <= block.size() && at + 2 * i + 1 < s.size; ++i) {
                const u8 c = i < block.size() ? u8(block[i]) : 0;
                f[at + 2 * i] = c;
                f[at + 2 * i + 1] = 0;
            }
            // No '|' elsewhere in the image proper, so the block is the one field.
            for (u32 i = 0; i < s.size; ++i)
                if (f[i] == '|' && (i < at || i >= at + 2 * (block.size() + 1))) f[i] = '-';
            break;
        }
    }
    return f;
}

bool write_recovery_image(u8* flash, const std::vector<u8>& image, u32 version, u32 start,
                          u32 launch, std::string* error) {
    // Checked before the flash is touched, so a refused image leaves slot and header as they were.
    if (image.size() > IMAGE_SLOT_SIZE) {
        *error = "the image of " + std::to_string(image.size()) +
                 " bytes does not fit the image slot of " + std::to_string(IMAGE_SLOT_SIZE) +
                 " bytes";
        return false;
    }
    std::memset(flash + IMAGE_SLOT_A, 0xFF, IMAGE_SLOT_SIZE);
    std::memcpy(flash + IMAGE_SLOT_A, image.data(), image.size());
    flash_header h;
    std::memcpy(&h, flash + FLASH_HEADER_OFFSET, sizeof h);
    // The mini OS's own words stay when the record still has them; an
    // erased record starts over as the factory's.
    if (h.format == 0xFFFFFFFFu) {
        h = flash_header{};
        h.format = FLASH_HEADER_FORMAT;
        h.mini_os_version = make_image_version(1, 'B', 1);
        h.flags = FLASH_FLAG_AUTOBOOT_OFF;
    }
    upgrade_flash_header(h);
    h.os_type = FLASH_OS_TYPE_CE;
    h.image_version = version;
    h.marker = FLASH_MARKER_WRITTEN;
    h.os_start = IMAGE_SLOT_A;
    h.image_size = u32(image.size());
    h.image_start = start;
    h.image_launch = launch;
    h.slot_a_version = version;
    h.slot_a_size = u32(image.size());
    // The whole block is overwritten, so the old header has to be copied into h before this.
    std::memset(flash + FLASH_HEADER_OFFSET, 0xFF, FLASH_BLOCK_SIZE);
    std::memcpy(flash + FLASH_HEADER_OFFSET, &h, sizeof h);
    return true;
}

}  // namespace sim
