// Temporary folders of the tests: plain ones, device folders for the
// simulated Windows CE and ROM folders holding some of the built images.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

// The board image's ROM directory of the build.
const std::string& rom_dir();

// The folder of the driver builds that only tests use (module-key builds of
// the test driver), outside the ROM.
const std::string& test_driver_dir();

// Copies the test-only build (a file of test_driver_dir()) into the current
// device folder's file system as dir\name, dir a device path such as
// "\\Windows" (which then shadows a ROM file of that name) or
// "\\OnboardFlash\\TARNEK\\MDD", making the folders it needs: the loaders
// find it under a module type's file name. Returns the host path.
std::string install_test_driver(const std::string& build, std::string_view dir,
                                const std::string& name);

// A fresh folder under /tmp named after prefix; the caller removes it.
std::string make_temp_dir(std::string_view prefix);

// A fresh folder under /tmp, removed with its contents when the object goes.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix = "peku");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// A fresh device folder made the simulated Windows CE's, whose \Windows is
// the given ROM folder (the build's by default).
class DeviceFolder : public TempDir {
  public:
    explicit DeviceFolder(std::string_view prefix = "ce-device",
                          const std::string& rom = rom_dir());
};

// A ROM folder holding copies of some of the build's images, each under the
// name given beside it (or its own): the simulated Windows CE's while the
// object lives; the build's ROM folder is current again afterwards.
class RomFolder : public TempDir {
  public:
    using entry = std::pair<std::string, std::string>;  // built image, name in the folder
    explicit RomFolder(const std::vector<entry>& images);
    explicit RomFolder(std::initializer_list<const char*> images);
    ~RomFolder();
};

}  // namespace testsupport
