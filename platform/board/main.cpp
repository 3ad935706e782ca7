// The board program: boots one simulated CPU module from a device folder,
// runs the registry's launch list, and offers the device's command prompt.

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board/access.h"
#include "board/addrmap.h"
#include "peku/wtext.h"
#include "sim/board.h"
#include "sim/board_image.h"
#include "sim/boot_record.h"
#include "sim/device_folder.h"
#include "sim/periph.h"
#include "sim/scheduling.h"
#include "sim/wince.h"

#include <windows.h>

#include "peku/hostdrv.h"
#include "peku/macro_server.h"
#include "sim/uart.h"

namespace {

void usage() {
    std::printf(
        "usage: cpumodule [--device DIR] [--rom DIR] [--no-console] [--realtime auto|on|off]\n"
        "                 [--cpus N]\n"
        "  --device DIR   the device folder: file system (fs/), registry (registry.reg), board\n"
        "                 configuration, flash; default: device\n"
        "  --rom DIR      the board image's ROM directory (the files of \\Windows)\n"
        "  --no-console   only run the launch list of HKLM\\init, until the board powers off\n"
        "  --realtime M   scheduling as on the device: 'on' runs the board's threads under the\n"
        "                 host's real-time scheduling (memory locked, interrupts above every\n"
        "                 thread, Windows CE priorities honoured in order) and fails when the\n"
        "                 host does not permit it; 'off' keeps the host's default scheduling\n"
        "                 (priorities recorded only); 'auto' (the default) is 'on' where\n"
        "                 permitted (root, CAP_SYS_NICE or an rtprio limit above 0), else\n"
        "                 'off'. One line at start says which, and why.\n"
        "  --cpus N       run every thread of the board on N host processors (default 1: the\n"
        "                 module's one processor, where a lower-priority thread never runs\n"
        "                 while a higher one is runnable)\n"
        "\n"
        "The board boots Windows CE from the device folder: it loads the registry and starts\n"
        "the programs of HKLM\\init (LaunchNN, after their DependNN). At the prompt, type a\n"
        "program's command line as on the device (for example: peku_start); the board shows\n"
        "its output and exit code. A line ending in ' &' starts the program without waiting.\n"
        "The default device folder's launch list starts peku_start, which registers the host\n"
        "driver PKD1: and so loads and starts the kernel; from then on the kernel's console\n"
        "text is shown as it comes. Then peku_ms, the macro server, serves the macro\n"
        "protocol on MakroServerAddress (127.0.0.1): macro frames on TCP port 1024, service\n"
        "requests on 1025, the kernel's console text on 1026 (shown here no more while it\n"
        "serves it), the reset signal on 1040, and the first UART, a pseudo-terminal whose\n"
        "path is printed and linked as serial0 in the device folder (57600 8N1).\n"
        "'help' at the prompt lists the programs of \\Windows. 'exit' or Ctrl-D powers the\n"
        "board off (without a terminal, the end of the input leaves the board running).\n"
        "Ctrl-C while a program runs in the foreground ends that program (as\n"
        "TerminateProcess does) and returns to the prompt; at the prompt it stops the board.\n"
        "A board reset restarts the program on the same device folder.\n");
}

std::vector<char*> g_argv;

// The board program's own lines go through the board's one console writer,
// so that they never land inside a line of a program or of the kernel.
__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n > 0)
        sim::wince::write_console(std::string_view(text, std::min<size_t>(n, sizeof text - 1)));
}

// Text that comes by itself while the prompt waits for a line (the kernel's
// console text, the board's own notes) starts below the prompt, and the
// prompt is shown again after it once its line is complete, so the screen
// always ends at a prompt when the board waits for a command.
struct prompt_state {
    std::mutex lock;
    bool waiting = false;      // the prompt reads a line
    bool prompt_last = false;  // the prompt is the last thing on the screen
};
prompt_state& prompt() {
    static prompt_state* p = new prompt_state;
    return *p;
}

void show_prompt() {
    std::lock_guard<std::mutex> g(prompt().lock);
    sim::wince::write_console("\\> ");
    std::fflush(stdout);
    prompt().waiting = prompt().prompt_last = true;
}

void prompt_done() {
    std::lock_guard<std::mutex> g(prompt().lock);
    prompt().waiting = prompt().prompt_last = false;
}

void show_beside_prompt(std::string_view text) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> g(prompt().lock);
    std::string out;
    if (prompt().prompt_last) out = "\n";
    out.append(text);
    prompt().prompt_last = prompt().waiting && text.back() == '\n';
    if (prompt().prompt_last) out.append("\\> ");
    sim::wince::write_console(out);
}

