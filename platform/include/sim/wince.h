// The simulated Windows CE as tests and the board program drive it: the
// process model, program output, recorded power and start-up calls, forced
// failures, the registry's persistence and the boot from the device folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "peku/types.h"

namespace sim::wince {

// A thread that Windows CE did not create (a test's thread, the board
// program's main thread) belongs to the default process, made on first use.
u32 default_process_id();
// A new process without a program, for tests that act as several processes.
u32 create_process(const std::u16string& name);
// The calling thread now belongs to the process pid (0: the default one).
void enter_process(u32 pid);
// True while a process of that name (the program's file name, any letter
// case) runs.
bool program_running(const std::u16string& name);
// Ends a process as TerminateProcess does: its libraries get the process
// detach, its threads end, waiters on it are woken.
void end_process(u32 pid, u32 exit_code);

// Where a process's standard output goes; programs it starts inherit it.
// Without one, text goes to the host's standard output.
using output_sink = std::function<void(std::string_view text)>;
void set_output(u32 pid, output_sink sink);

// Calls the programs made that the board notes.
struct records {
    u32 power_off = 0;
    std::vector<u32> file_system_power;  // FileSystemPowerFunction flags in order
    std::vector<u32> started;            // SignalStarted sequence numbers
    u32 hive_releases = 0;
    u32 compact_heaps = 0;
};
records recorded();

// The next VirtualCopy whose target range holds this kernel address fails.
void fail_mapping(u32 kernel_address);
// The next count LocalAlloc/LocalReAlloc calls fail, after the next after
// calls have succeeded.
void fail_local_allocs(u32 count, u32 after = 0);

// Reads the registry again from the device folder, as after a restart of
// the board: the hive file when it is there, else the default registry.reg.
// A file that does not parse is refused: false, *error is "file:line:
// what", the registry is empty and no change is written over the file.
bool reload_registry(std::string* error = nullptr);
// The host path of the hive file that the live registry is saved in
// ("\OnboardFlash" + SYSTEMHIVE, or system.hv).
std::string registry_hive_path();
// The last line of every hive the registry saves; a hive without it (empty,
// header only, cut short) is refused when the registry loads.
inline constexpr char HIVE_END_MARK[] = "; end of the registry";
// A group of registry changes that the calling thread makes between the two
// calls, for the board image's own libraries: the registry is the thread's
// alone meanwhile, the changes stay in memory, and the group's end saves
// them in one save (keep) or drops them (!keep). A save that fails puts
// every change of the group back and answers the Windows error, as a single
// change's failed save does. Groups nest; the outermost end saves.
void begin_registry_group();
i32 end_registry_group(bool keep);

// Boots Windows CE from the device folder: prepares the file system, loads
// the registry and starts the programs of HKLM\init (LaunchNN, each after
// its DependNN have signalled that they started). Returns the number of
// programs started; messages go to err. A registry that does not load
// starts nothing: -1, and err holds "file:line: what".
int boot(std::string* err = nullptr);
// A program's console input: each call gives the next character, or -1 at
// the end of input. A program started without one reads the end of input at
// once (as one started in the background or by the launch list does).
using input_source = std::function<int()>;
// Starts a program by its command line in a new process whose output goes
// to the caller's process's output and whose console input is input;
// waits for it when wait is set and returns its exit code, or -1 when it
// cannot be started (err says why). started, when given, gets the new
// process's id before the wait (for end_process while it runs).
int run_program(const std::u16string& command_line, bool wait, std::string* err = nullptr,
                input_source input = {}, const std::function<void(u32 pid)>& started = {});
// Console input made of a text: its characters, then the end of input.
input_source text_input(std::string text);
// True while FileSystemPowerFunction has the file system off: opens in
// \OnboardFlash fail with ERROR_NOT_READY.
bool flash_file_system_off();

// The host file behind a device path, or "" when the path leaves the file
// system.
std::string host_path(const std::u16string& device_path);

// The board's standard output: one locked writer, each text written whole.
// Programs' C run-time output and the board program's own lines go here.
void write_console(std::string_view text);

// The number of threads blocked on the event h now (0 for any other handle).
u32 threads_waiting_on(void* h);
// True while the thread of handle h is blocked waiting for objects.
bool thread_waits(void* h);

// Socket numbers that closesocket has retired and not yet given back to the
// host: each holds a descriptor (a dead socket) for its grace period, so
// that a late call on the number never reaches a newer connection.
size_t sockets_closing();

// A port map for board programs' listeners: a bind of board_port (on any
// address) binds host_port on the host, and getsockname shows board_port.
// Lets a test serve the fixed ports on every address beside other servers
// of the machine; host_port 0 removes the entry.
void map_port(u16 board_port, u16 host_port);
// True while a socket of the board listens on board_port (a TCP listener's
// bound port, after the port map): what a program serves, not what the
// registry asks for.
bool board_listens_on(u16 board_port);

}  // namespace sim::wince
