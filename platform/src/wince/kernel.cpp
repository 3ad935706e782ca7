// Kernel objects of the simulated Windows CE: the handle table, threads and
// processes, events, semaphores, mutexes, waits, critical sections,
// thread-local storage, last errors and interlocked operations.
//
// All simulated processes share the host process's address space. Every
// waitable object changes its signal under one lock and wakes the waiters
// through one condition variable; waits run on the board clock.

#include <pthread.h>
#include <signal.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <map>

#include "ce.h"
#include "sim/clock.h"
#include "sim/interrupts.h"
#include "sim/scheduling.h"

namespace ce {

std::mutex g_lock;
std::condition_variable& g_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
void notify_waiters() { sim::board_wake_all(g_cv()); }
__attribute__((tls_model("initial-exec"))) thread_local int t_kernel_depth = 0;
__attribute__((tls_model("initial-exec"))) thread_local bool t_park_pending = false;

namespace {
void park_while_suspended(Thread* t);
}

void leave_kernel() {
    if (--t_kernel_depth == 0 && t_park_pending) {
        t_park_pending = false;
        if (Thread* t = self()) park_while_suspended(t);
    }
}

namespace {

std::map<u32, std::shared_ptr<Object>>& table() {
    static auto* t =
        new std::map<u32, std::shared_ptr<Object>>;  // lives until exit: threads may outlive main
    return *t;
}
u32 g_next_handle = 0x1A000042;
u32 g_next_process = 0;
std::shared_ptr<Process> g_default;

__attribute__((tls_model("initial-exec"))) thread_local Thread* t_self = nullptr;

// Keeps an adopted thread's record until the host thread ends.
struct Adopted {
    std::shared_ptr<Thread> t;
    ~Adopted() {
        if (!t) return;
        Guard g(g_lock);
        t->exited = true;
        t->exit_code = 0;
        if (t->owner) t->owner->live_threads--;
        table().erase(t->id);
        notify_waiters();
    }
};
thread_local Adopted t_adopted;

long futex(std::atomic<int>* addr, int op, int val) {
    return syscall(SYS_futex, reinterpret_cast<int*>(addr), op, val, nullptr, nullptr, 0);
}

// Waits until the suspend count is 0. Uses only atomics and the futex, so
// that it may run in the suspend signal's handler. Every time it finds the
// count above 0 it tells a waiting SuspendThread that the thread is stopped:
// a suspension that comes while the thread still parks for an earlier one
// (its signal blocked inside the handler) is then seen too.
void park_while_suspended(Thread* t) {
    for (;;) {
        int c = t->suspend_count.load();
        if (c <= 0 || t->terminate.load()) break;
        // Parked: blocked for the board clock until ResumeThread (or this
        // loop) counts it runnable again.
        if (t->known && !t->park_counted.exchange(true)) sim::board_thread_blocks_raw();
        t->parks.fetch_add(1);
        futex(&t->parks, FUTEX_WAKE_PRIVATE, INT32_MAX);
        futex(&t->suspend_count, FUTEX_WAIT_PRIVATE, c);
    }
    if (t->park_counted.exchange(false)) sim::board_thread_unblocks_raw();
}

int suspend_signal() { return SIGRTMIN + 3; }

// A thread on its way out takes no more suspend or terminate signals: an end
// begun by the signal inside the unwinding of another end never finishes
// (the unwinder's locks are held), and the thread never counts as gone.
void block_suspend_signal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, suspend_signal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// Ends the calling thread that TerminateThread asked to end, at a point
// where it holds none of the kernel's locks: its exit code is the one given
// to TerminateThread.
[[noreturn]] void end_terminated() {
    block_suspend_signal();
    pthread_exit(nullptr);
}

namespace {

// Another thread's SuspendThread stops this one here. Inside the kernel's
// own locks the stop waits until the thread leaves them (see Guard), as a
// Windows CE thread is never stopped inside a kernel call.
void on_suspend_signal(int) {
    int saved = errno;
    Thread* t = t_self;
    if (t && t->terminate.load()) {
        // Asked to end: at once when it holds none of the kernel's locks and
        // has interrupts on, else at its next wait or the next signal.
        if (t_kernel_depth == 0 && !sim::interrupts_off_in_this_thread()) end_terminated();
    } else if (t) {
        if (t_kernel_depth > 0) {
            // Stops on leaving the kernel's locks; the suspender may go on.
            t_park_pending = true;
            t->parks.fetch_add(1);
            futex(&t->parks, FUTEX_WAKE_PRIVATE, INT32_MAX);
        } else {
            park_while_suspended(t);
            if (t->terminate.load() && !sim::interrupts_off_in_this_thread()) end_terminated();
        }
    }
    errno = saved;
}

void install_suspend_signal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_handler = on_suspend_signal;
        // Not deferred: a thread that still parks inside the handler for an
        // earlier suspension must see the signal of a new one.
        sa.sa_flags = SA_RESTART | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        sigaction(suspend_signal(), &sa, nullptr);
    });
}