// True while the macro server runs with its console port bound: it then
// owns the host driver's console ring (port 1026), and a second reader would
// split the text and could take the wake meant for the server's reader. A
// server that could not bind the port leaves the text here.
bool server_owns_console() {
    return sim::wince::program_running(u"peku_ms.exe") &&
           sim::wince::board_listens_on(SRV_PORT_DEBUG);
}

// Shows the kernel's console text: waits for PKD1: to be registered, then
// reads the host driver's console ring. It polls without waiting on the
// console event, so that it never takes a wake that another reader asked
// for, and stands down while the macro server serves the text.
DWORD show_kernel_console(LPVOID) {
    HANDLE pkd = INVALID_HANDLE_VALUE;
    while ((pkd = CreateFileW(PKD_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr)) == INVALID_HANDLE_VALUE)
        Sleep(200);
    static char text[4096];
    bool announced = false;
    for (;;) {
        if (server_owns_console()) {
            if (!announced)
                show_beside_prompt("cpumodule: kernel console text is served on TCP port " +
                                   std::to_string(SRV_PORT_DEBUG) + "\n");
            std::fflush(stdout);
            announced = true;
            Sleep(200);
            continue;
        }
        announced = false;
        pkd_console_request r{addr_of(text), sizeof text, 0};
        DWORD returned = 0;
        if (!DeviceIoControl(pkd, IOCTL_PKD_READ_CONSOLE, &r, sizeof r, nullptr, 0, &returned,
                             nullptr))
            break;
        if (r.capacity)
            show_beside_prompt(std::string_view(text, r.capacity));
        else
            Sleep(50);
    }
    CloseHandle(pkd);
    return 0;
}

// The first UART's line end: a pseudo-terminal whose path is printed and
// kept as the link "serial0" in the device folder, for a serial client.
void bridge_first_uart(const std::string& device) {
    std::string path = sim::uart_open_pty(sim::UART_FF);
    std::string link = device + "/serial0";
    ::unlink(link.c_str());
    if (path.empty()) {
        say("cpumodule: no pseudo-terminal for the first UART\n");
        return;
    }
    if (::symlink(path.c_str(), link.c_str()) != 0) link = path;
    say("cpumodule: first UART (57600 8N1) on %s (%s)\n", path.c_str(), link.c_str());
}

// Nothing of a board that no longer runs stays in its folder: the link to a
// pseudo-terminal that ends with the process, and the folder's lock file.
void leave_device_folder() {
    ::unlink((sim::device_folder() + "/serial0").c_str());
    sim::unlock_device_folder(sim::device_folder());
}

void on_power(sim::power_event e, const std::string& why) {
    std::fflush(nullptr);
    if (e == sim::power_event::power_off) {
        leave_device_folder();
        std::fprintf(stderr, "cpumodule: power off (%s)\n", why.c_str());
        std::_Exit(0);
    }
    // A reset restarts the board with its persistent state: the program runs
    // again on the same device folder, with no descriptor of this run open.
    // What the processor keeps across the reset (the RTC after a watchdog
    // reset, the reset's cause) waits in the device folder.
    std::fprintf(stderr, "cpumodule: reset (%s), restarting\n", why.c_str());
    std::string error;
    if (!sim::save_kept_state(sim::device_folder() + "/rtc.state", sim::state_kept_by_reset(),
                              &error))
        std::fprintf(stderr, "cpumodule: %s\n", error.c_str());
    for (int fd = 3; fd < 1024; ++fd) ::close(fd);
    execv("/proc/self/exe", g_argv.data());
    std::fprintf(stderr, "cpumodule: cannot restart: %s\n", std::strerror(errno));
    std::_Exit(3);
}

// One line of the console, read byte by byte, so that no input is read
// ahead of the program that runs next (or of the board after a reset).
bool read_line(std::string* line) {
    line->clear();
    char c;
    for (;;) {
        ssize_t n = ::read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        line->push_back(c);
    }
}

// A count of 1 or more, in decimal.
bool parse_count(const char* text, unsigned* count) {
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    if (errno || end == text || *end || v == 0 || v > 4096 || *text == '-') return false;
    *count = static_cast<unsigned>(v);
    return true;
}

unsigned host_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// The process of the program that runs in the foreground (0: none). Ctrl-C
// while one runs ends it, as TerminateProcess does, and the prompt comes
// back; the signal handler only hands the request to the interrupt thread.
std::atomic<u32> g_foreground{0};
int g_interrupt_pipe[2] = {-1, -1};
constexpr u32 INTERRUPTED_EXIT_CODE = 130;

void on_interrupt(int) {
    if (g_foreground.load() != 0 && g_interrupt_pipe[1] >= 0) {
        const char c = 1;
        (void)!::write(g_interrupt_pipe[1], &c, 1);
        return;
    }
    const char msg[] = "\ncpumodule: stopped\n";
    (void)!::write(2, msg, sizeof msg - 1);
    std::_Exit(130);
}

