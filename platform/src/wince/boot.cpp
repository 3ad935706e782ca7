// Booting Windows CE from the device folder and starting programs by their
// command line.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "ce.h"
#include "sim/clock.h"
#include "sim/device_folder.h"
#include "sim/interrupts.h"

namespace {

// Calls recorded() anew each time, so the polling in wait_started sees a signal that arrived since
// its last pass.
bool started(u32 seq) {
    auto r = sim::wince::recorded();
    return std::find(r.started.begin(), r.started.end(), seq) != r.started.end();
}

// Waits up to 20 s of board time for a program of the launch list to
// signal that it started. A dependee that ended (with or without the
// signal, as a starter program that only prepares the board does) releases
// its dependents too.
bool wait_started(u32 seq, HANDLE process) {
    const u64 deadline = sim::board_time_ns() + 20000000000ull;
    for (;;) {
        // The signal is tested before the deadline, so one that arrives during the last pause
        // still counts.
        if (started(seq)) return true;
        if (process && WaitForSingleObject(process, 0) == WAIT_OBJECT_0) return true;
        if (sim::board_time_ns() >= deadline) return false;
        // Waiting on the handle cuts the pause short when the process ends. Without a handle only
        // the signal can be polled.
        if (process)
            WaitForSingleObject(process, 10);
        else
            Sleep(10);
    }
}

struct Launch {
    u32 seq;
    std::u16string program;
    std::vector<u32> depends;
};

// Reads the launch list from the registry key init, sorted by number; a missing key gives an empty
// list.
std::vector<Launch> launch_list() {
    std::vector<Launch> out;
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"init", 0, 0, &k) != ERROR_SUCCESS) return out;
    std::vector<std::pair<u32, std::vector<u8>>> depends;
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        // RegEnumValueW overwrites chars and size with the lengths it found, so both start at the
        // full buffer size on each pass.
        DWORD chars = 64, type = 0, size = 1024;
        u8 data[1024];
        if (RegEnumValueW(k, i, name, &chars, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
        std::u16string n(name, chars);
        std::string nn = peku::to_utf8(n);
        // The number after the six-letter prefix, or -1 if there is none or a non-digit follows:
        // Launch20 gives 20, Launch2a gives -1.
        auto num = [&](size_t at) -> int {
            if (nn.size() <= at) return -1;
            for (size_t j = at; j < nn.size(); ++j)
                if (nn[j] < '0' || nn[j] > '9') return -1;
            return std::atoi(nn.c_str() + at);
        };
        if (nn.size() > 6 && peku::wequal_nocase(n.substr(0, 6), u"Launch") && type == REG_SZ &&
            num(6) >= 0) {
            // size counts bytes, hence the division by two; the stored terminator is dropped
            // because boot appends an argument.
            std::u16string prog(reinterpret_cast<const char16_t*>(data), size / 2);
            while (!prog.empty() && prog.back() == 0) prog.pop_back();
            out.push_back({u32(num(6)), prog, {}});
        } else if (nn.size() > 6 && peku::wequal_nocase(n.substr(0, 6), u"Depend") && num(6) >= 0) {
            depends.push_back({u32(num(6)), std::vector<u8>(data, data + size)});
        }
    }
    RegCloseKey(k);
    // Matched only after the enumeration, since a Depend value may come before its Launch value.
    // The data are little-endian 16-bit numbers: bytes 14 00 1E 00 (hex) give 20 and 30.
    for (auto& [seq, bytes] : depends)
        for (auto& l : out)
            if (l.seq == seq)
                for (size_t i = 0; i + 1 < bytes.size(); i += 2)
                    l.depends.push_back(u32(bytes[i] | (bytes[i + 1] << 8)));
    std::sort(out.begin(), out.end(),
              [](const Launch& a, const Launch& b) { return a.seq < b.seq; });
    return out;
}

}  // namespace