u32 new_handle_value() {
    u32 v;
    do {
        v = g_next_handle;
        g_next_handle += 4;
    } while (table().count(v));
    return v;
}

struct StartArgs {
    std::shared_ptr<Thread> t;
    LPTHREAD_START_ROUTINE fn;
    void* arg;
};

// Marks a thread of Windows CE ended; runs on its own host thread also when
// ExitThread unwinds it.
struct ThreadEnd {
    std::shared_ptr<Thread> t;
    DWORD code = 0;
    ~ThreadEnd() {
        block_suspend_signal();
        t->gone = true;
        Process* p = t->owner.get();
        thread_notify(t.get(), DLL_THREAD_DETACH);
        bool unload = false;
        {
            Guard g(g_lock);
            t->exited = true;
            if (t->exit_code == STILL_ACTIVE) t->exit_code = code;
            p->live_threads--;
            unload = p->exited && p->live_threads == 0;
            if (t->handle_refs <= 0) table().erase(t->id);
            notify_waiters();
        }
        if (unload) unload_process_images(p);
        t_self = nullptr;
        sim::board_thread_ends();
    }
};

void* thread_main(void* raw) {
    std::unique_ptr<StartArgs> a(static_cast<StartArgs*>(raw));
    sim::board_thread_starts();
    t_self = a->t.get();
    // Runs at its Windows CE priority from its first step; a change made
    // before the creator recorded the host thread is taken from here.
    int priority;
    {
        Guard g(g_lock);
        t_self->pt = pthread_self();
        priority = t_self->priority;
    }
    sim::apply_ce_priority(pthread_self(), priority);
    ThreadEnd end{a->t};
    // Made suspended, or suspended before it could take the signal: it stops
    // here, before its first step, and tells a waiting SuspendThread so.
    if (t_self->suspend_count.load() > 0) {
        t_self->parks.fetch_add(1);
        futex(&t_self->parks, FUTEX_WAKE_PRIVATE, INT32_MAX);
        park_while_suspended(t_self);
    }
    if (t_self->terminate.load()) return nullptr;
    thread_notify(t_self, DLL_THREAD_ATTACH);
    end.code = a->fn(a->arg);
    return nullptr;
}

}  // namespace

// Closes one handle; threads and processes keep their record while they run
// or while another handle names them.
BOOL close_handle(HANDLE h) {
    std::shared_ptr<Object> o;
    {
        Guard g(g_lock);
        auto it = table().find(hval(h));
        if (it == table().end()) return fail(ERROR_INVALID_HANDLE);
        o = it->second;
        if (o->kept_on_close()) return TRUE;
        if (auto* t = dynamic_cast<Thread*>(o.get())) {
            if (--t->handle_refs <= 0 && t->exited) table().erase(it);
            return TRUE;
        }
        if (auto* p = dynamic_cast<Process*>(o.get())) {
            if (--p->handle_refs <= 0 && p->exited && p->live_threads == 0 && p != g_default.get())
                table().erase(it);
            return TRUE;
        }
        table().erase(it);
    }
    return o->close();
}

BOOL release_handle(HANDLE h) {
    std::shared_ptr<Object> o;
    {
        Guard g(g_lock);
        auto it = table().find(hval(h));
        if (it == table().end()) return fail(ERROR_INVALID_HANDLE);
        o = it->second;
        table().erase(it);
    }
    return o->close();
}

