// Inside the simulated Windows CE: kernel objects, the handle table, threads
// and processes, shared by the service files of this directory.
#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peku/types.h"
#include "peku/wtext.h"
#include "sim/wince.h"

namespace ce {

struct Process;
struct Image;

// Every handle names an Object. Waitable objects report and take their
// signal under g_lock; any change of a signal notifies g_cv().
struct Object {
    virtual ~Object() = default;
    virtual bool waitable() const { return false; }
    // Signal state and taking it, for the waiting thread tid, under g_lock.
    virtual bool signaled(u32 tid) const {
        (void)tid;
        return false;
    }
    virtual void take(u32 tid) { (void)tid; }
    // Taking it hands over what its ended owner left (a mutex): the wait
    // answers WAIT_ABANDONED. Under g_lock.
    virtual bool abandoned() const { return false; }
    // The thread tid starts or stops blocking on the object. Under g_lock.
    virtual void waiting(u32 tid, bool on) {
        (void)tid;
        (void)on;
    }
    // Called, outside g_lock, when the handle is closed (files, devices).
    virtual BOOL close() { return TRUE; }
    // CloseHandle leaves the object and its handle alone (an interrupt-chain
    // instance, which only FreeIntChainHandler releases).
    virtual bool kept_on_close() const { return false; }
};

extern std::mutex g_lock;
// The one condition variable of every wait. Never destroyed: threads may still
// wait on it while the process exits.
std::condition_variable& g_cv();
// Wakes every wait on g_cv after a signal changed (under g_lock): the board
// clock counts the woken board threads runnable until they have looked.
void notify_waiters();

// A thread inside the kernel's locks is not stopped by another thread's
// SuspendThread until it leaves them. Every internal lock is taken with
// Guard (or inside a KernelScope).
extern __attribute__((tls_model("initial-exec"))) thread_local int t_kernel_depth;
void leave_kernel();
// Ends the calling thread that TerminateThread asked to end.
[[noreturn]] void end_terminated();
struct KernelScope {
    KernelScope() { ++t_kernel_depth; }
    ~KernelScope() { leave_kernel(); }
    KernelScope(const KernelScope&) = delete;
    KernelScope& operator=(const KernelScope&) = delete;
};
template <typename M = std::mutex>
struct BasicGuard {
    explicit BasicGuard(M& m) : m_(m) {
        ++t_kernel_depth;
        m_.lock();
    }
    ~BasicGuard() {
        m_.unlock();
        leave_kernel();
    }
    BasicGuard(const BasicGuard&) = delete;
    BasicGuard& operator=(const BasicGuard&) = delete;

  private:
    M& m_;
};
using Guard = BasicGuard<std::mutex>;

struct Event : Object {
    bool manual = false;
    bool state = false;
    std::u16string name;
    // Threads blocked on the event, in the order they came, and those a
    // PulseEvent released while they waited (each takes its release once).
    std::vector<u32> waiters, pulsed;
    bool waitable() const override { return true; }
    bool signaled(u32 tid) const override {
        return state || std::find(pulsed.begin(), pulsed.end(), tid) != pulsed.end();
    }
    void take(u32 tid) override {
        auto it = std::find(pulsed.begin(), pulsed.end(), tid);
        if (it != pulsed.end())
            pulsed.erase(it);
        else if (!manual)
            state = false;
    }
    void waiting(u32 tid, bool on) override {
        if (on) {
            waiters.push_back(tid);
            return;
        }
        waiters.erase(std::remove(waiters.begin(), waiters.end(), tid), waiters.end());
        pulsed.erase(std::remove(pulsed.begin(), pulsed.end(), tid), pulsed.end());
    }
};

struct Thread : Object {
    u32 id = 0;
    pthread_t pt{};
    std::shared_ptr<Process> owner;  // the process the thread belongs to
    Process* context =
        nullptr;  // the process it runs in now (a driver call runs in the device manager)
    bool exited = false;
    DWORD exit_code = STILL_ACTIVE;
    int priority = 251;
    int handle_refs = 0;
    bool kernel_mode = false;
    DWORD last_error = 0;
    void* tls[TLS_MINIMUM_AVAILABLE] = {};
    std::atomic<int> suspend_count{0};
    std::atomic<int> parks{0};  // counts stops by another thread's SuspendThread
    std::atomic<bool> gone{false};
    // TerminateThread asked this thread to end (exit_code holds its code).
    std::atomic<bool> terminate{false};
    // Blocked in a wait for objects now (WaitForSingleObject and the like).
    std::atomic<int> object_waits{0};
    // Made by Windows CE, so counted by the board clock; parked and counted
    // blocked for it.
    bool known = false;
    std::atomic<bool> park_counted{false};
    u64 born =
        0;  // load_clock when the thread was made: it is notified by the images loaded before
    bool waitable() const override { return true; }
    bool signaled(u32) const override { return exited; }
};

struct Process : Object {
    u32 id = 0;
    std::u16string name;
    std::u16string command_line;
    bool exited = false;
    DWORD exit_code = STILL_ACTIVE;
    int handle_refs = 0;
    int live_threads = 0;
    u64 tls_used = 0;
    std::atomic<u32> heap_bytes{0};
    std::shared_ptr<sim::wince::output_sink> output;
    std::shared_ptr<sim::wince::input_source> input;  // console input; none: end of input
    // Libraries loaded into the process (its own instances), under g_lock.
    std::vector<std::shared_ptr<Image>> images;
    std::shared_ptr<Image> program;
    bool waitable() const override { return true; }
    bool signaled(u32) const override { return exited; }
};

// Handles.
BOOL close_handle(HANDLE h);
// Removes the handle whatever its object (close_handle's release without
// the kept_on_close exception).
BOOL release_handle(HANDLE h);
u32 add_handle(std::shared_ptr<Object> o);
std::shared_ptr<Object> lookup(HANDLE h);
template <typename T>
std::shared_ptr<T> lookup_as(HANDLE h) {
    return std::dynamic_pointer_cast<T>(lookup(h));
}
// A name as Windows CE compares names: ASCII letters folded to lower case.
inline std::u16string fold(std::u16string_view s) {
    std::u16string r;
    r.reserve(s.size());
    for (char16_t c : s) r.push_back(peku::wfold(c));
    return r;
}

inline u32 hval(HANDLE h) { return static_cast<u32>(reinterpret_cast<uintptr_t>(h)); }
inline HANDLE hmake(u32 v) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(v)); }

