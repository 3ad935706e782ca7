// Loading images: user-mode libraries and programs get a private instance
// per process (the image file is copied to a fresh temporary file, so the
// dynamic loader sees a new object with its own globals); interrupt-chain
// libraries are loaded once for the whole board from the file itself.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pkfuncs.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "board/addrmap.h"
#include "ce.h"

namespace ce {

namespace {

// Serialises loading and unloading of libraries, and stays held while DllMain runs. It is
// recursive because a DllMain may itself load or free a library on the same thread. Where both
// locks are needed, g_loader is taken first and g_lock inside it; g_lock is dropped again before
// any DllMain is called.
std::recursive_mutex g_loader;
using LoaderGuard = BasicGuard<std::recursive_mutex>;

// The handle-table entry for a user-mode image. The image stores its handle as a plain number, so
// the two do not own each other in a circle.
struct ModuleObj : Object {
    std::shared_ptr<Image> img;
};

// A library of the interrupt chain, loaded once for the board: every
// LoadIntChainHandler of its file returns the one handle and counts a load;
// FreeIntChainHandler drops one, the last unloads it. CloseHandle of the
// handle releases nothing.
struct KLib : Object {
    std::shared_ptr<Image> img;
    // Both pointers are looked up by the first load of the file, after its DllMain has accepted
    // the attach. A library that lacks either one is not kept.
    CE_IOCONTROL ioctl = nullptr;
    CE_ISR isr = nullptr;
    int refs = 0;
    bool kept_on_close() const override { return true; }
};
std::map<std::string, std::shared_ptr<KLib>> g_klibs;  // by host file

// Made on first use. It is the process in whose context the DllMain of an interrupt-chain library
// runs, since such a library belongs to no user process.
std::shared_ptr<Process> kernel_process() {
    static std::shared_ptr<Process> p = make_process(u"nk.exe");
    return p;
}

bool is_file(const std::string& host) {
    struct stat st;
    return !host.empty() && ::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A private copy of the image: a new inode, so the dynamic loader makes a
// new instance. The copy is unlinked once loaded.
void* open_private_copy(const std::string& host, std::string* why) {
    int in = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *why = std::strerror(errno);
        return nullptr;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/ce-image-XXXXXX";
    // mkostemp replaces the X's inside path itself, so path names the real file from here on.
    int out = mkostemp(path.data(), O_CLOEXEC);
    if (out < 0) {
        *why = std::strerror(errno);
        ::close(in);
        return nullptr;
    }
    struct stat st;
    fstat(in, &st);
    off_t off = 0;
    bool ok = true;
    // sendfile may copy less than asked and advances off by what it copied, so the loop asks for
    // the rest. A return of 0 before the full size means the source got shorter, and counts as a
    // failed copy.
    while (off < st.st_size) {
        ssize_t n = sendfile(out, in, &off, size_t(st.st_size - off));
        if (n <= 0) {
            ok = false;
            break;
        }
    }
    ::close(in);
    ::close(out);
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call. RTLD_LOCAL keeps
    // this instance's symbols from satisfying those of another copy.
    void* dl = ok ? dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!dl) *why = ok ? dlerror() : "copy failed";
    ::unlink(path.c_str());
    return dl;
}

std::u16string with_extension(std::u16string name, const char16_t* ext) {
    size_t slash = name.find_last_of(u"\\/");
    size_t dot = name.find_last_of(u'.');
    // A dot counts only in the last path component. In "\v1.2\tool" the dot is at 3 and the last
    // slash at 5, so the extension is added; "tool.cpl" stays as it is.
    if (dot == std::u16string::npos || (slash != std::u16string::npos && dot < slash)) name += ext;
    return name;
}

BOOL call_dllmain(const std::shared_ptr<Image>& img, DWORD reason) {
    // An image without a DllMain counts as having accepted the call.
    if (!img->dllmain) return TRUE;
    return img->dllmain(hmake(img->handle), reason, nullptr);
}

std::shared_ptr<Image> image_of(HMODULE h) {
    auto m = lookup_as<ModuleObj>(h);
    return m ? m->img : nullptr;
}

}  // namespace

// A bare name is tried in \Windows first and then in the root; a name with a slash is tried just
// as given. The first regular file wins, and the outputs are written only on success.
bool find_image(const std::u16string& name, std::u16string* device_path, std::string* host) {
    std::vector<std::u16string> tries;
    if (name.find_first_of(u"\\/") != std::u16string::npos) {
        tries.push_back(name);
    } else {
        tries.push_back(u"\\Windows\\" + name);
        tries.push_back(u"\\" + name);
    }
    for (auto& t : tries) {
        Resolved r = resolve(t);
        // The ROM's file stands in when the path resolves to no existing file, so a file present
        // at the path hides the ROM one of the same name.
        std::string file = (!r.exists && r.rom) ? r.rom_host : r.host;
        if (r.ok && is_file(file)) {
            *device_path = t;
            *host = file;
            return true;
        }
    }
    return false;
}

std::shared_ptr<Image> load_user_image(Process* p, const std::u16string& name, DWORD* error) {
    std::u16string dev;
    std::string host;
    if (!find_image(name, &dev, &host)) {
        *error = ERROR_MOD_NOT_FOUND;
        return nullptr;
    }
    // Held to the end, so two threads loading the same file cannot both miss it in the list and
    // make two instances.
    LoaderGuard lg(g_loader);
    {
        Guard g(g_lock);
        for (auto& img : p->images)
            if (img->source == host) {
                // A repeated load in the same process shares the instance: it adds a reference,
                // and DllMain is not called again.
                img->refs++;
                return img;
            }
    }
    std::string why;
    void* dl = open_private_copy(host, &why);
    if (!dl) {
        std::fprintf(stderr, "loader: cannot load %s: %s\n", host.c_str(), why.c_str());
        *error = ERROR_BAD_FORMAT;
        return nullptr;
    }
    auto img = std::make_shared<Image>();
    img->dl = dl;
    img->source = host;
    img->device_path = dev;
    // A plain pointer, because the process holds its images by shared_ptr and an owning pointer
    // back would keep both alive for good.
    img->owner = p;
    img->refs = 1;
    img->dllmain = reinterpret_cast<CE_DLLMAIN>(dlsym(dl, "DllMain"));
    auto m = std::make_shared<ModuleObj>();
    m->img = img;
    // The handle must exist before the attach, because call_dllmain passes it to DllMain.
    img->handle = add_handle(m);
    bool ok;
    {
        ProcessContext ctx(p);
        ok = call_dllmain(img, DLL_PROCESS_ATTACH);
    }
    if (!ok) {
        // A refused attach is undone without a detach call. The image is not yet in p->images, so
        // there is no list entry to remove.
        close_handle(hmake(img->handle));
        dlclose(dl);
        *error = ERROR_DLL_INIT_FAILED;
        return nullptr;
    }
    Guard g(g_lock);
    // The stamp is taken after the attach, so threads made while DllMain ran count as older than
    // the image and get no notifications from it.
    img->loaded = load_clock.fetch_add(1);
    p->images.push_back(img);
    return img;
}

void release_user_image(Process* p, const std::shared_ptr<Image>& img) {
    LoaderGuard lg(g_loader);
    {
        Guard g(g_lock);
        // The count is guarded by g_lock. The last release takes the image off the list before its
        // detach, so thread_notify no longer picks it up.
        if (--img->refs > 0) return;
        auto& v = p->images;
        for (auto it = v.begin(); it != v.end(); ++it)
            if (*it == img) {
                v.erase(it);
                break;
            }
    }
    {
        ProcessContext ctx(p);
        call_dllmain(img, DLL_PROCESS_DETACH);
    }
    // The handle and the code have to outlast the detach call above, which uses both.
    close_handle(hmake(img->handle));
    dlclose(img->dl);
}

// Each load takes the next value as its stamp. An image stamped 7 is told of a thread whose born
// is 8, but not of one whose born is 5.
std::atomic<u64> load_clock{1};

// Thread attach and detach go to the images that were loaded before the
// thread was made; threads that existed at a load are never told of it.
void thread_notify(Thread* t, DWORD reason) {
    Process* p = t->owner.get();
    // The images are gathered under g_lock and called after it is released, so a DllMain can make
    // calls that take the lock.
    std::vector<std::shared_ptr<Image>> imgs;
    {
        Guard g(g_lock);
        if (p->exited) return;
        if (p->program && p->program->dllmain && p->program->thread_calls &&
            p->program->loaded < t->born)
            imgs.push_back(p->program);
        for (auto& img : p->images)
            if (img->thread_calls && img->loaded < t->born) imgs.push_back(img);
    }
    for (auto& img : imgs) call_dllmain(img, reason);
}

// Sends the process detach but leaves the lists and the mapped code alone; unload_process_images
// frees those. It must run first, as the unload calls no DllMain.
void detach_process_images(Process* p) {
    std::vector<std::shared_ptr<Image>> imgs;
    {
        Guard g(g_lock);
        imgs = p->images;
        if (p->program && p->program->dllmain) imgs.insert(imgs.begin(), p->program);
    }
    ProcessContext ctx(p);
    // The program stands first in the list, so walking backwards detaches the libraries from the
    // latest load to the earliest and the program last.
    for (auto it = imgs.rbegin(); it != imgs.rend(); ++it) call_dllmain(*it, DLL_PROCESS_DETACH);
}

void unload_process_images(Process* p) {
    std::vector<std::shared_ptr<Image>> imgs;
    {
        Guard g(g_lock);
        // Emptying the list and the program pointer under the lock means a second call finds
        // nothing to close twice.
        imgs.swap(p->images);
        // Unlike in the detach, a program without a DllMain is included, since its handle and its
        // mapping still have to be released.
        if (p->program) imgs.insert(imgs.begin(), p->program);
        p->program = nullptr;
    }
    for (auto it = imgs.rbegin(); it != imgs.rend(); ++it) {
        close_handle(hmake((*it)->handle));
        dlclose((*it)->dl);
    }
}

namespace {

// Carries the start data through the thread's untyped argument. program_main takes ownership, and
// the shared_ptr keeps the process object alive while the program runs.
struct ProgramStart {
    std::shared_ptr<Process> p;
    CE_WINMAIN entry;
};

DWORD program_main(void* raw) {
    std::unique_ptr<ProgramStart> s(static_cast<ProgramStart*>(raw));
    // The entry gets a writable copy, so a program that cuts up its command line does not change
    // what GetCommandLineW returns.
    std::u16string line = s->p->command_line;
    // A library linked into the program (its static form) gets its process
    // attach before the entry, as the library loaded with the program would;
    // threads made from then on get their notifications.
    {
        Guard g(g_lock);
        // Replaces the highest possible stamp set by start_program. This comes before the attach,
        // so threads that DllMain creates are already notified.
        s->p->program->loaded = load_clock.fetch_add(1);
    }
    if (!call_dllmain(s->p->program, DLL_PROCESS_ATTACH)) {
        finish_process(s->p, ERROR_DLL_INIT_FAILED);
        return ERROR_DLL_INIT_FAILED;
    }
    int code = s->entry(hmake(s->p->program->handle), nullptr, line.data(), 5);
    finish_process(s->p, DWORD(code));
    return DWORD(code);
}

// Splits a command line into the program name and the rest.
void split_command(const std::u16string& line, std::u16string* program, std::u16string* rest) {
    // For the line "a b" -x with its quotes, the closing quote is at 4, so the program is a b; end
    // moves to 5, the blank is skipped and the rest is -x. Without a closing quote, everything
    // after the opening one is the program. A blank line gives two empty strings.
    size_t i = 0;
    while (i < line.size() && line[i] == u' ') ++i;
    size_t end;
    if (i < line.size() && line[i] == u'"') {
        end = line.find(u'"', i + 1);
        *program =
            line.substr(i + 1, end == std::u16string::npos ? std::u16string::npos : end - i - 1);
        end = end == std::u16string::npos ? line.size() : end + 1;
    } else {
        end = line.find(u' ', i);
        if (end == std::u16string::npos) end = line.size();
        *program = line.substr(i, end - i);
    }
    while (end < line.size() && line[end] == u' ') ++end;
    *rest = line.substr(end);
}

}  // namespace

// Starts a program in a new process; returns the process or null (error set).
std::shared_ptr<Process> start_program(const std::u16string& image, const std::u16string& args,
                                       u32* tid, DWORD* error) {
    std::u16string name = with_extension(image, u".exe");
    std::u16string dev;
    std::string host;
    if (!find_image(name, &dev, &host)) {
        *error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    std::string why;
    void* dl = open_private_copy(host, &why);
    // WinMain is looked up before a process is made, so a file that is not a program leaves no
    // process behind.
    auto entry = dl ? reinterpret_cast<CE_WINMAIN>(dlsym(dl, "WinMain")) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "loader: %s is not a program: %s\n", host.c_str(),
                     dl ? "no WinMain" : why.c_str());
        if (dl) dlclose(dl);
        *error = ERROR_BAD_FORMAT;
        return nullptr;
    }
    size_t slash = dev.find_last_of(u'\\');
    Thread* me = self();
    // The process is named after the last path component: "\Windows\shell.exe" gives "shell.exe".
    auto p = make_process(slash == std::u16string::npos ? dev : dev.substr(slash + 1));
    auto img = std::make_shared<Image>();
    img->dl = dl;
    img->source = host;
    img->device_path = dev;
    img->owner = p.get();
    img->refs = 1;
    img->dllmain = reinterpret_cast<CE_DLLMAIN>(dlsym(dl, "DllMain"));
    img->loaded = ~u64(0);  // no thread notifications before the process attach
    auto m = std::make_shared<ModuleObj>();
    m->img = img;
    img->handle = add_handle(m);
    {
        // All of this is set before the thread starts, because program_main reads the program and
        // the command line at once. The output comes from the calling thread's context.
        Guard g(g_lock);
        p->program = img;
        p->command_line = args;
        p->output = me->context->output;
        // The input is handed to this one process; clearing it keeps the next start on this thread
        // from receiving it too.
        p->input = std::move(t_next_input);
        t_next_input.reset();
    }
    *tid = start_thread(p, program_main, new ProgramStart{p, entry}, false, 251);
    if (!*tid) {
        finish_process(p, 0);
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    return p;
}

}  // namespace ce