u32 add_handle(std::shared_ptr<Object> o) {
    Guard g(g_lock);
    u32 v = new_handle_value();
    table()[v] = std::move(o);
    return v;
}

std::shared_ptr<Object> lookup(HANDLE h) {
    Guard g(g_lock);
    auto it = table().find(hval(h));
    return it == table().end() ? nullptr : it->second;
}

std::shared_ptr<Process> make_process(const std::u16string& name) {
    auto p = std::make_shared<Process>();
    p->name = name;
    Guard g(g_lock);
    // Process ids have distinct low bytes, as callers use pid & 0xFF.
    do {
        ++g_next_process;
        p->id = 0x2C000000u | ((g_next_process & 0xFFFF) << 8) | ((g_next_process * 37 + 2) & 0xFF);
    } while (table().count(p->id));
    if (g_default && g_default->output) p->output = g_default->output;
    table()[p->id] = p;
    return p;
}

std::shared_ptr<Process> process_by_id(u32 pid) {
    Guard g(g_lock);
    auto it = table().find(pid);
    return it == table().end() ? nullptr : std::dynamic_pointer_cast<Process>(it->second);
}

Thread* self() {
    if (t_self) return t_self;
    install_suspend_signal();
    auto t = std::make_shared<Thread>();
    t->pt = pthread_self();
    std::shared_ptr<Process> def;
    {
        KernelScope scope;
        std::unique_lock<std::mutex> lk(g_lock);
        if (!g_default) {
            lk.unlock();
            auto p = make_process(u"host");
            lk.lock();
            if (!g_default) g_default = p;
        }
        def = g_default;
        t->owner = def;
        t->context = def.get();
        t->id = new_handle_value();
        def->live_threads++;
        table()[t->id] = t;
    }
    t_adopted.t = t;
    t_self = t.get();
    return t_self;
}

Process* current_process() { return self()->context; }

u32 start_thread(const std::shared_ptr<Process>& p, LPTHREAD_START_ROUTINE fn, void* arg,
                 bool suspended, int priority) {
    install_suspend_signal();
    auto t = std::make_shared<Thread>();
    t->owner = p;
    t->context = p.get();
    t->priority = priority;
    t->handle_refs = 1;
    t->born = load_clock.fetch_add(1);
    t->known = true;
    if (suspended) t->suspend_count = 1;
    {
        Guard g(g_lock);
        t->id = new_handle_value();
        table()[t->id] = t;
        p->live_threads++;
    }
    auto* a = new StartArgs{t, fn, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t pt;
    // The id is known before the thread runs: it may be suspended at once.
    // Runnable for the board clock from now: created and not yet run.
    sim::board_thread_created();
    int rc = pthread_create(&pt, &attr, thread_main, a);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        sim::board_thread_not_started();
        delete a;
        Guard g(g_lock);
        table().erase(t->id);
        p->live_threads--;
        return 0;
    }
    {
        Guard g(g_lock);
        t->pt = pt;
    }
    return t->id;
}

void finish_process(const std::shared_ptr<Process>& p, DWORD code) {
    // As on Windows CE, the process's other threads end with it, before its
    // libraries are let go: a thread left waiting (for console input, on a
    // socket) neither outlives its program nor takes what the next one reads.
    std::vector<std::shared_ptr<Thread>> others;
    {
        Guard g(g_lock);
        if (p->exited) return;
        Thread* me = t_self;
        for (auto& [id, o] : table())
            if (auto t = std::dynamic_pointer_cast<Thread>(o))
                if (t->known && t->owner == p && !t->exited && t.get() != me) others.push_back(t);
    }
    for (auto& t : others) end_other_thread(t, code);
    detach_process_images(p.get());
    bool unload;
    {
        Guard g(g_lock);
        p->exited = true;
        p->exit_code = code;
        unload = p->live_threads == 0;
        notify_waiters();
    }
    if (unload) unload_process_images(p.get());
}

u64 deadline_after_ms(DWORD ms) {
    if (ms == INFINITE) return UINT64_MAX;
    return sim::board_time_ns() + u64(ms) * 1000000u;
}

