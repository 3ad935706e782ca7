// What the mini OS does at board start, in its place: it reads the boot
// record and checks the image it names before Windows CE boots; and the
// flash file system's area, which an erase empties.
#pragma once

#include <string>

#include "peku/types.h"

namespace sim {

class Board;

struct boot_check {
    bool ok = false;
    std::string line;  // "boot: ..." for the console: the image, or the fault and the recovery
};

// Checks the boot record in flash (the flash's contents): OS type 2, an OS
// start at a slot, the words the image writer writes not erased, a size
// that fits the slot, and the trailer at the image's recorded end agreeing
// with the record (version; CRC when it has one). The factory record (size
// 0) names no image and boots. folder names the device folder in the
// recovery command.
boot_check check_boot_record(const u8* flash, const std::string& folder);

// The flash file system's area at board start: a fresh flash's gets its
// format mark; one found erased (by an erase of the area) empties
// \OnboardFlash: its files are moved aside into the device folder (never
// deleted), and *line says where. False when nothing was moved.
bool mount_flash_file_system(Board& board, const std::string& folder, std::string* line);

}  // namespace sim
