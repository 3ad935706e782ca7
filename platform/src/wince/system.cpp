// Time, the board image's services (KernelIoControl, system interrupts),
// kernel mode, power and start-up calls, and the debug log.

#include <pkfuncs.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>

#include "board/access.h"
#include "board/rtc.h"
#include "ce.h"
#include "sim/board_image.h"
#include "sim/clock.h"

namespace ce {

// Supplies Windows CE time, interrupt, power and debug-log calls on top of the simulated board.
// The system clock lives in the RTC's seconds register and is converted through 100 ns ticks to
// and from SYSTEMTIME, while the tick and performance counters read board time directly. A raised
// interrupt goes from on_sysintr through the binding table to an event, and InterruptDone then
// unmasks it or delivers the one that was kept. Power and start-up calls are noted in one record
// guarded by g_records_lock. That lock and g_intr_lock are each released before g_lock is taken.
std::mutex g_records_lock;
std::atomic<bool> g_fs_off{false};

// True only after a FSNOTIFY_POWER_OFF notice and before the next FSNOTIFY_POWER_ON, for the
// directory itself or a path below it. The character after the prefix must be a backslash, so
// \onboardflash2\x does not match.
bool flash_path_not_ready(std::u16string_view path) {
    if (!g_fs_off) return false;
    while (!path.empty() && path.front() == u'\\') path.remove_prefix(1);
    constexpr std::u16string_view dir = u"onboardflash";
    if (path.size() < dir.size() || fold(path.substr(0, dir.size())) != dir) return false;
    return path.size() == dir.size() || path[dir.size()] == u'\\';
}
// The caller must hold g_records_lock for as long as it uses the reference. The object is never
// deleted, so late calls at process exit still find it.
sim::wince::records& records_locked() {
    static auto* r = new sim::wince::records;
    return *r;
}

namespace {

constexpr u64 TICKS_PER_SECOND = 10000000ull;            // FILETIME counts 100 ns
constexpr u64 UNIX_EPOCH_TICKS = 116444736000000000ull;  // 1970-01-01 as a FILETIME

// System time = board time + an offset; the offset starts at the host's
// time of day when first asked (not at static initialisation, which may run
// before the board clock's own).
// Windows CE keeps its clock on the processor's RTC, a seconds counter from
// 1980-01-01, which the kernel also reads and sets (and mirrors into the
// 1-Wire clock chip).
constexpr u64 SECONDS_1970_TO_1980 = 315532800ull;
constexpr u64 RTC_EPOCH_TICKS = UNIX_EPOCH_TICKS + SECONDS_1970_TO_1980 * TICKS_PER_SECOND;

// Days since 1601-01-01 of a civil date and back (proleptic Gregorian).
i64 days_from_civil(i64 y, unsigned m, unsigned d) {
    // The year is counted from March, which puts the leap day at its end: 1970-01-01 becomes year
    // 1969, era 4, yoe 369.
    y -= m <= 2;
    i64 era = (y >= 0 ? y : y - 399) / 400;
    unsigned yoe = unsigned(y - era * 400);
    // Day of the March-based year: 1 March gives 0 and 1 January gives (153 * 10 + 2) / 5 = 306.
    unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + i64(doe) - 719468 + 134774;  // 1970-01-01 is day 134774
}

void civil_from_days(i64 z, i64* y, unsigned* m, unsigned* d) {
    z -= 134774;
    z += 719468;
    i64 era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = unsigned(z - era * 146097);
    // The divisions take out the leap days. The last term matters only for day 146096, the end of
    // an era, which would otherwise give year 400 instead of 399.
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    i64 yy = i64(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = yy + (*m <= 2);
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool to_ticks(const SYSTEMTIME* st, u64* ticks) {
    static const unsigned mdays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked before it indexes mdays. The year limits keep the day count from going
    // negative and the ticks below 2^63. wDayOfWeek is not looked at.
    if (!st || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 || st->wMonth > 12 ||
        st->wDay < 1 || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 ||
        st->wMilliseconds > 999)
        return false;
    unsigned md = mdays[st->wMonth - 1] + (st->wMonth == 2 && leap(st->wYear) ? 1 : 0);
    if (st->wDay > md) return false;
    i64 days = days_from_civil(st->wYear, st->wMonth, st->wDay);
    *ticks = (u64(days) * 86400ull + st->wHour * 3600ull + st->wMinute * 60ull + st->wSecond) *
                 TICKS_PER_SECOND +
             st->wMilliseconds * 10000ull;
    return true;
}

void from_ticks(u64 t, SYSTEMTIME* st) {
    u64 secs = t / TICKS_PER_SECOND;
    i64 days = i64(secs / 86400);
    u32 rem = u32(secs % 86400);
    i64 y;
    unsigned m, d;
    civil_from_days(days, &y, &m, &d);
    st->wYear = WORD(y);
    st->wMonth = WORD(m);
    st->wDay = WORD(d);
    // Day 134774 (1970-01-01) gives 134775 % 7 = 4, a Thursday, with Sunday as 0.
    st->wDayOfWeek = WORD((days + 1) % 7);  // 1601-01-01 was a Monday
    st->wHour = WORD(rem / 3600);
    st->wMinute = WORD(rem / 60 % 60);
    st->wSecond = WORD(rem % 60);
    st->wMilliseconds = WORD(t / 10000 % 1000);
}

// System interrupts bound to events. A raised interrupt signals its event
// and stays masked until InterruptDone; one raised meanwhile is kept.
struct Binding {
    std::shared_ptr<Event> event;
    bool masked = false;
    // A single flag, so several raises while masked lead to one further signal.
    bool pending = false;
};
std::mutex g_intr_lock;
std::map<u32, Binding> g_bindings;

void signal(const std::shared_ptr<Event>& e) {
    Guard g(g_lock);
    e->state = true;
    notify_waiters();
}

// An interrupt number without a binding is dropped. The event is copied out under the lock, so it
// stays alive if InterruptDisable erases the binding before the signal.
void on_sysintr(u32 sysintr) {
    std::shared_ptr<Event> e;
    {
        Guard g(g_intr_lock);
        auto it = g_bindings.find(sysintr);
        if (it == g_bindings.end()) return;
        if (it->second.masked) {
            it->second.pending = true;
            return;
        }
        it->second.masked = true;
        e = it->second.event;
    }
    signal(e);
}

}  // namespace

}  // namespace ce

using namespace ce;

extern "C" {

// Wraps to 0 after 2^32 ms, about 49.7 days of board time.
DWORD GetTickCount(void) { return DWORD(sim::board_time_ns() / 1000000u); }

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return FALSE;
    count->QuadPart = static_cast<LONGLONG>(sim::board_time_ns());
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return FALSE;
    frequency->QuadPart = 1'000'000'000;
    return TRUE;
}

// The register counts whole seconds, so wMilliseconds is always 0 here.
void GetSystemTime(LPSYSTEMTIME st) {
    if (st)
        from_ticks(RTC_EPOCH_TICKS + u64(board::reg_read32(board::RCNR)) * TICKS_PER_SECOND, st);
}

// A time the RTC's counter cannot hold (before 1980, or 2^32 seconds after)
// is refused.
BOOL SetSystemTime(const SYSTEMTIME* st) {
    u64 t;
    // The lower bound is tested before the subtraction, which would wrap for times before 1980.
    // Fractions of a second are dropped on the write.
    if (!to_ticks(st, &t) || t < RTC_EPOCH_TICKS ||
        (t - RTC_EPOCH_TICKS) / TICKS_PER_SECOND > 0xFFFFFFFFull)
        return fail(ERROR_INVALID_PARAMETER);
    board::reg_write32(board::RCNR, u32((t - RTC_EPOCH_TICKS) / TICKS_PER_SECOND));
    return TRUE;
}

// The board keeps its clock in local time with no zone offset.
void GetLocalTime(LPSYSTEMTIME st) { GetSystemTime(st); }
BOOL SetLocalTime(const SYSTEMTIME* st) { return SetSystemTime(st); }

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
    u64 t;
    if (!ft || !to_ticks(st, &t)) return fail(ERROR_INVALID_PARAMETER);
    ft->dwLowDateTime = DWORD(t);
    ft->dwHighDateTime = DWORD(t >> 32);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
    if (!ft || !st) return fail(ERROR_INVALID_PARAMETER);
    u64 t = (u64(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    // Keeps the tick count below 2^63, so the year is at most 30828 and fits a WORD. The year
    // check below runs on the converted result, so st is already filled when it refuses.
    if (t >> 63) return fail(ERROR_INVALID_PARAMETER);
    from_ticks(t, st);
    if (st->wYear > 30827) return fail(ERROR_INVALID_PARAMETER);
    return TRUE;
}

BOOL KernelIoControl(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned) {
    // Starts at 0 and is handed back on failure too.
    u32 ret = 0;
    bool ok = sim::image_kernel_io_control(code, in, in_size, out, out_size, &ret);
    if (returned) *returned = ret;
    if (!ok) return fail(ERROR_NOT_SUPPORTED);
    return TRUE;
}

// Changes the calling thread only and returns its former mode, so that the caller can restore it.
BOOL SetKMode(BOOL kernel_mode) {
    Thread* t = self();
    BOOL prev = t->kernel_mode;
    t->kernel_mode = kernel_mode != FALSE;
    return prev;
}

BOOL InterruptInitialize(DWORD sysintr, HANDLE event, LPVOID, DWORD) {
    auto e = lookup_as<Event>(event);
    if (!e) return fail(ERROR_INVALID_HANDLE);
    static std::once_flag once;
    std::call_once(once, [] { sim::set_sysintr_handler(on_sysintr); });
    Guard g(g_intr_lock);
    // A bound number must be freed with InterruptDisable before it can be bound again.
    if (g_bindings.count(sysintr)) return fail(ERROR_BUSY);
    g_bindings[sysintr] = Binding{e, false, false};
    return TRUE;
}

void InterruptDone(DWORD sysintr) {
    std::shared_ptr<Event> e;
    {
        Guard g(g_intr_lock);
        auto it = g_bindings.find(sysintr);
        if (it == g_bindings.end()) return;
        // A kept interrupt is delivered now and the mask stays set, so it needs an InterruptDone
        // of its own: raise, raise, done signals a second time, and the next done unmasks.
        if (it->second.pending) {
            it->second.pending = false;
            e = it->second.event;
        } else {
            it->second.masked = false;
        }
    }
    if (e) signal(e);
}

void InterruptDisable(DWORD sysintr) {
    Guard g(g_intr_lock);
    g_bindings.erase(sysintr);
}

void PowerOffSystem(void) {
    {
        Guard g(g_records_lock);
        records_locked().power_off++;
    }
    devices_power(false);
    sim::request_power_event(sim::power_event::power_off, "PowerOffSystem");
}

BOOL FileSystemPowerFunction(DWORD flags) {
    Guard g(g_records_lock);
    records_locked().file_system_power.push_back(flags);
    // Other flag values are recorded but leave the state as it is.
    if (flags == FSNOTIFY_POWER_OFF) g_fs_off = true;
    if (flags == FSNOTIFY_POWER_ON) g_fs_off = false;
    return TRUE;
}

void SignalStarted(DWORD sequence) {
    {
        Guard g(g_records_lock);
        records_locked().started.push_back(sequence);
    }
    // Waiters are woken only after the sequence is recorded, so a thread that looks then finds it.
    Guard g(g_lock);
    notify_waiters();
}

void OutputDebugStringW(LPCWSTR text) {
    std::string s = peku::to_utf8(text);
    std::fprintf(stderr, "%s", s.c_str());
}

}  // extern "C"

namespace sim::wince {

bool flash_file_system_off() { return ce::g_fs_off; }

records recorded() {
    ce::Guard g(ce::g_records_lock);
    return ce::records_locked();
}

}  // namespace sim::wince
