// The device's file system: a folder of the device folder (fs/), reached by
// backslash paths that are matched without regard to case. "\Windows\name"
// falls back to the board image's ROM directory, whose files are read-only
// and are shadowed by a file of that name written to \Windows. A path that
// leaves the file system ("..", a symbolic link) is refused. The registry's
// hive is held while the board runs: opening, copying, moving or deleting it
// fails with a sharing violation.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ce.h"
#include "sim/device_folder.h"

namespace ce {

namespace {

// Carries out Windows file calls on host files. Path calls first go through resolve(), which turns
// a device path into a Resolved: whether it is allowed, its host path, whether that exists, and a
// ROM file that may stand in for it. Opening makes a FileObj or FindObj behind a handle, which the
// later calls look up again by type. ReadFile, WriteFile and SetFilePointer offer the handle to
// the device functions first and treat it as a file only when those decline. Host errors become
// Windows codes through errno_error and missing_error.
bool lexists(const std::string& p, struct stat* st) { return ::lstat(p.c_str(), st) == 0; }

// The entry of dir whose name equals want without regard to case, or "".
std::string match_entry(const std::string& dir, const std::u16string& want) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return {};
    std::string found;
    std::u16string w = fold(want);
    while (dirent* e = ::readdir(d)) {
        if (fold(peku::to_wide(e->d_name)) == w) {
            found = e->d_name;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Splits at either slash and drops empty parts and ".". A ".." removes the part before it, so
// "\a\..\b" gives just "b"; with nothing left to remove it sets *escapes, which stays set whatever
// follows.
std::vector<std::u16string> components(std::u16string_view path, bool* escapes) {
    std::vector<std::u16string> out;
    *escapes = false;
    size_t i = 0;
    // Using <= lets the last part, which ends at the end of the path, be handled like the rest; i
    // then becomes size + 1 and ends the loop.
    while (i <= path.size()) {
        size_t j = path.find_first_of(u"\\/", i);
        if (j == std::u16string_view::npos) j = path.size();
        std::u16string c(path.substr(i, j - i));
        if (c == u"..") {
            if (out.empty())
                *escapes = true;
            else
                out.pop_back();
        } else if (!c.empty() && c != u".") {
            out.push_back(c);
        }
        i = j + 1;
    }
    return out;
}

}  // namespace

std::string fs_root() { return sim::device_folder() + "/fs"; }

// Walks the path one part at a time, replacing each name by the host's spelling. Once a part is
// missing the rest is added as written, so r.host is also where a new file would go:
// "\DOCS\New.txt" with a host folder "docs" gives "docs/New.txt" below fs_root(). Returning before
// r.ok is set is how a path is refused.
Resolved resolve(std::u16string_view device_path) {
    Resolved r;
    bool escapes;
    auto comps = components(device_path, &escapes);
    if (escapes) return r;
    std::string host = fs_root();
    bool exists = true;
    struct stat st;
    for (size_t i = 0; i < comps.size(); ++i) {
        std::string name = peku::to_utf8(comps[i]);
        // A zero byte would cut the name short in c_str(), so the host would see another path than
        // the one checked here.
        if (name.find('\0') != std::string::npos || name.find(':') != std::string::npos) return r;
        if (exists) {
            // The exact spelling is tried first, which saves a directory scan and decides between
            // host names that differ only in case.
            std::string exact = host + "/" + name;
            if (lexists(exact, &st)) {
                host = exact;
            } else {
                std::string m = match_entry(host, comps[i]);
                if (m.empty()) {
                    exists = false;
                    host = exact;
                    continue;
                }
                host += "/" + m;
                if (!lexists(host, &st)) return r;
            }
            // st comes from lstat, so this sees the link itself and not its target. The last part
            // is tested too.
            if (S_ISLNK(st.st_mode)) return r;
            // A file in the middle of a path can hold nothing, so the whole path counts as
            // missing.
            if (i + 1 < comps.size() && !S_ISDIR(st.st_mode)) exists = false;
        } else {
            host += "/" + name;
        }
    }
    r.ok = true;
    r.host = host;
    r.exists = exists;
    // A file of \Windows that the file system lacks may be a ROM file.
    if (!exists && comps.size() == 2 && fold(comps[0]) == u"windows") {
        // Only a direct child of \Windows gets here, and only when the file system has none of
        // that name; that is how a written file shadows the ROM. Folders in the ROM directory are
        // passed over.
        std::string rom = sim::rom_folder();
        std::string m = match_entry(rom, comps[1]);
        if (!m.empty() && ::stat((rom + "/" + m).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            r.rom = true;
            r.rom_host = rom + "/" + m;
        }
    }
    return r;
}

namespace {

// Tells a missing file from a missing folder: if the parent is a directory the name itself is at
// fault, otherwise the path is.
DWORD missing_error(const Resolved& r) {
    struct stat st;
    std::string parent = r.host.substr(0, r.host.find_last_of('/'));
    return (::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ERROR_FILE_NOT_FOUND
                                                                     : ERROR_PATH_NOT_FOUND;
}

// r is used for ENOENT alone, where the host's error does not say which part was missing.
DWORD errno_error(int e, const Resolved& r) {
    switch (e) {
        case ENOENT: return missing_error(r);
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EEXIST: return ERROR_FILE_EXISTS;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        // With O_NOFOLLOW, open reports ELOOP when the last part is a symbolic link, so that is a
        // refusal too.
        case ELOOP: return ERROR_ACCESS_DENIED;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case ENOSPC: return ERROR_DISK_FULL;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        default: return ERROR_GEN_FAILURE;
    }
}

// Owns the descriptor; closing the object closes it.
struct FileObj : Object {
    int fd = -1;
    BOOL close() override { return ::close(fd) == 0; }
};

void to_filetime(const timespec& t, FILETIME* ft) {
    // FILETIME counts 100 ns steps from 1601, and the added seconds are the span from there to
    // 1970. Time 0 on the host thus becomes 116444736000000000.
    u64 v = (u64(t.tv_sec) + 11644473600ull) * 10000000ull + u64(t.tv_nsec) / 100;
    ft->dwLowDateTime = DWORD(v);
    ft->dwHighDateTime = DWORD(v >> 32);
}

void fill_find(const std::string& host, const std::u16string& name, bool rom, WIN32_FIND_DATAW* d) {
    std::memset(d, 0, sizeof *d);
    // Zeroed so that a file that vanished since it was listed gives size 0 and no stray values.
    struct stat st {};
    ::stat(host.c_str(), &st);
    d->dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY
                          : rom               ? (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_INROM)
                                              : FILE_ATTRIBUTE_ARCHIVE;
    // All three times are the host's modification time.
    to_filetime(st.st_mtim, &d->ftCreationTime);
    d->ftLastAccessTime = d->ftCreationTime;
    d->ftLastWriteTime = d->ftCreationTime;
    d->nFileSizeLow = DWORD(u64(st.st_size));
    d->nFileSizeHigh = DWORD(u64(st.st_size) >> 32);
    // Leaves one unit of the cleared buffer untouched as the ending zero. The copy length is
    // doubled because a UTF-16 unit takes two bytes.
    size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::memcpy(d->cFileName, name.data(), n * 2);
}

// Wildcard match (* and ?), without regard to case; "*.*" also matches a
// name without a dot.
bool wild(std::u16string_view p, std::u16string_view n) {
    if (p == u"*.*") return true;
    // star is the last '*' met and mark is where in the name its match started. On a mismatch that
    // '*' takes one more character and matching resumes after it. With "a*b" and "axbyb" the first
    // 'b' matches too early; mark then moves on until the last 'b' ends the name.
    size_t pi = 0, ni = 0, star = std::u16string_view::npos, mark = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == u'?' || peku::wfold(p[pi]) == peku::wfold(n[ni]))) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            mark = ni;
        } else if (star != std::u16string_view::npos) {
            pi = star + 1;
            ni = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*') ++pi;
    // The name is used up, so what is left of the pattern may be nothing but stars.
    return pi == p.size();
}

struct Found {
    std::string host;
    std::u16string name;
    bool rom;
};

// A search is a snapshot: the names are gathered by FindFirstFileW, and FindNextFileW steps
// through them with next.
struct FindObj : Object {
    std::vector<Found> items;
    size_t next = 0;
};

// Adds to *out what matches and is not already there by folded name. The caller lists the file
// system before the ROM, so a shadowed ROM file does not show up twice. A folder that cannot be
// opened adds nothing.
void list_dir(const std::string& dir, const std::u16string& pattern, bool rom,
              std::vector<Found>* out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        std::u16string n = peku::to_wide(e->d_name);
        if (!wild(pattern, n)) continue;
        bool dup = false;
        for (auto& f : *out)
            if (fold(f.name) == fold(n)) dup = true;
        if (!dup) out->push_back({dir + "/" + e->d_name, n, rom});
    }
    ::closedir(d);
}

// Access without read or write still needs a host mode and gets O_RDONLY. O_NOFOLLOW covers a
// symbolic link put in place after resolve() looked. An unknown disposition clears *ok, and the
// flags are then not to be used.
int open_flags(DWORD access, DWORD disposition, bool* ok) {
    int f = O_CLOEXEC | O_NOFOLLOW;
    bool r = access & GENERIC_READ, w = access & GENERIC_WRITE;
    f |= (r && w) ? O_RDWR : w ? O_WRONLY : O_RDONLY;
    *ok = true;
    switch (disposition) {
        case CREATE_NEW: f |= O_CREAT | O_EXCL; break;
        case CREATE_ALWAYS: f |= O_CREAT | O_TRUNC; break;
        case OPEN_EXISTING: break;
        case OPEN_ALWAYS: f |= O_CREAT; break;
        case TRUNCATE_EXISTING: f |= O_TRUNC; break;
        default: *ok = false;
    }
    return f;
}

}  // namespace

// Opens a host file for a device path as the C run time does; -1 with errno.
int open_for_crt(std::u16string_view path, int flags) {
    Resolved r = resolve(path);
    if (!r.ok) {
        errno = EACCES;
        return -1;
    }
    if (flash_path_not_ready(path)) {
        errno = EIO;
        return -1;
    }
    // Sets both errors, as a C program looks at errno and one written for Windows at the last
    // error.
    if (registry_holds(r.host)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        errno = EBUSY;
        return -1;
    }
    if (!r.exists && r.rom) {
        // Only "w" and "w+" carry O_TRUNC, so they go on to create a new file at r.host. "a" and
        // "r+" would need the old contents, which that file would lack, so they are refused.
        if ((flags & O_ACCMODE) != O_RDONLY) {
            // Writing a ROM file of \Windows makes a file-system copy that shadows it.
            if (!(flags & O_TRUNC)) {
                errno = EACCES;
                return -1;
            }
        } else {
            return ::open(r.rom_host.c_str(), flags | O_CLOEXEC);
        }
    }
    // The permission bits matter only when the flags include O_CREAT.
    return ::open(r.host.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0644);
}

}  // namespace ce

using namespace ce;

namespace ce {
// These are defined in devices.cpp and must be declared with the same parameters, or the calls
// would not link.
bool device_read(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, BOOL* result);
bool device_write(HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, BOOL* result);
bool device_seek(HANDLE h, LONG amount, DWORD type, DWORD* result);
}  // namespace ce

extern "C" {

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES,
                   DWORD disposition, DWORD, HANDLE) {
    if (!name || !*name) {
        fail(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string_view n(name);
    // Must come before resolve(), which refuses a name with a colon.
    if (is_device_name(n)) return open_device(n, access, share);
    bool ok;
    int flags = open_flags(access, disposition, &ok);
    if (!ok) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    Resolved r = resolve(n);
    if (!r.ok) {
        fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (flash_path_not_ready(n)) {
        fail(ERROR_NOT_READY);
        return INVALID_HANDLE_VALUE;
    }
    if (registry_holds(r.host)) {
        fail(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    std::string host = r.host;
    bool existed = r.exists;
    if (!r.exists && r.rom) {
        // A ROM file counts as existing, so OPEN_ALWAYS on it reports ERROR_ALREADY_EXISTS as for
        // any other file.
        existed = true;
        bool writes = (access & GENERIC_WRITE) || disposition == TRUNCATE_EXISTING;
        if (disposition == CREATE_NEW) {
            fail(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        // CREATE_ALWAYS keeps r.host and so makes a new file that shadows the ROM one. The other
        // dispositions would use the ROM file's contents, which can be read but not written.
        if (disposition != CREATE_ALWAYS) {
            if (writes) {
                fail(ERROR_ACCESS_DENIED);
                return INVALID_HANDLE_VALUE;
            }
            host = r.rom_host;
        }
    }
    struct stat st;
    // The host would open a directory for reading, so directories are turned away here.
    if (r.exists && ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    int fd = ::open(host.c_str(), flags, 0644);
    if (fd < 0) {
        fail(errno_error(errno, r));
        return INVALID_HANDLE_VALUE;
    }
    auto f = std::make_shared<FileObj>();
    f->fd = fd;
    HANDLE h = hmake(add_handle(f));
    // The last error is set on success too: a caller learns from it whether the file was there
    // before.
    SetLastError((existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS))
                     ? ERROR_ALREADY_EXISTS
                     : 0);
    return h;
}

BOOL ReadFile(HANDLE h, LPVOID buffer, DWORD bytes, LPDWORD got, LPOVERLAPPED) {
    BOOL result;
    // False means the handle is not a device, and got is then still untouched.
    if (device_read(h, buffer, bytes, got, &result)) return result;
    auto f = lookup_as<FileObj>(h);
    if (got) *got = 0;
    if (!f) return fail(ERROR_INVALID_HANDLE);
    DWORD total = 0;
    // Reads on until the request is filled or the file ends. At the end of the file the call
    // succeeds with a smaller count, possibly 0.
    while (total < bytes) {
        ssize_t n = ::read(f->fd, static_cast<char*>(buffer) + total, bytes - total);
        if (n < 0 && errno == EINTR) continue;
        // EBADF on a live handle means the file was opened without read access. *got stays 0 on
        // failure, even if some bytes were read.
        if (n < 0) return fail(errno == EBADF ? ERROR_ACCESS_DENIED : ERROR_GEN_FAILURE);
        if (n == 0) break;
        total += DWORD(n);
    }
    if (got) *got = total;
    return TRUE;
}

BOOL WriteFile(HANDLE h, LPCVOID buffer, DWORD bytes, LPDWORD put, LPOVERLAPPED) {
    BOOL result;
    if (device_write(h, buffer, bytes, put, &result)) return result;
    auto f = lookup_as<FileObj>(h);
    if (put) *put = 0;
    if (!f) return fail(ERROR_INVALID_HANDLE);
    DWORD total = 0;
    // The host may accept less than asked, so the rest is written in further rounds; success means
    // the full count.
    while (total < bytes) {
        ssize_t n = ::write(f->fd, static_cast<const char*>(buffer) + total, bytes - total);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return fail(errno == EBADF    ? ERROR_ACCESS_DENIED
                        : errno == ENOSPC ? ERROR_DISK_FULL
                                          : ERROR_GEN_FAILURE);
        total += DWORD(n);
    }
    if (put) *put = total;
    return TRUE;
}

DWORD SetFilePointer(HANDLE h, LONG distance, PLONG distance_high, DWORD method) {
    DWORD result;
    if (device_seek(h, distance, method, &result)) return result;
    auto f = lookup_as<FileObj>(h);
    if (!f) {
        fail(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    // Without a high part the distance is signed, so -1 steps back one byte. With one, the two
    // halves form a single 64-bit number: high 0 and low -1 mean 4294967295.
    i64 off = distance_high ? i64((u64(u32(*distance_high)) << 32) | u32(distance)) : i64(distance);
    int whence = method == FILE_BEGIN     ? SEEK_SET
                 : method == FILE_CURRENT ? SEEK_CUR
                 : method == FILE_END     ? SEEK_END
                                          : -1;
    // An unknown method skips the seek and ends in the same error as a position before the start.
    off64_t pos = whence < 0 ? -1 : ::lseek64(f->fd, off, whence);
    if (pos < 0) {
        fail(ERROR_NEGATIVE_SEEK);
        return INVALID_SET_FILE_POINTER;
    }
    if (distance_high) *distance_high = LONG(u64(pos) >> 32);
    // A valid low half may equal INVALID_SET_FILE_POINTER, for instance at position 4294967295. A
    // last error of 0 is what tells the caller it is a position.
    SetLastError(0);
    return DWORD(u64(pos));
}

DWORD GetFileSize(HANDLE h, LPDWORD size_high) {
    auto f = lookup_as<FileObj>(h);
    struct stat st;
    if (!f || ::fstat(f->fd, &st) != 0) {
        fail(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    if (size_high) *size_high = DWORD(u64(st.st_size) >> 32);
    // As in SetFilePointer, this marks a low half of 0xFFFFFFFF as a real size.
    SetLastError(0);
    return DWORD(u64(st.st_size));
}

BOOL SetEndOfFile(HANDLE h) {
    auto f = lookup_as<FileObj>(h);
    if (!f) return fail(ERROR_INVALID_HANDLE);
    // The file ends at the current position: bytes after it are cut off, and a position past the
    // old end extends the file with zeros.
    off64_t pos = ::lseek64(f->fd, 0, SEEK_CUR);
    if (pos < 0 || ::ftruncate64(f->fd, pos) != 0) return fail(ERROR_ACCESS_DENIED);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE h) {
    auto f = lookup_as<FileObj>(h);
    if (!f) return fail(ERROR_INVALID_HANDLE);
    ::fsync(f->fd);
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR name) {
    if (!name) return fail(ERROR_INVALID_NAME);
    Resolved r = resolve(name);
    // A ROM file cannot be deleted, but a file that shadows it can, and the ROM file then becomes
    // visible again.
    if (!r.ok || (!r.exists && r.rom)) return fail(ERROR_ACCESS_DENIED);
    if (registry_holds(r.host)) return fail(ERROR_SHARING_VIOLATION);
    struct stat st;
    // Directories are left to RemoveDirectoryW.
    if (r.exists && ::lstat(r.host.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fail(ERROR_ACCESS_DENIED);
    if (::unlink(r.host.c_str()) != 0) return fail(errno_error(errno, r));
    return TRUE;
}

BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL fail_if_exists) {
    if (!existing || !target) return fail(ERROR_INVALID_NAME);
    Resolved s = resolve(existing), t = resolve(target);
    if (!s.ok || !t.ok) return fail(ERROR_ACCESS_DENIED);
    if (registry_holds(s.host) || registry_holds(t.host)) return fail(ERROR_SHARING_VIOLATION);
    std::string src = s.exists ? s.host : s.rom ? s.rom_host : s.host;
    // An early answer that saves copying the data. The target may still appear during the copy, so
    // the link() below decides.
    if (fail_if_exists && (t.exists || t.rom)) return fail(ERROR_FILE_EXISTS);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return fail(errno_error(errno, s));
    struct stat st;
    // A directory also opens with O_RDONLY, so the type is checked on the open descriptor.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return fail(ERROR_ACCESS_DENIED);
    }
    // Written beside the target and renamed, so a failed copy leaves no part file.
    std::string tmp = t.host + ".copy-tmp";
    int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        // Worked out before close(), which may change errno.
        DWORD e = errno_error(errno, t);
        ::close(in);
        return fail(e);
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        // A write may take only part of the block, so off advances until all n bytes are out.
        for (ssize_t off = 0; off < n && ok;) {
            ssize_t w = ::write(out, buf + off, size_t(n - off));
            if (w <= 0)
                ok = false;
            else
                off += w;
        }
        if (!ok) break;
    }
    ::close(in);
    // Some file systems report a failed write only at close, so its result counts before the copy
    // gets its final name.
    if (::close(out) != 0) ok = false;
    // link() fails if the target exists, in one step with creating it, whereas rename() would
    // replace it. That is why the two cases finish differently.
    if (ok && fail_if_exists && ::link(tmp.c_str(), t.host.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return fail(errno == EEXIST ? ERROR_FILE_EXISTS : errno_error(errno, t));
    }
    if (!ok || (!fail_if_exists && ::rename(tmp.c_str(), t.host.c_str()) != 0)) {
        ::unlink(tmp.c_str());
        return fail(ERROR_GEN_FAILURE);
    }
    // After link() the file has two names; this removes the temporary one.
    if (fail_if_exists) ::unlink(tmp.c_str());
    return TRUE;
}

BOOL MoveFileW(LPCWSTR existing, LPCWSTR target) {
    if (!existing || !target) return fail(ERROR_INVALID_NAME);
    Resolved s = resolve(existing), t = resolve(target);
    // A file that is only in the ROM cannot be moved away, while its file-system copy can.
    if (!s.ok || !t.ok || (!s.exists && s.rom)) return fail(ERROR_ACCESS_DENIED);
    if (registry_holds(s.host) || registry_holds(t.host)) return fail(ERROR_SHARING_VIOLATION);
    if (!s.exists) return fail(missing_error(s));
    // A ROM name counts as taken, and the test is needed because rename() would replace an
    // existing file.
    if (t.exists || t.rom) return fail(ERROR_ALREADY_EXISTS);
    if (::rename(s.host.c_str(), t.host.c_str()) != 0) return fail(errno_error(errno, t));
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR name, LPSECURITY_ATTRIBUTES) {
    if (!name) return fail(ERROR_INVALID_NAME);
    Resolved r = resolve(name);
    if (!r.ok) return fail(ERROR_ACCESS_DENIED);
    // A folder may not take the name of a ROM file, which it would hide.
    if (r.exists || r.rom) return fail(ERROR_ALREADY_EXISTS);
    if (::mkdir(r.host.c_str(), 0755) != 0)
        return fail(errno == ENOENT ? ERROR_PATH_NOT_FOUND : errno_error(errno, r));
    return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR name) {
    if (!name) return fail(ERROR_INVALID_NAME);
    Resolved r = resolve(name);
    // A path without parts, such as "\", resolves to the root itself, which must stay.
    if (!r.ok || r.host == fs_root()) return fail(ERROR_ACCESS_DENIED);
    if (::rmdir(r.host.c_str()) != 0) return fail(errno_error(errno, r));
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR name) {
    if (!name) {
        fail(ERROR_INVALID_NAME);
        return INVALID_FILE_ATTRIBUTES;
    }
    Resolved r = resolve(name);
    if (!r.ok) {
        fail(ERROR_ACCESS_DENIED);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat st;
    if (r.exists && ::stat(r.host.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Reached only when no file-system entry answered, so a shadowing file shows its own
    // attributes.
    if (r.rom) return FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_INROM;
    fail(missing_error(r));
    return INVALID_FILE_ATTRIBUTES;
}

HANDLE FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (!pattern || !*pattern || !data) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string p(pattern);
    // Splits "\Docs\*.txt" into the folder "\Docs\" and the pattern "*.txt". A pattern without a
    // slash searches the root, as there is no current directory here.
    size_t slash = p.find_last_of(u"\\/");
    std::u16string dir = slash == std::u16string::npos ? u"\\" : p.substr(0, slash + 1);
    std::u16string leaf = slash == std::u16string::npos ? p : p.substr(slash + 1);
    if (leaf.empty() || leaf == u"." || leaf == u"..") {
        fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    Resolved r = resolve(dir);
    if (!r.ok) {
        fail(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto f = std::make_shared<FindObj>();
    // The file system goes first because list_dir keeps the first of two equal names.
    if (r.exists) list_dir(r.host, leaf, false, &f->items);
    bool escapes;
    // Goes by the path rather than by r.exists, so ROM files are listed even when the file system
    // has no \Windows folder.
    auto comps = components(dir, &escapes);
    if (comps.size() == 1 && fold(comps[0]) == u"windows")
        list_dir(sim::rom_folder(), leaf, true, &f->items);
    if (f->items.empty()) {
        fail(r.exists ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    fill_find(f->items[0].host, f->items[0].name, f->items[0].rom, data);
    // Item 0 has been handed out already, so FindNextFileW starts at the second.
    f->next = 1;
    return hmake(add_handle(f));
}

BOOL FindNextFileW(HANDLE h, LPWIN32_FIND_DATAW data) {
    auto f = lookup_as<FindObj>(h);
    if (!f || !data) return fail(ERROR_INVALID_HANDLE);
    if (f->next >= f->items.size()) return fail(ERROR_NO_MORE_FILES);
    auto& it = f->items[f->next++];
    fill_find(it.host, it.name, it.rom, data);
    return TRUE;
}

BOOL FindClose(HANDLE h) {
    // The type is checked first so that a file or device handle passed by mistake is not closed.
    if (!lookup_as<FindObj>(h)) return fail(ERROR_INVALID_HANDLE);
    return CloseHandle(h);
}

}  // extern "C"

namespace sim::wince {

// Gives the host file that a read of the path would use: the ROM file where nothing shadows it. A
// missing path gives the place where it would be created, and a refused one gives an empty string.
std::string host_path(const std::u16string& device_path) {
    ce::Resolved r = ce::resolve(device_path);
    if (!r.ok) return {};
    return (!r.exists && r.rom) ? r.rom_host : r.host;
}

}  // namespace sim::wince