using namespace ce;

extern "C" {

HMODULE LoadLibraryW(LPCWSTR name) {
    if (!name || !*name) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    DWORD err = 0;
    auto img = load_user_image(current_process(), with_extension(name, u".dll"), &err);
    if (!img) {
        fail(err);
        return nullptr;
    }
    return hmake(img->handle);
}

BOOL FreeLibrary(HMODULE module) {
    auto img = image_of(module);
    if (!img || !img->owner) return fail(ERROR_INVALID_HANDLE);
    // The program's own image is not counted by FreeLibrary; it goes when the process is unloaded.
    if (img == img->owner->program) return TRUE;
    // Uses the process that loaded the library, which need not be the caller's, so the right list
    // is changed and the detach runs in that context.
    release_user_image(img->owner, img);
    return TRUE;
}

FARPROC GetProcAddressW(HMODULE module, LPCWSTR name) {
    auto img = image_of(module);
    if (!img) {
        fail(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Values below 0x10000 are ordinals and not addresses, so they must be turned away before the
    // name is read. This also catches null.
    if (reinterpret_cast<uintptr_t>(name) < 0x10000) {
        fail(ERROR_PROC_NOT_FOUND);  // ordinals are not kept
        return nullptr;
    }
    // dlsym also searches the libraries this image depends on, so the address found may lie in one
    // of them.
    void* f = dlsym(img->dl, peku::to_utf8(name).c_str());
    if (!f) {
        fail(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(f);
}

BOOL DisableThreadLibraryCalls(HMODULE module) {
    auto img = image_of(module);
    if (!img) return fail(ERROR_INVALID_HANDLE);
    Guard g(g_lock);
    // Only thread_notify looks at this flag; process attach and detach are still sent.
    img->thread_calls = false;
    return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR name, DWORD chars) {
    std::shared_ptr<Image> img;
    if (!module) {
        Guard g(g_lock);
        img = self()->context->program;
    } else {
        img = image_of(module);
    }
    if (!img || !name || chars == 0) {
        fail(ERROR_INVALID_HANDLE);
        return 0;
    }
    // One place is kept for the terminator, and a longer path is cut. With chars 5,
    // "\Windows\a.dll" gives "\Win" and the result 4, which leaves out the terminator.
    size_t n = std::min<size_t>(img->device_path.size(), chars - 1);
    std::memcpy(name, img->device_path.data(), n * 2);
    name[n] = 0;
    return DWORD(n);
}

BOOL CreateProcessW(LPCWSTR image, LPWSTR command_line, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW,
                    LPPROCESS_INFORMATION info) {
    std::u16string program, args;
    // With an image name, the whole command line becomes the arguments; without one, its first
    // word or quoted part names the program.
    if (image && *image) {
        program = image;
        args = command_line ? command_line : u"";
    } else if (command_line) {
        split_command(command_line, &program, &args);
    }
    if (program.empty()) return fail(ERROR_INVALID_PARAMETER);
    DWORD err = 0;
    u32 tid = 0;
    auto p = start_program(program, args, &tid, &err);
    if (!p) return fail(err);
    if (info) {
        Guard g(g_lock);
        // Counts the process handle given to the caller. The process and thread ids serve as
        // handle values too.
        p->handle_refs++;
        info->hProcess = hmake(p->id);
        info->hThread = hmake(tid);
        info->dwProcessId = p->id;
        info->dwThreadId = tid;
    } else {
        // The caller gets no thread handle here, so the one made by the start is closed.
        close_handle(hmake(tid));
    }
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE h, LPDWORD exit_code) {
    auto p = lookup_as<Process>(h);
    if (!p || !exit_code) return fail(ERROR_INVALID_HANDLE);
    // The lock makes the ended flag and the exit code read as a matching pair.
    Guard g(g_lock);
    *exit_code = p->exited ? p->exit_code : STILL_ACTIVE;
    return TRUE;
}

void ExitProcess(UINT exit_code) {
    // Takes the process the thread belongs to, which may differ from the one whose context it is
    // running in.
    auto p = process_by_id(self()->owner->id);
    if (p) finish_process(p, exit_code);
    ExitThread(exit_code);
}

BOOL TerminateProcess(HANDLE h, UINT exit_code) {
    auto p = lookup_as<Process>(h);
    if (!p) return fail(ERROR_INVALID_HANDLE);
    // For the caller's own process this ends the calling thread, so what follows serves other
    // processes.
    if (p.get() == self()->owner.get()) ExitProcess(exit_code);
    // The process's threads are not stopped; it counts as ended for waiters.
    finish_process(p, exit_code);
    return TRUE;
}

// Points into the process's own string, which holds the arguments without the program name. The
// caller must not free it.
LPWSTR GetCommandLineW(void) { return current_process()->command_line.data(); }

HANDLE LoadIntChainHandler(LPCWSTR file, LPCWSTR entry, BYTE) {
    if (!file || !*file || !entry || !*entry) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string dev;
    std::string host;
    if (!find_image(with_extension(file, u".dll"), &dev, &host)) {
        fail(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    LoaderGuard lg(g_loader);
    auto it = g_klibs.find(host);
    if (it != g_klibs.end()) {
        it->second->refs++;
        return hmake(it->second->img->handle);
    }
    // Opened from the file itself, with no private copy, so all users share one set of globals.
    void* dl = dlopen(host.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!dl) {
        std::fprintf(stderr, "loader: cannot load %s: %s\n", host.c_str(), dlerror());
        fail(ERROR_BAD_FORMAT);
        return nullptr;
    }
    auto k = std::make_shared<KLib>();
    k->img = std::make_shared<Image>();
    k->img->dl = dl;
    k->img->source = host;
    k->img->device_path = dev;
    k->img->dllmain = reinterpret_cast<CE_DLLMAIN>(dlsym(dl, "DllMain"));
    k->img->handle = add_handle(k);
    k->refs = 1;
    bool ok;
    {
        ProcessContext ctx(kernel_process().get());
        ok = call_dllmain(k->img, DLL_PROCESS_ATTACH);
        if (ok) {
            k->ioctl = reinterpret_cast<CE_IOCONTROL>(dlsym(dl, "IOControl"));
            k->isr = reinterpret_cast<CE_ISR>(dlsym(dl, peku::to_utf8(entry).c_str()));
            // The attach succeeded, so it is balanced by a detach while the kernel process is
            // still the context.
            if (!k->ioctl || !k->isr) call_dllmain(k->img, DLL_PROCESS_DETACH);
        }
    }
    if (!ok || !k->ioctl || !k->isr) {
        // release_handle is needed because KLib is kept on close.
        release_handle(hmake(k->img->handle));
        dlclose(dl);
        fail(ok ? ERROR_PROC_NOT_FOUND : ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    // Entered only after every check has passed, so a failed load leaves no entry and a later call
    // tries again.
    g_klibs[host] = k;
    return hmake(k->img->handle);
}

BOOL FreeIntChainHandler(HANDLE instance) {
    auto k = lookup_as<KLib>(instance);
    if (!k) return fail(ERROR_INVALID_HANDLE);
    LoaderGuard lg(g_loader);
    if (--k->refs > 0) return TRUE;
    // The source is the key under which the load stored it. Once it is gone, the next load of the
    // file starts afresh.
    g_klibs.erase(k->img->source);
    {
        ProcessContext ctx(kernel_process().get());
        call_dllmain(k->img, DLL_PROCESS_DETACH);
    }
    release_handle(instance);
    // The local k still holds the image after its handle is released, so dl can be read here.
    dlclose(k->img->dl);
    return TRUE;
}

BOOL KernelLibIoControl(HANDLE library, DWORD code, LPVOID in, DWORD in_size, LPVOID out,
                        DWORD out_size, LPDWORD returned) {
    // The core module has no KLib behind it; its requests, such as shared-page allocation, are
    // answered by core_io_control.
    if (hval(library) == KMOD_CORE)
        return ce::core_io_control(code, in, in_size, out, out_size, returned);
    auto k = lookup_as<KLib>(library);
    if (!k) return fail(ERROR_INVALID_HANDLE);
    return k->ioctl(hval(library), code, in, in_size, out, out_size, returned);
}

}  // extern "C"
