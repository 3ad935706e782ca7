// The device folder's files: whole-file replacement that a crash cannot
// tear, and the lock that gives the folder to one board program.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/device_folder.h"

namespace sim {

namespace {

bool write_all(int fd, const char* p, std::size_t n) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= std::size_t(w);
    }
    return true;
}

std::string folder_of(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The mount point of the file system that holds path's folder.
std::string file_system_of(const std::string& path) {
    char* real = ::realpath(folder_of(path).c_str(), nullptr);
    if (!real) return folder_of(path);
    std::string at = real;
    std::free(real);
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) return at;
    while (at != "/") {
        const std::string up = folder_of(at);
        struct stat parent {};
        if (::stat(up.c_str(), &parent) != 0 || parent.st_dev != st.st_dev) break;
        at = up;
    }
    return at;
}

std::string size_text(std::size_t size) {
    constexpr std::size_t KB = 1024, MB = KB * KB;
    if (size >= MB && size % MB == 0) return std::to_string(size / MB) + " MB";
    if (size >= KB && size % KB == 0) return std::to_string(size / KB) + " KB";
    return std::to_string(size) + " bytes";
}

bool no_room(int e) { return e == ENOSPC || e == EDQUOT || e == EFBIG; }

}  // namespace

std::string no_room_line(const std::string& path, std::size_t size) {
    return path + ": no room for " + size_text(size) + " on " + file_system_of(path);
}

bool reserve_file(int fd, const std::string& path, std::size_t size, std::string* error) {
    const int e = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
    if (e == 0) return true;
    *error =
        no_room(e) ? no_room_line(path, size) : "cannot make " + path + ": " + std::strerror(e);
    return false;
}

bool replace_file(const std::string& path, const void* data, std::size_t size, int* error_number) {
    std::string tmp = path + ".new";
    int e = 0;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        e = errno;
    } else {
        // The blocks first: a full disk fails here, before any byte is
        // written.
        if (size) e = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
        if (!e && (!write_all(fd, static_cast<const char*>(data), size) || ::fsync(fd) != 0))
            e = errno;
        if (::close(fd) != 0 && !e) e = errno;
        if (!e && ::rename(tmp.c_str(), path.c_str()) != 0) e = errno;
        if (e) ::unlink(tmp.c_str());
    }
    if (e) {
        if (error_number) *error_number = e;
        return false;
    }
    sync_folder_of(path);
    return true;
}

// The rename is durable once the folder's entry is on the disk.
void sync_folder_of(const std::string& path) {
    int dir = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool lock_device_folder(const std::string& folder, std::string* error) {
    std::string path = folder + "/device.lock";
    // Kept open (and so locked) until the process ends or re-executes itself.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot lock the device folder " + folder + ": " + std::strerror(errno);
        return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        char holder[32] = {};
        ssize_t n = ::pread(fd, holder, sizeof holder - 1, 0);
        ::close(fd);
        if (e != EWOULDBLOCK) {
            *error = "cannot lock the device folder " + folder + ": " + std::strerror(e);
            return false;
        }
        std::string pid = n > 0 ? std::string(holder, std::size_t(n)) : std::string("?");
        while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
        *error = "device folder " + folder + " is in use by process " + pid;
        return false;
    }
    char pid[32];
    int len = std::snprintf(pid, sizeof pid, "%d\n", int(::getpid()));
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid, std::size_t(len), 0) != len) {
        // The lock holds without the note; only the message would lack the id.
    }
    return true;
}

void unlock_device_folder(const std::string& folder) {
    ::unlink((folder + "/device.lock").c_str());
}

}  // namespace sim