// The calling thread (adopted into the default process when Windows CE did
// not create it) and the process it runs in.
Thread* self();
Process* current_process();
std::shared_ptr<Process> process_by_id(u32 pid);
std::shared_ptr<Process> make_process(const std::u16string& name);
// Process ends: libraries detached, waiters woken.
void finish_process(const std::shared_ptr<Process>& p, DWORD code);
// Ends another thread as TerminateThread does: returns once it has ended, or
// after a bounded time with the end still pending.
void end_other_thread(const std::shared_ptr<Thread>& t, DWORD exit_code);

// Runs code in another process's context on the calling thread.
class ProcessContext {
  public:
    explicit ProcessContext(Process* p) : t_(self()), saved_(t_->context) { t_->context = p; }
    ~ProcessContext() { t_->context = saved_; }
    ProcessContext(const ProcessContext&) = delete;
    ProcessContext& operator=(const ProcessContext&) = delete;

  private:
    Thread* t_;
    Process* saved_;
};

// Starts a thread of process p running fn(arg); returns its id or 0.
u32 start_thread(const std::shared_ptr<Process>& p, LPTHREAD_START_ROUTINE fn, void* arg,
                 bool suspended, int priority);

// Waits for one (wait_all false) or all objects; returns the index of the
// object taken, WAIT_TIMEOUT, or WAIT_FAILED.
DWORD wait_objects(const std::vector<std::shared_ptr<Object>>& objs, bool wait_all, DWORD ms);
u64 deadline_after_ms(DWORD ms);

inline BOOL fail(DWORD error) {
    self()->last_error = error;
    return FALSE;
}

// Loader (loader.cpp).
struct Image {
    void* dl = nullptr;
    std::string source;  // the host file it was loaded from
    std::u16string device_path;
    CE_DLLMAIN dllmain = nullptr;
    bool thread_calls = true;
    int refs = 0;
    u32 handle = 0;
    Process* owner = nullptr;  // null for a kernel-mode library
    u64 loaded = 0;            // load_clock at the load
};
// Orders image loads and thread starts.
extern std::atomic<u64> load_clock;
void thread_notify(Thread* t, DWORD reason);
void detach_process_images(Process* p);
void unload_process_images(Process* p);
// Resolves an image name (bare names are looked up in \Windows, then in the
// root) to its device path and host file; false when there is none.
bool find_image(const std::u16string& name, std::u16string* device_path, std::string* host);
std::shared_ptr<Image> load_user_image(Process* p, const std::u16string& name, DWORD* error);
void release_user_image(Process* p, const std::shared_ptr<Image>& img);

// Device manager (devices.cpp).
Process* device_manager();
bool is_device_name(std::u16string_view name);
HANDLE open_device(std::u16string_view name, DWORD access, DWORD share);
// The stream-device forms of ReadFile, WriteFile and SetFilePointer; false
// when h is no device handle.
bool device_read(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, BOOL* result);
bool device_write(HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, BOOL* result);
bool device_seek(HANDLE h, LONG amount, DWORD type, DWORD* result);
// Tells every registered stream driver of a power change (_PowerUp/_PowerDown).
void devices_power(bool up);

// File system (files.cpp).
struct Resolved {
    bool ok = false;      // false: the path leaves the file system
    std::string host;     // the host file (existing, or where it would be made)
    bool exists = false;  // host names an existing file or directory
    bool rom = false;     // \Windows\name: a read-only file of the board image (rom_host)
    std::string rom_host;
};
Resolved resolve(std::u16string_view device_path);
std::string fs_root();
// Opens the host file of a device path with open(2) flags, for the C run
// time; -1 with errno set.
int open_for_crt(std::u16string_view path, int flags);

// True for the hive file (and the folders above it) while the registry
// holds it (registry.cpp): no program opens, replaces, moves or deletes it
// (ERROR_SHARING_VIOLATION).
bool registry_holds(const std::string& host_path);

// Output of the calling process.
void process_write(const char* data, size_t n);
// The next character of the calling process's console input, or -1.
int process_read_char();
// The console input the next program started by the calling thread gets.
extern thread_local std::shared_ptr<sim::wince::input_source> t_next_input;
// True when the path lies in \OnboardFlash while the file system is off
// (FileSystemPowerFunction); the open then fails with ERROR_NOT_READY.
bool flash_path_not_ready(std::u16string_view device_path);

// Records of power and start-up calls.
sim::wince::records& records_locked();
extern std::mutex g_records_lock;

void reset_shared_pages();
// The kernel core module's KernelLibIoControl codes (memory.cpp).
BOOL core_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned);

}  // namespace ce
