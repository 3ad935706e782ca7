// Board programs of their own for the benchmarks: a device folder copied
// from the default one that serves on an address of its own, the program
// booted on it with its output in the folder's console.txt, and the wait
// for its boot line.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace benchboard {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A device folder root/board<i> copied from the default one, serving on
// address.
inline std::string make_device(const std::string& root, unsigned i, const std::string& address) {
    namespace fs = std::filesystem;
    const std::string dir = root + "/board" + std::to_string(i);
    fs::copy(std::string(PEKU_SOURCE_DIR) + "/device", dir, fs::copy_options::recursive);
    std::string reg = read_text(dir + "/registry.reg");
    const std::string key = "\"MakroServerAddress\"=\"127.0.0.1\"";
    const size_t at = reg.find(key);
    if (at != std::string::npos)
        reg.replace(at, key.size(), "\"MakroServerAddress\"=\"" + address + "\"");
    std::ofstream(dir + "/registry.reg") << reg;
    return dir;
}

// The board program on folder, with more options; its process id.
inline pid_t boot(const std::string& folder, const std::vector<std::string>& options = {}) {
    std::fflush(stdout);  // the child's freopen would write out a copy of what is buffered
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const std::string out = folder + "/console.txt";
    if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(out.c_str(), "w", stdout) ||
        !std::freopen(out.c_str(), "a", stderr))
        _exit(127);
    std::vector<const char*> argv = {PEKU_BOARD_PROGRAM, "--device", folder.c_str(),
                                     "--no-console"};
    for (const std::string& o : options) argv.push_back(o.c_str());
    argv.push_back(nullptr);
    execv(PEKU_BOARD_PROGRAM, const_cast<char* const*>(argv.data()));
    _exit(127);
}

// Whether the board on folder said it booted before the deadline.
inline bool wait_booted(const std::string& folder, std::chrono::steady_clock::time_point until) {
    for (;;) {
        if (read_text(folder + "/console.txt").find("Windows CE booted") != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace benchboard
