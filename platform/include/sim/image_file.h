// Image files as a build of Windows CE leaves them, for the image writer:
// the bytes of an image, its version trailer or version text, and the
// recovery that writes an image into slot A of a stopped board's flash.
#pragma once

#include <string>
#include <vector>

#include "peku/flash_header.h"
#include "peku/types.h"

namespace sim {

enum class image_form {
    full,           // image_trailer: version, addresses, checksum kind and CRC
    short_trailer,  // short_image_trailer: major, letter, build, addresses
    text,           // no trailer: the version as text after a "|4.20|" field
};

struct image_spec {
    u32 size = 0x30000;  // the whole file, trailer included
    int fill = -1;       // the byte of the image proper; -1: a pattern of its offsets and seed
    u32 seed = 0;
    u32 version = (1u << 16) | ('B' << 8) | 1;
    image_form form = image_form::full;
    u32 checksum_kind = IMAGE_CRC_KIND;  // full form: 2 or more carries the CRC
    bool bad_crc = false;                // full form: a CRC that does not match
    u32 start = IMAGE_DEFAULT_START;
    u32 launch = IMAGE_DEFAULT_LAUNCH;
    std::string version_text;  // text form: the captured text (default from version)
};

// The file's bytes; sizes too small for the trailer give the image proper
// alone (no trailer).
std::vector<u8> make_image_file(const image_spec& spec);

// Writes image into slot A of flash (the flash's contents, 32 MB) and a
// fresh boot record that starts it, as the factory's recovery does.
// False with *error when the image does not fit the slot.
bool write_recovery_image(u8* flash, const std::vector<u8>& image, u32 version, u32 start,
                          u32 launch, std::string* error);

}  // namespace sim
