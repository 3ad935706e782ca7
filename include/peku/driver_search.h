// The driver search path, one body for the host driver and the library:
// where a driver or task library file is looked for, in this order.
//   "\Windows\" + name (the board image's ROM shows there),
//   "\OnboardFlash\TARNEK\MDD\" + name, copied to "\Windows\" + name first
//   (failing if that exists; the copy is then used, else the flash file),
//   "\" + name,
//   the bare name.
// And which files hold code: those the board or its programs load or run.
#pragma once

#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "peku/error_code.h"
#include "peku/types.h"
#include "peku/wtext.h"

namespace peku {

// Characters of a found path's buffer, its terminator included.
constexpr u32 DRIVER_PATH_CHARS = 260;
constexpr char16_t DRIVER_DIR_WINDOWS[] = u"\\Windows\\";
constexpr char16_t DRIVER_DIR_FLASH[] = u"\\OnboardFlash\\TARNEK\\MDD\\";
constexpr char16_t DRIVER_DIR_ROOT[] = u"\\";

namespace detail {
// path := dir + name; false when it does not fit DRIVER_PATH_CHARS.
inline bool join_driver_path(char16_t* path, const char16_t* dir, const char16_t* name) {
    const std::size_t d = wlen(dir), n = wlen(name);
    if (d + n >= DRIVER_PATH_CHARS) return false;
    for (std::size_t i = 0; i < d; ++i) path[i] = dir[i];
    for (std::size_t i = 0; i < n; ++i) path[d + i] = name[i];
    path[d + n] = 0;
    return true;
}
inline bool driver_file_exists(const char16_t* path) {
    WIN32_FIND_DATAW data;
    HANDLE h = FindFirstFileW(path, &data);
    if (h == INVALID_HANDLE_VALUE) return false;
    FindClose(h);
    return true;
}
}  // namespace detail

// Fills path (DRIVER_PATH_CHARS characters) with the first existing file of
// the search path and answers 0; ERR_PROGRAM_MISSING when none exists (path
// then holds the bare name, or is empty when even that does not fit). A
// candidate too long for the buffer counts as absent, never as cut.
inline error_code find_driver_file(char16_t* path, const char16_t* name) {
    path[0] = 0;
    if (!name || !*name) return ERR_PROGRAM_MISSING;
    if (detail::join_driver_path(path, DRIVER_DIR_WINDOWS, name) &&
        detail::driver_file_exists(path))
        return ERR_OK;
    if (detail::join_driver_path(path, DRIVER_DIR_FLASH, name) &&
        detail::driver_file_exists(path)) {
        char16_t copy[DRIVER_PATH_CHARS];
        if (detail::join_driver_path(copy, DRIVER_DIR_WINDOWS, name) &&
            CopyFileW(path, copy, TRUE)) {
            for (u32 i = 0; i < DRIVER_PATH_CHARS; ++i)
                if (!(path[i] = copy[i])) break;
        }
        return ERR_OK;
    }
    if (detail::join_driver_path(path, DRIVER_DIR_ROOT, name) && detail::driver_file_exists(path))
        return ERR_OK;
    if (detail::join_driver_path(path, u"", name)) {
        if (detail::driver_file_exists(path)) return ERR_OK;
    } else {
        path[0] = 0;
    }
    return ERR_PROGRAM_MISSING;
}

// ---- Files that hold code ----

// An installation script's extension; the loaders' own extensions.
constexpr char16_t INSTALL_SCRIPT_EXT[] = u".ins";
constexpr char16_t LIBRARY_EXT[] = u".dll";
constexpr char16_t PROGRAM_EXT[] = u".exe";

namespace detail {
// A device path's components as the file system takes it apart: either
// slash, repeated separators, "." and ".." (false when ".." leaves the
// root), ASCII letters folded to lower case.
inline bool path_parts(std::u16string_view path, std::vector<std::u16string>* parts) {
    parts->clear();
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find_first_of(u"\\/", i);
        if (j == std::u16string_view::npos) j = path.size();
        std::u16string part(path.substr(i, j - i));
        for (char16_t& c : part) c = wfold(c);
        if (part == u"..") {
            if (parts->empty()) return false;
            parts->pop_back();
        } else if (!part.empty() && part != u".") {
            parts->push_back(std::move(part));
        }
        i = j + 1;
    }
    return true;
}
inline bool ends_with(const std::u16string& s, std::u16string_view end) {
    return s.size() >= end.size() && std::u16string_view(s).substr(s.size() - end.size()) == end;
}
}  // namespace detail

// True for a device path whose file the board or its programs load or run:
// anything in the folders of the driver search path and the program
// loader's (\Windows, the drivers' flash folder), a library or program in
// the root (the search paths' last place, where a bare name is looked for
// too) and an installation script anywhere. A path that leaves the root
// counts as one: no file system serves it.
inline bool is_code_path(std::u16string_view path) {
    std::vector<std::u16string> parts, dir;
    if (!detail::path_parts(path, &parts)) return true;
    if (parts.empty()) return false;
    for (const char16_t* folder : {DRIVER_DIR_WINDOWS, DRIVER_DIR_FLASH}) {
        detail::path_parts(folder, &dir);
        if (parts.size() >= dir.size() && std::equal(dir.begin(), dir.end(), parts.begin()))
            return true;
    }
    const std::u16string& leaf = parts.back();
    if (detail::ends_with(leaf, INSTALL_SCRIPT_EXT)) return true;
    return parts.size() == 1 &&
           (detail::ends_with(leaf, LIBRARY_EXT) || detail::ends_with(leaf, PROGRAM_EXT));
}

}  // namespace peku
