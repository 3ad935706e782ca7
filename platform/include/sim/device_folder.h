// The device folder: the board's persistent state (file system, registry,
// board configuration, flash and EEPROM images, the RTC's saved state), and
// the board image's ROM directory, whose files Windows CE shows in \Windows.
//
// The board keeps its device state so that nothing is lost: a file it
// replaces whole is written beside it, flushed to the disk, renamed over the
// old one and the folder flushed (a crash leaves the old file or the new
// one); a file that is damaged or of the wrong size is refused, never
// rewritten; and one board program at a time holds the folder.
#pragma once

#include <cstddef>
#include <string>

namespace sim {

void set_device_folder(const std::string& path);
const std::string& device_folder();
void set_rom_folder(const std::string& path);
const std::string& rom_folder();

// Replaces the file at path with size bytes of data as above. On a fault
// the old file stays as it was: false, with *error_number set to the errno
// of the step that failed.
bool replace_file(const std::string& path, const void* data, std::size_t size,
                  int* error_number = nullptr);

// Flushes the folder that holds path to the disk (after a rename into it).
void sync_folder_of(const std::string& path);

// Gives the open file fd (to become path) its size bytes on the disk, so that
// no later write or mapped store finds the disk full. False with *error
// "path: no room for 32 MB on /mount" when the file system lacks the room,
// or "cannot make path: reason" on another fault.
bool reserve_file(int fd, const std::string& path, std::size_t size, std::string* error);
// The line reserve_file gives when the room for size bytes of path is
// missing.
std::string no_room_line(const std::string& path, std::size_t size);

// Takes the device folder for this process (an exclusive lock on its file
// "device.lock", which records the holder's process id) until the process
// ends. When another process holds it: false and *error is
// "device folder F is in use by process N".
bool lock_device_folder(const std::string& folder, std::string* error);
// Removes the lock file of a folder this process holds, as the board powers
// off (the lock itself ends with the process).
void unlock_device_folder(const std::string& folder);

}  // namespace sim