namespace {
// Takes the objects a satisfied wait got; an abandoned mutex turns the
// result into WAIT_ABANDONED (+ its index).
void take_hit(const std::vector<std::shared_ptr<Object>>& objs, bool wait_all, u32 tid,
              DWORD* hit) {
    const size_t first = wait_all ? 0 : *hit - WAIT_OBJECT_0;
    const size_t last = wait_all ? objs.size() : first + 1;
    for (size_t i = first; i < last; ++i) {
        if (objs[i]->abandoned()) *hit = WAIT_ABANDONED + (wait_all ? 0 : DWORD(i));
        objs[i]->take(tid);
    }
}
}  // namespace

DWORD wait_objects(const std::vector<std::shared_ptr<Object>>& objs, bool wait_all, DWORD ms) {
    for (auto& o : objs)
        if (!o || !o->waitable()) {
            fail(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    Thread* me = self();
    u32 tid = me->id;
    KernelScope scope;
    std::unique_lock<std::mutex> lk(g_lock);
    DWORD hit = WAIT_TIMEOUT;
    auto ready = [&] {
        if (me->terminate.load()) return true;
        if (wait_all) {
            for (auto& o : objs)
                if (!o->signaled(tid)) return false;
            hit = WAIT_OBJECT_0;
            return true;
        }
        for (size_t i = 0; i < objs.size(); ++i)
            if (objs[i]->signaled(tid)) {
                hit = WAIT_OBJECT_0 + DWORD(i);
                return true;
            }
        return false;
    };
    bool ok = ready();
    if (!ok && ms != 0) {
        for (auto& o : objs) o->waiting(tid, true);
        me->object_waits++;
        ok = sim::board_wait_until(lk, g_cv(), deadline_after_ms(ms), ready);
        me->object_waits--;
        if (ok && !me->terminate.load()) take_hit(objs, wait_all, tid, &hit);
        for (auto& o : objs) o->waiting(tid, false);
    } else if (ok && !me->terminate.load()) {
        take_hit(objs, wait_all, tid, &hit);
    }
    if (me->terminate.load()) {
        lk.unlock();
        end_terminated();
    }
    return ok ? hit : WAIT_TIMEOUT;
}

}  // namespace ce

using namespace ce;

namespace {

struct Semaphore : Object {
    LONG count = 0, max = 1;
    std::u16string name;
    bool waitable() const override { return true; }
    bool signaled(u32) const override { return count > 0; }
    void take(u32) override { --count; }
};

// A thread that ended, or that is no thread at all any more. Under g_lock.
bool thread_gone(u32 id) {
    auto it = table().find(id);
    if (it == table().end()) return true;
    auto* t = dynamic_cast<Thread*>(it->second.get());
    return !t || t->exited;
}

struct Mutex : Object {
    u32 owner = 0;
    u32 depth = 0;
    std::u16string name;
    bool waitable() const override { return true; }
    // A mutex whose owner ended is free: the next waiter takes it abandoned.
    bool abandoned() const override { return owner != 0 && thread_gone(owner); }
    bool signaled(u32 tid) const override { return owner == 0 || owner == tid || abandoned(); }
    void take(u32 tid) override {
        if (owner != tid) {
            owner = tid;
            depth = 0;
        }
        ++depth;
    }
};

// Named objects, shared by name across processes while a handle is open.
// Names are compared exactly, as Windows CE compares object names.
std::map<std::u16string, std::weak_ptr<Object>>& names() {
    static auto* n = new std::map<std::u16string, std::weak_ptr<Object>>;
    return *n;
}

// Finds or makes a named object (any object when unnamed) and hands out a
// new handle to it; *existed tells whether the name was known.
template <typename T, typename Init>
HANDLE create_named(LPCWSTR name, Init init) {
    std::shared_ptr<T> obj;
    bool existed = false;
    {
        Guard g(g_lock);
        if (name && *name) {
            std::u16string key = name;
            auto it = names().find(key);
            std::shared_ptr<Object> o = it != names().end() ? it->second.lock() : nullptr;
            if (o) {
                obj = std::dynamic_pointer_cast<T>(o);
                if (!obj) {
                    self()->last_error = ERROR_INVALID_HANDLE;
                    return nullptr;
                }
                existed = true;
            } else {
                obj = std::make_shared<T>();
                obj->name = name;
                names()[key] = obj;
            }
        } else {
            obj = std::make_shared<T>();
        }
        if (!existed) init(*obj);
    }
    HANDLE h = hmake(add_handle(obj));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : 0);
    return h;
}

std::shared_ptr<Thread> thread_of(HANDLE h) {
    if (h == GetCurrentThread()) return lookup_as<Thread>(hmake(self()->id));
    return lookup_as<Thread>(h);
}

struct CsImpl {
    std::recursive_mutex m;
};

}  // namespace