namespace sim::wince {

// Returns how many programs were started, or -1 when the registry is refused. Messages are
// appended to err, which may be null.
int boot(std::string* err) {
    std::string dev = sim::device_folder();
    // Parents come before children because mkdir makes one level at a time; a folder that already
    // exists is left as it is.
    for (const char* sub : {"", "/fs", "/fs/Windows", "/fs/OnboardFlash"})
        ::mkdir((dev + sub).c_str(), 0755);
    ce::reset_shared_pages();
    std::string refused;
    if (!reload_registry(&refused)) {
        if (err) *err += refused + "\n";
        return -1;
    }
    // The board image runs the version that the registry names.
    HKEY k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Platform", 0, 0, &k) == ERROR_SUCCESS) {
        DWORD v = 0, type = 0, size = 4;
        if (RegQueryValueExW(k, u"ImageVersion", nullptr, &type, reinterpret_cast<BYTE*>(&v),
                             &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == 4)
            sim::set_image_version(v);
        RegCloseKey(k);
    }
    // The image's interrupt handling and its scheduler tick run from here on.
    sim::start_system_tick();
    sim::start_interrupt_delivery();
    int count = 0;
    std::vector<std::pair<u32, HANDLE>> processes;
    // Null for a number that has not been started, which leaves wait_started with the signal
    // alone.
    auto process_of = [&](u32 seq) -> HANDLE {
        for (auto& [s, h] : processes)
            if (s == seq) return h;
        return nullptr;
    };
    for (const Launch& l : launch_list()) {
        // A dependency that times out is reported but does not stop the launch.
        for (u32 d : l.depends)
            if (!wait_started(d, process_of(d)) && err)
                *err += "boot: Launch" + std::to_string(l.seq) + " waited in vain for " +
                        std::to_string(d) + "\n";
        // The program receives its own launch number as argument, so entry 20 runs as its command
        // followed by 20.
        std::u16string line = l.program + u" " + peku::to_wide(std::to_string(l.seq));
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                            nullptr, &pi)) {
            if (err)
                *err += "boot: cannot start " + peku::to_utf8(l.program) + ": error " +
                        std::to_string(GetLastError()) + "\n";
            continue;
        }
        CloseHandle(pi.hThread);
        // The handle stays open until the loop ends, so later entries can notice that this process
        // ended.
        processes.push_back({l.seq, pi.hProcess});
        ++count;
    }
    for (auto& [s, h] : processes) CloseHandle(h);
    return count;
}

// Returns the exit code when wait is set, 0 when it is not, and -1 if the program cannot start.
int run_program(const std::u16string& command_line, bool wait, std::string* err, input_source input,
                const std::function<void(u32 pid)>& started) {
    std::u16string line = command_line;
    PROCESS_INFORMATION pi{};
    // Handed over through a thread-local, so it must be set on the thread that calls
    // CreateProcessW and cleared afterwards, or a later program would inherit it.
    if (input) ce::t_next_input = std::make_shared<input_source>(std::move(input));
    const BOOL made = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                     nullptr, nullptr, &pi);
    ce::t_next_input.reset();
    if (!made) {
        if (err) *err = "error " + std::to_string(GetLastError());
        return -1;
    }
    // Called before the wait, so the caller learns the process id while the program may still be
    // running.
    if (started) started(pi.dwProcessId);
    int code = 0;
    if (wait) {
        WaitForSingleObject(pi.hProcess, INFINITE);
        DWORD c = 0;
        GetExitCodeProcess(pi.hProcess, &c);
        code = int(c);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

input_source text_input(std::string text) {
    // Shared state keeps one read position across copies of the returned function.
    auto state = std::make_shared<std::pair<std::string, size_t>>(std::move(text), 0);
    return [state]() -> int {
        if (state->second >= state->first.size()) return -1;
        // The cast keeps byte 0xFF at 255, distinct from the -1 that marks the end.
        return static_cast<unsigned char>(state->first[state->second++]);
    };
}

}  // namespace sim::wince
