// The driver search path, one body for the host driver and the library:
// where a driver or task library file is looked for, in this order.
//   "\Windows\" + name (the board image's ROM shows there),
//   "\OnboardFlash\TARNEK\MDD\" + name, copied to "\Windows\" + name first
//   (failing if that exists; the copy is then used, else the flash file),
//   "\" + name,
//   the bare name.
#pragma once

#include <windows.h>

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

}  // namespace peku