extern "C" {

DWORD GetLastError(void) { return self()->last_error; }
void SetLastError(DWORD error) { self()->last_error = error; }

BOOL CloseHandle(HANDLE h) { return close_handle(h); }

DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
    KernelScope scope;
    std::shared_ptr<Object> o = lookup(h == GetCurrentThread() ? hmake(self()->id) : h);
    return wait_objects({o}, false, ms);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD ms) {
    KernelScope scope;
    // Windows CE waits for one of the objects only: wait-all is refused.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles || wait_all) {
        fail(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<std::shared_ptr<Object>> objs;
    for (DWORD i = 0; i < count; ++i) objs.push_back(lookup(handles[i]));
    return wait_objects(objs, wait_all, ms);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
    return create_named<Event>(name, [&](Event& e) {
        e.manual = manual_reset;
        e.state = initial_state;
    });
}

HANDLE OpenEventW(DWORD, BOOL, LPCWSTR name) {
    std::shared_ptr<Event> e;
    if (name && *name) {
        Guard g(g_lock);
        auto it = names().find(name);
        if (it != names().end()) e = std::dynamic_pointer_cast<Event>(it->second.lock());
    }
    if (!e) {
        fail(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return hmake(add_handle(e));
}

static BOOL event_op(HANDLE h, int op) {
    auto e = lookup_as<Event>(h);
    if (!e) return fail(ERROR_INVALID_HANDLE);
    Guard g(g_lock);
    if (op == 2) {
        // A pulse releases the threads blocked on the event at this moment
        // (a manual-reset event all of them, an auto-reset one the first that
        // has not been released yet), whenever they come to run, and leaves
        // the event reset.
        e->state = false;
        for (u32 tid : e->waiters) {
            if (std::find(e->pulsed.begin(), e->pulsed.end(), tid) != e->pulsed.end()) continue;
            e->pulsed.push_back(tid);
            if (!e->manual) break;
        }
    } else {
        e->state = op != 0;
    }
    if (op != 0) notify_waiters();
    return TRUE;
}
BOOL SetEvent(HANDLE h) { return event_op(h, 1); }
BOOL ResetEvent(HANDLE h) { return event_op(h, 0); }
BOOL PulseEvent(HANDLE h) { return event_op(h, 2); }

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initial, LONG maximum, LPCWSTR name) {
    if (maximum <= 0 || initial < 0 || initial > maximum) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return create_named<Semaphore>(name, [&](Semaphore& s) {
        s.count = initial;
        s.max = maximum;
    });
}

BOOL ReleaseSemaphore(HANDLE h, LONG release, LPLONG previous) {
    auto s = lookup_as<Semaphore>(h);
    if (!s) return fail(ERROR_INVALID_HANDLE);
    Guard g(g_lock);
    if (release <= 0 || release > s->max - s->count) {
        self()->last_error = ERROR_TOO_MANY_POSTS;
        return FALSE;
    }
    if (previous) *previous = s->count;
    s->count += release;
    notify_waiters();
    return TRUE;
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initial_owner, LPCWSTR name) {
    u32 tid = self()->id;
    return create_named<Mutex>(name, [&](Mutex& m) {
        if (initial_owner) {
            m.owner = tid;
            m.depth = 1;
        }
    });
}

BOOL ReleaseMutex(HANDLE h) {
    auto m = lookup_as<Mutex>(h);
    if (!m) return fail(ERROR_INVALID_HANDLE);
    u32 tid = self()->id;
    Guard g(g_lock);
    if (m->owner != tid) {
        self()->last_error = ERROR_NOT_OWNER;
        return FALSE;
    }
    if (--m->depth == 0) {
        m->owner = 0;
        notify_waiters();
    }
    return TRUE;
}

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
    std::memset(cs, 0, sizeof *cs);
    cs->impl = new CsImpl;
}
void DeleteCriticalSection(LPCRITICAL_SECTION cs) {
    delete static_cast<CsImpl*>(cs->impl);
    cs->impl = nullptr;
}
void EnterCriticalSection(LPCRITICAL_SECTION cs) {
    auto& m = static_cast<CsImpl*>(cs->impl)->m;
    if (!m.try_lock()) {
        // Blocked for the board clock while another thread holds it.
        sim::board_thread_blocks();
        m.lock();
        sim::board_thread_unblocks();
    }
    cs->OwnerThread = self()->id;
    cs->LockCount++;
}
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) {
    if (!static_cast<CsImpl*>(cs->impl)->m.try_lock()) return FALSE;
    cs->OwnerThread = self()->id;
    cs->LockCount++;
    return TRUE;
}
void LeaveCriticalSection(LPCRITICAL_SECTION cs) {
    if (--cs->LockCount == 0) cs->OwnerThread = 0;
    static_cast<CsImpl*>(cs->impl)->m.unlock();
}

LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(LONG volatile* p, LONG v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
LONG InterlockedTestExchange(LONG volatile* p, LONG old_value, LONG new_value) {
    return InterlockedCompareExchange(p, new_value, old_value);
}
PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, DWORD, LPTHREAD_START_ROUTINE start, LPVOID parameter,
                    DWORD flags, LPDWORD thread_id) {
    if (!start) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Thread* me = self();
    std::shared_ptr<Process> p = process_by_id(me->context->id);
    u32 id = p ? start_thread(p, start, parameter, flags & CREATE_SUSPENDED, 251) : 0;
    if (!id) {
        fail(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (thread_id) *thread_id = id;
    return hmake(id);
}

void ExitThread(DWORD exit_code) {
    Thread* t = self();
    {
        Guard g(g_lock);
        t->exit_code = exit_code;
    }
    block_suspend_signal();
    pthread_exit(nullptr);
}

BOOL TerminateThread(HANDLE h, DWORD exit_code) {
    auto t = thread_of(h);
    if (!t) return fail(ERROR_INVALID_HANDLE);
    if (t.get() == self()) ExitThread(exit_code);
    end_other_thread(t, exit_code);
    return TRUE;
}

}  // extern "C"

namespace ce {

void end_other_thread(const std::shared_ptr<Thread>& t, DWORD exit_code) {
    pthread_t pt;
    {
        Guard g(g_lock);
        if (t->exited) return;
        t->exit_code = exit_code;
        t->terminate.store(true);
        pt = t->pt;
        notify_waiters();  // a thread blocked in a wait ends from there
    }
    // A suspended one too.
    if (t->park_counted.exchange(false)) sim::board_thread_unblocks_raw();
    futex(&t->suspend_count, FUTEX_WAKE_PRIVATE, INT32_MAX);
    // A thread running its own code ends at once; one inside the kernel's
    // locks ends when it next blocks or gets the signal outside them. The
    // call returns once the thread has ended, or after a bounded time with
    // the end still pending.
    for (int round = 0; round < 2000 && !t->gone.load(); ++round) {
        if (round % 10 == 0 && pt != pthread_t{}) pthread_kill(pt, suspend_signal());
        timespec ts{0, 1000000};
        nanosleep(&ts, nullptr);
    }
}

}  // namespace ce

extern "C" {

BOOL GetExitCodeThread(HANDLE h, LPDWORD exit_code) {
    auto t = thread_of(h);
    if (!t || !exit_code) return fail(ERROR_INVALID_HANDLE);
    Guard g(g_lock);
    *exit_code = t->exited ? t->exit_code : STILL_ACTIVE;
    return TRUE;
}

HANDLE GetCurrentThread(void) { return hmake(0xFFFFFFFEu); }
DWORD GetCurrentThreadId(void) { return self()->id; }
HANDLE GetCurrentProcess(void) { return hmake(current_process()->id); }
DWORD GetCurrentProcessId(void) { return current_process()->id; }

BOOL CeSetThreadPriority(HANDLE h, int priority) {
    auto t = thread_of(h);
    if (!t) return fail(ERROR_INVALID_HANDLE);
    if (priority < 0 || priority > 255) return fail(ERROR_INVALID_PARAMETER);
    Guard g(g_lock);
    t->priority = priority;
    // Under real-time scheduling the change takes effect at once (under the
    // lock, which keeps a thread that is ending alive); a thread not started
    // yet takes it when it starts.
    if (!t->exited && t->pt != pthread_t{}) sim::apply_ce_priority(t->pt, priority);
    return TRUE;
}
int CeGetThreadPriority(HANDLE h) {
    auto t = thread_of(h);
    if (!t) {
        fail(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    Guard g(g_lock);
    return t->priority;
}
// The eight classic priorities are the top eight of the 256 levels.
BOOL SetThreadPriority(HANDLE h, int priority) {
    if (priority < 0 || priority > 7) return fail(ERROR_INVALID_PARAMETER);
    return CeSetThreadPriority(h, 248 + priority);
}
int GetThreadPriority(HANDLE h) {
    int p = CeGetThreadPriority(h);
    if (p == THREAD_PRIORITY_ERROR_RETURN) return p;
    return p >= 248 ? p - 248 : THREAD_PRIORITY_TIME_CRITICAL;
}

DWORD SuspendThread(HANDLE h) {
    auto t = thread_of(h);
    if (!t) {
        fail(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    Thread* me = self();
    int parks = t->parks.load();
    int prev = t->suspend_count.fetch_add(1);
    if (t.get() == me) {
        park_while_suspended(me);
        return DWORD(prev);
    }
    if (prev == 0) {
        pthread_t pt;
        bool alive;
        {
            Guard g(g_lock);
            pt = t->pt;
            alive = !t->exited;
        }
        // A thread that has not started yet parks before its first step.
        if (alive && pt != pthread_t{} && pthread_kill(pt, suspend_signal()) == 0) {
            // Returns once the thread has stopped (or will stop on leaving the
            // kernel). The signal is sent again now and then, in case it
            // reached the thread before the thread knew itself.
            for (int round = 1;
                 t->parks.load() == parks && t->suspend_count.load() > 0 && !t->gone.load();
                 ++round) {
                timespec ts{0, 1000000};
                syscall(SYS_futex, reinterpret_cast<int*>(&t->parks), FUTEX_WAIT_PRIVATE, parks,
                        &ts, nullptr, 0);
                if (round % 100 == 0 && t->parks.load() == parks)
                    pthread_kill(pt, suspend_signal());
            }
        }
    }
    return DWORD(prev);
}

DWORD ResumeThread(HANDLE h) {
    auto t = thread_of(h);
    if (!t) {
        fail(ERROR_INVALID_HANDLE);
        return 0xFFFFFFFFu;
    }
    int prev = t->suspend_count.load();
    while (prev > 0 && !t->suspend_count.compare_exchange_weak(prev, prev - 1)) {}
    if (prev == 1) {
        // Runnable from the resume on, not only once it has run again.
        if (t->park_counted.exchange(false)) sim::board_thread_unblocks_raw();
        futex(&t->suspend_count, FUTEX_WAKE_PRIVATE, INT32_MAX);
    }
    return DWORD(prev > 0 ? prev : 0);
}

void Sleep(DWORD ms) {
    Thread* t = self();
    if (ms == 0) {
        sim::board_sleep_ns(0);
    } else {
        // A wait that board time ends, or TerminateThread. Inside the
        // kernel's scope, so that a suspend or terminate signal never ends
        // the thread inside the quiet wait's locks or allocations.
        KernelScope scope;
        // A thread that only polls idle descriptors first waits for them.
        sim::board_quiet_before_sleep();
        std::unique_lock<std::mutex> lk(g_lock);
        sim::board_wait_until(lk, g_cv(), deadline_after_ms(ms),
                              [t] { return t->terminate.load(); });
    }
    if (t->terminate.load()) end_terminated();
}

DWORD TlsAlloc(void) {
    Process* p = current_process();
    Guard g(g_lock);
    for (DWORD i = 0; i < TLS_MINIMUM_AVAILABLE; ++i)
        if (!(p->tls_used & (u64(1) << i))) {
            p->tls_used |= u64(1) << i;
            return i;
        }
    self()->last_error = ERROR_NO_MORE_ITEMS;
    return TLS_OUT_OF_INDEXES;
}

static bool tls_valid(DWORD index) {
    if (index >= TLS_MINIMUM_AVAILABLE) return false;
    Process* p = current_process();
    Guard g(g_lock);
    return p->tls_used & (u64(1) << index);
}

BOOL TlsFree(DWORD index) {
    if (!tls_valid(index)) return fail(ERROR_INVALID_PARAMETER);
    Process* p = current_process();
    Guard g(g_lock);
    p->tls_used &= ~(u64(1) << index);
    return TRUE;
}

LPVOID TlsGetValue(DWORD index) {
    if (!tls_valid(index)) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Thread* t = self();
    t->last_error = 0;
    return t->tls[index];
}

BOOL TlsSetValue(DWORD index, LPVOID value) {
    if (!tls_valid(index)) return fail(ERROR_INVALID_PARAMETER);
    self()->tls[index] = value;
    return TRUE;
}

}  // extern "C"

namespace sim::wince {

u32 default_process_id() {
    ce::self();
    ce::Guard g(ce::g_lock);
    return ce::g_default->id;
}

bool program_running(const std::u16string& name) {
    ce::Guard g(ce::g_lock);
    for (auto& [id, obj] : ce::table()) {
        auto* p = dynamic_cast<ce::Process*>(obj.get());
        if (p && !p->exited && peku::wequal_nocase(p->name, name)) return true;
    }
    return false;
}

u32 create_process(const std::u16string& name) {
    ce::Thread* t = ce::self();
    auto p = ce::make_process(name);
    ce::Guard g(ce::g_lock);
    p->output = t->context->output;
    return p->id;
}

void enter_process(u32 pid) {
    ce::Thread* t = ce::self();
    auto p = pid ? ce::process_by_id(pid) : nullptr;
    ce::Guard g(ce::g_lock);
    if (!p) p = ce::g_default;
    if (t->owner) t->owner->live_threads--;
    t->owner = p;
    t->context = p.get();
    p->live_threads++;
}

void write_console(std::string_view text) {
    // One writer at a time, each text whole: lines of different writers
    // never interleave inside a line.
    static std::mutex* lock = new std::mutex;
    std::lock_guard<std::mutex> g(*lock);
    const char* data = text.data();
    size_t n = text.size();
    while (n > 0) {
        ssize_t w = ::write(1, data, n);
        if (w <= 0) {
            if (w < 0 && errno == EINTR) continue;
            return;
        }
        data += w;
        n -= size_t(w);
    }
}

u32 threads_waiting_on(void* h) {
    auto e = ce::lookup_as<ce::Event>(h);
    if (!e) return 0;
    ce::Guard g(ce::g_lock);
    return static_cast<u32>(e->waiters.size());
}

bool thread_waits(void* thread) {
    auto t = ce::lookup_as<ce::Thread>(thread);
    return t && t->object_waits.load() > 0;
}

void end_process(u32 pid, u32 exit_code) {
    if (auto p = ce::process_by_id(pid)) ce::finish_process(p, exit_code);
}

void set_output(u32 pid, output_sink sink) {
    auto p = pid ? ce::process_by_id(pid) : nullptr;
    if (!p) {
        ce::self();
        ce::Guard g(ce::g_lock);
        p = ce::g_default;
    }
    auto s = sink ? std::make_shared<output_sink>(std::move(sink)) : nullptr;
    ce::Guard g(ce::g_lock);
    p->output = s;
}

}  // namespace sim::wince

namespace ce {

thread_local std::shared_ptr<sim::wince::input_source> t_next_input;

int process_read_char() {
    std::shared_ptr<sim::wince::input_source> in;
    {
        Guard g(g_lock);
        in = self()->context->input;
    }
    return in && *in ? (*in)() : -1;
}

void process_write(const char* data, size_t n) {
    std::shared_ptr<sim::wince::output_sink> out;
    Thread* t = self();
    {
        Guard g(g_lock);
        out = t->context->output;
    }
    if (out) {
        (*out)(std::string_view(data, n));
        return;
    }
    sim::wince::write_console(std::string_view(data, n));
}

}  // namespace ce
