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
