// The device folder: the board's persistent state (file system, registry,
// board configuration, flash and EEPROM images), and the board image's ROM
// directory, whose files Windows CE shows in \Windows.
#pragma once

#include <string>

namespace sim {

void set_device_folder(const std::string& path);
const std::string& device_folder();
void set_rom_folder(const std::string& path);
const std::string& rom_folder();

}  // namespace sim
