// How the board's threads share the host's processors. Windows CE runs its
// threads strictly by priority on the module's one processor: an interrupt
// preempts every thread, a thread never runs while one of higher priority
// (a lower number) is runnable, and threads of equal priority take turns.
//
// Real-time scheduling (where the host permits it: root, CAP_SYS_NICE or an
// RLIMIT_RTPRIO above 0): the board's memory is locked, the interrupt
// delivery thread runs under SCHED_FIFO above every Windows CE thread, and
// each Windows CE thread runs under SCHED_RR at the host priority that its
// Windows CE priority maps to (host_priority_for); a priority change takes
// effect at once. Otherwise the host's default scheduling runs the threads
// and their priorities are recorded only. Either way every thread of the
// process can be pinned to a number of host processors. Nothing here is
// started in test mode unless asked for: tests keep the host's scheduling.
// The host's real-time throttling stays as it is, so a runaway thread at a
// high priority leaves the host a share of every processor it runs on.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace sim {

enum class realtime_choice { automatic, on, off };
// "auto", "on" or "off".
bool parse_realtime_choice(std::string_view text, realtime_choice* choice);

struct scheduling_outcome {
    bool ok = false;        // false: real-time scheduling was demanded and is not permitted
    bool realtime = false;  // real-time scheduling in force
    unsigned cpus = 0;      // host processors the board's threads run on
    std::string line;       // the one line that says so (or why not), without a newline
};

// Sets the scheduling of this process's board: call it before the board's
// Windows CE threads and its interrupt delivery start (threads already
// running are pinned too). cpus 0 chooses the default: 1 in the clock's
// real-time mode, every processor the process may use in test mode. The
// processors are taken from the process's own set (taskset chooses it),
// starting at the process id's place in it, so boards started side by side
// spread over the host.
scheduling_outcome start_board_scheduling(realtime_choice choice, unsigned cpus = 0);

// Why real-time scheduling is not permitted here ("" when it is).
std::string realtime_refusal();
// True while real-time scheduling is in force.
bool realtime_scheduling();

// The host's real-time priority range of the board: Windows CE threads run
// on [lowest, highest - 1], the interrupt delivery at highest.
struct host_priority_range {
    int lowest, highest;
};
host_priority_range board_priority_range();
// The host priority of a Windows CE priority 0-255 in a range: the eight
// classic priorities 248-255 each get one level of their own at the bottom,
// 0-247 spread in order over the levels above (lower Windows CE number,
// higher host priority; equal stays equal). With fewer than nine levels all
// 256 spread in order over what there is.
int host_priority_for(int ce_priority, host_priority_range range);

// Real-time scheduling: gives a Windows CE thread the host priority of
// ce_priority (the calling thread when thread is pthread_self()). No effect
// otherwise. Returns false when the host refused.
bool apply_ce_priority(pthread_t thread, int ce_priority);
// Real-time scheduling: the calling thread takes interrupts (the delivery).
void enter_interrupt_priority();

}  // namespace sim
