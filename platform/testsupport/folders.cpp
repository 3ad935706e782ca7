/*
 * Gives tests temporary device and ROM folders and points the simulator at them. TempDir owns a
 * directory from construction to destruction, and DeviceFolder and RomFolder build on it. The
 * simulator's folder settings are global, so the latest object constructed decides them.
 */
#include "testsupport/folders.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "sim/device_folder.h"

namespace testsupport {

const std::string& rom_dir() {
    static const std::string dir = PEKU_ROM_DIR;
    return dir;
}

const std::string& test_driver_dir() {
    static const std::string dir = PEKU_TEST_DRIVER_DIR;
    return dir;
}

// Needs the device folder set first. dir must begin with a backslash, as no separator is added:
// "\\Windows" and "a.dll" give fs/Windows/a.dll under the device folder.
std::string install_test_driver(const std::string& build, std::string_view dir,
                                const std::string& name) {
    std::string host = sim::device_folder() + "/fs";
    for (char c : dir) host += c == '\\' ? '/' : c;
    std::filesystem::create_directories(host);
    host += "/" + name;
    std::filesystem::copy_file(test_driver_dir() + "/" + build, host,
                               std::filesystem::copy_options::overwrite_existing);
    return host;
}

std::string make_temp_dir(std::string_view prefix) {
    std::string tmpl = "/tmp/" + std::string(prefix) + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl then holds the real path.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
    return tmpl;
}

TempDir::TempDir(std::string_view prefix) : path_(make_temp_dir(prefix)) {}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
}

DeviceFolder::DeviceFolder(std::string_view prefix, const std::string& rom) : TempDir(prefix) {
    sim::set_device_folder(path());
    sim::set_rom_folder(rom);
}

RomFolder::RomFolder(const std::vector<entry>& images) : TempDir("ce-rom") {
    // copy_file without options throws if the target exists, so names must differ within one list.
    for (const auto& [built, name] : images)
        std::filesystem::copy_file(rom_dir() + "/" + built, path() + "/" + name);
    sim::set_rom_folder(path());
}

static std::vector<RomFolder::entry> same_names(std::initializer_list<const char*> images) {
    std::vector<RomFolder::entry> v;
    for (const char* f : images) v.emplace_back(f, f);
    return v;
}

RomFolder::RomFolder(std::initializer_list<const char*> images) : RomFolder(same_names(images)) {}

// Runs before TempDir deletes the directory, and restores the default ROM folder, not whichever
// was set before.
RomFolder::~RomFolder() { sim::set_rom_folder(rom_dir()); }

}  // namespace testsupport