void end_foreground_on_interrupt() {
    if (::pipe2(g_interrupt_pipe, O_CLOEXEC) != 0) return;
    std::thread([] {
        char c;
        for (;;) {
            const ssize_t n = ::read(g_interrupt_pipe[0], &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            if (const u32 pid = g_foreground.load()) {
                say("^C\n");
                sim::wince::end_process(pid, INTERRUPTED_EXIT_CODE);
            }
        }
    }).detach();
}

// The programs the board can run: the .exe files of \Windows.
void list_programs() {
    std::vector<std::string> names;
    const std::string windows = sim::wince::host_path(u"\\Windows");
    for (const std::string& dir : {windows, sim::rom_folder()}) {
        DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
        if (!d) continue;
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 4 && strcasecmp(n.c_str() + n.size() - 4, ".exe") == 0) {
                n.resize(n.size() - 4);
                if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
            }
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string text =
        "Programs in \\Windows (type one with its arguments; ' &' at the end starts it "
        "in the background):\n";
    for (const std::string& n : names) text += "  " + n + "\n";
    text += "exit: power the board off. Ctrl-C ends the program that runs in the foreground.\n";
    say("%s", text.c_str());
}

// A device-folder file the board refuses stays as it is; the line after the
// refusal says how to start again from the default device folder.
void say_how_to_start_afresh(const std::string& device) {
    leave_device_folder();
    std::string folder = device;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const bool made_by_run =
        folder == "run/device" ||
        (folder.size() > 11 && folder.compare(folder.size() - 11, 11, "/run/device") == 0);
    if (made_by_run)
        std::fprintf(stderr,
                     "cpumodule: to start again from the defaults: rm -rf %s (scripts/run.sh "
                     "makes a fresh copy of device/ on its next run)\n",
                     folder.c_str());
    else
        std::fprintf(stderr,
                     "cpumodule: to start again from the defaults, boot a fresh copy of the "
                     "default device folder (device/ of the source tree) instead of %s\n",
                     folder.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::string device = "device", rom = PEKU_ROM_DIR;
    bool console = true;
    sim::realtime_choice realtime = sim::realtime_choice::automatic;
    unsigned cpus = 1;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage();
            return 0;
        } else if (!std::strcmp(argv[i], "--device") && i + 1 < argc) {
            device = argv[++i];
        } else if (!std::strcmp(argv[i], "--rom") && i + 1 < argc) {
            rom = argv[++i];
        } else if (!std::strcmp(argv[i], "--no-console")) {
            console = false;
        } else if (!std::strcmp(argv[i], "--realtime") && i + 1 < argc) {
            if (!sim::parse_realtime_choice(argv[++i], &realtime)) {
                std::fprintf(stderr, "cpumodule: --realtime wants auto, on or off, not '%s'\n",
                             argv[i]);
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--cpus") && i + 1 < argc) {
            if (!parse_count(argv[++i], &cpus)) {
                std::fprintf(stderr,
                             "cpumodule: --cpus wants a number of processors from 1 to %u, not "
                             "'%s'\n",
                             host_cpus(), argv[i]);
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--device") || !std::strcmp(argv[i], "--rom") ||
                   !std::strcmp(argv[i], "--realtime") || !std::strcmp(argv[i], "--cpus")) {
            std::fprintf(stderr, "cpumodule: %s wants a value (--help lists the options)\n",
                         argv[i]);
            return 2;
        } else {
            std::fprintf(stderr, "cpumodule: unknown argument '%s'\n", argv[i]);
            usage();
            return 2;
        }
    }
    // The process keeps its name across a reset, which re-executes it
    // through /proc/self/exe (ps -C and pgrep -x go by this name).
    prctl(PR_SET_NAME, "cpumodule", 0, 0, 0);
    g_argv.assign(argv, argv + argc);
    g_argv.push_back(nullptr);
    if (::access(device.c_str(), F_OK) != 0) {
        std::fprintf(stderr, "cpumodule: no device folder %s\n", device.c_str());
        return 2;
    }
    // One board program per device folder: a second one would overwrite the
    // first's registry and share its flash.
    std::string error;
    if (!sim::lock_device_folder(device, &error)) {
        std::fprintf(stderr, "cpumodule: %s\n", error.c_str());
        return 1;
    }
    sim::set_device_folder(device);
    sim::set_rom_folder(rom);
    sim::kept_state kept;
    bool restarted = false;
    if (!sim::take_kept_state(device + "/rtc.state", &kept, &restarted, &error)) {
        std::fprintf(stderr, "cpumodule: %s\n", error.c_str());
        say_how_to_start_afresh(device);
        return 1;
    }
    if (restarted) sim::reset_peripherals(kept);
    sim::set_power_handler(on_power);
    signal(SIGINT, on_interrupt);
    signal(SIGTERM, on_interrupt);

    say("cpumodule: device folder %s, ROM %s\n", device.c_str(), rom.c_str());
    auto config = sim::load_board_config(device + "/board.toml", &error);
    std::unique_ptr<sim::Board> rack = config ? sim::build_board(*config, device, &error) : nullptr;
    if (!rack) {
        std::fprintf(stderr, "cpumodule: %s\n", error.c_str());
        say_how_to_start_afresh(device);
        return 1;
    }
    say("cpumodule: carrier at bus address 0x%02X, %zu I/O module(s) on the module bus\n",
        rack->carrier().own_address(), config->modules.size());
    for (const sim::module_entry& m : config->modules)
        say("cpumodule: slot %u layer %u: model %s, module id 0x%04X, variant 0x%04X, revision "
            "%u\n",
            m.slot, m.layer, m.model.c_str(), m.id.type_code, m.id.variant, m.id.revision);
    say("cpumodule: shared RAM at 0x%08X and 0x%08X, page pool at 0x%08X\n", board::RAM_UNCACHED,
        board::RAM_CACHED,
        board::reg_read32(board::SHARED_AREA + board::SHARED_AREA_POOL_OFFSET_WORD) +
            board::SHARED_AREA);
    // The board's threads as on the device's one processor, before any of
    // them starts (the first UART's line thread inherits it).
    const sim::scheduling_outcome scheduling = sim::start_board_scheduling(realtime, cpus);
    if (!scheduling.ok) {
        std::fprintf(stderr, "cpumodule: --realtime on: %s\n", scheduling.line.c_str());
        return 1;
    }
    say("cpumodule: %s\n", scheduling.line.c_str());
    if (cpus > scheduling.cpus && scheduling.cpus > 0)
        say("cpumodule: --cpus %u reduced to %u: the host processors this program may use\n", cpus,
            scheduling.cpus);
    // The mini OS's part: the boot record and the image it names.
    const sim::boot_check boot = sim::check_boot_record(rack->flash().contents(), device);
    say("cpumodule: %s\n", boot.line.c_str());
    if (!boot.ok) {
        std::fflush(stdout);
        say_how_to_start_afresh(device);
        return 3;
    }
    std::string moved;
    if (sim::mount_flash_file_system(*rack, device, &moved)) say("cpumodule: %s\n", moved.c_str());
    bridge_first_uart(device);
    std::fflush(stdout);
    std::string err;
    int started = sim::wince::boot(&err);
    if (started < 0) {
        std::fprintf(stderr, "cpumodule: %s", err.c_str());
        say_how_to_start_afresh(device);
        return 1;
    }
    std::fputs(err.c_str(), stderr);
    say("cpumodule: Windows CE booted, %d program%s of the launch list started\n", started,
        started == 1 ? "" : "s");
    std::fflush(stdout);
    CloseHandle(CreateThread(nullptr, 0, show_kernel_console, nullptr, 0, nullptr));
    end_foreground_on_interrupt();

    if (!console) {
        for (;;) pause();
    }
    std::string line;
    for (;;) {
        show_prompt();
        const bool read = read_line(&line);
        prompt_done();
        if (!read) {
            // Without a terminal the board keeps running until it powers off.
            if (!isatty(0)) console = false;
            break;
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        size_t s = line.find_first_not_of(' ');
        if (s == std::string::npos) continue;
        line = line.substr(s);
        if (line == "exit") break;
        if (line == "help") {
            list_programs();
            continue;
        }
        bool wait = true;
        if (line.size() > 2 && line.compare(line.size() - 2, 2, " &") == 0) {
            wait = false;
            line.resize(line.size() - 2);
        }
        std::string why;
        // A program at the prompt reads the board's console; one started in
        // the background reads the end of input.
        sim::wince::input_source input;
        if (wait)
            input = [] {
                unsigned char c;
                for (;;) {
                    ssize_t n = ::read(0, &c, 1);
                    if (n < 0 && errno == EINTR) continue;
                    return n == 1 ? int(c) : -1;
                }
            };
        int code = sim::wince::run_program(peku::to_wide(line), wait, &why, input, [&](u32 pid) {
            if (wait) g_foreground.store(pid);
        });
        g_foreground.store(0);
        if (code < 0 && !why.empty())
            say("cannot start '%s': %s\n", line.c_str(), why.c_str());
        else if (wait)
            say("exit code %d (0x%X)\n", code, unsigned(code));
    }
    say("\n");
    std::fflush(stdout);
    if (!console) {
        for (;;) pause();
    }
    sim::request_power_event(sim::power_event::power_off, "console closed");
    return 0;
}
