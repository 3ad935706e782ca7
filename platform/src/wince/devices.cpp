// The device manager: stream drivers registered by prefix and index, loaded
// once into the device-manager process, and their handles. Every entry runs
// in the caller's thread, in the device manager's process context.

#include <dlfcn.h>

#include <cstring>
#include <map>

#include "ce.h"

namespace ce {

namespace {

// Keeps a table of stream drivers and carries calls on device handles into their entry points.
// RegisterDevice loads a library, looks up its entries by prefix, runs Init and puts the Driver in
// g_devices; open_device finds it there and wraps the context from Open in a DeviceFile. Read,
// write, seek and control calls look up that DeviceFile, enter the device manager's context and
// pass its open_context to the driver. DeregisterDevice undoes the registration in the opposite
// order. g_dev_lock guards the table.
typedef DWORD (*InitFn)(DWORD);
typedef BOOL (*DeinitFn)(DWORD);
typedef DWORD (*OpenFn)(DWORD, DWORD, DWORD);
typedef BOOL (*CloseFn)(DWORD);
typedef DWORD (*ReadFn)(DWORD, LPVOID, DWORD);
typedef DWORD (*WriteFn)(DWORD, LPCVOID, DWORD);
typedef DWORD (*SeekFn)(DWORD, LONG, DWORD);
typedef BOOL (*IoctlFn)(DWORD, DWORD, PBYTE, DWORD, PBYTE, DWORD, PDWORD);
typedef void (*PowerFn)(DWORD);

// One registered driver. An entry pointer stays null when the library lacks that export; init and
// deinit are required, and callers test the others before use.
struct Driver : Object {
    std::u16string name;  // "PKD1:"
    std::shared_ptr<Image> img;
    // What Init returned, where 0 means failure. It is handed back to Open, Deinit and the power
    // entries.
    DWORD init_context = 0;
    InitFn init = nullptr;
    DeinitFn deinit = nullptr;
    OpenFn open = nullptr;
    CloseFn close_fn = nullptr;
    ReadFn read = nullptr;
    WriteFn write = nullptr;
    SeekFn seek = nullptr;
    IoctlFn ioctl = nullptr;
    PowerFn power_up = nullptr;
    PowerFn power_down = nullptr;
};

// One open of a device. Its shared_ptr keeps the Driver record in memory even after g_devices has
// dropped it.
struct DeviceFile : Object {
    std::shared_ptr<Driver> drv;
    // What Open returned, never 0 in a DeviceFile made by open_device. It tells the driver which
    // open a call belongs to.
    DWORD open_context = 0;
    BOOL close() override {
        ProcessContext ctx(device_manager());
        return drv->close_fn ? drv->close_fn(open_context) : TRUE;
    }
};

std::mutex g_dev_lock;
std::map<std::u16string, std::shared_ptr<Driver>> g_devices;  // by folded name

// Joins prefix and name with an underscore, so "PKD" and "Read" look up "PKD_Read". A missing
// export gives null.
template <typename F>
F entry(const std::shared_ptr<Image>& img, const std::string& prefix, const char* name) {
    return reinterpret_cast<F>(dlsym(img->dl, (prefix + "_" + name).c_str()));
}

}  // namespace

Process* device_manager() {
    // Made on the first call and kept until the program ends, so the raw pointer stays valid for
    // callers.
    static std::shared_ptr<Process> p = make_process(u"device.exe");
    return p.get();
}

// The size test comes first, as the indexing below relies on it. "PKD1:" passes; "PKD10:" has six
// characters and does not. Digits are accepted in the prefix as well as letters.
bool is_device_name(std::u16string_view name) {
    // PREFIX + index + ':' (a three-letter prefix, one digit).
    if (name.size() != 5 || name[4] != u':' || name[3] < u'0' || name[3] > u'9') return false;
    for (int i = 0; i < 3; ++i) {
        char16_t c = peku::wfold(name[i]);
        if (!((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9'))) return false;
    }
    return true;
}

HANDLE open_device(std::u16string_view name, DWORD access, DWORD share) {
    std::shared_ptr<Driver> d;
    {
        // The lock covers the lookup alone. The copied shared_ptr keeps the Driver record while
        // Open runs unlocked.
        Guard g(g_dev_lock);
        auto it = g_devices.find(fold(name));
        if (it != g_devices.end()) d = it->second;
    }
    if (!d) {
        fail(ERROR_DEV_NOT_EXIST);
        return INVALID_HANDLE_VALUE;
    }
    DWORD oc;
    {
        ProcessContext ctx(device_manager());
        // A driver without an Open entry gives 0 here and so fails like one that refused the open.
        oc = d->open ? d->open(d->init_context, access, share) : 0;
    }
    if (!oc) {
        fail(ERROR_OPEN_FAILED);
        return INVALID_HANDLE_VALUE;
    }
    auto f = std::make_shared<DeviceFile>();
    f->drv = d;
    f->open_context = oc;
    return hmake(add_handle(f));
}

// The caller's last error across a driver call: a failing driver's own
// error stays (ERROR_GEN_FAILURE only when it set none); a call that
// succeeds leaves the caller's error as it was.
class DriverError {
  public:
    // Clearing the error first lets done() tell an error set by the driver from one left by an
    // earlier call. done() must follow the driver call, or the caller's saved error is not put
    // back.
    DriverError() : t_(self()), saved_(t_->last_error) { t_->last_error = 0; }
    void done(BOOL ok) {
        if (ok)
            t_->last_error = saved_;
        else if (t_->last_error == 0)
            t_->last_error = ERROR_GEN_FAILURE;
    }

  private:
    Thread* t_;
    DWORD saved_;
};

// The return value says whether h is a device handle at all; the outcome of the read goes to
// *result. On false nothing has been touched, so ReadFile can go on to try h as a file.
bool device_read(HANDLE h, LPVOID buf, DWORD n, LPDWORD got, BOOL* result) {
    auto f = lookup_as<DeviceFile>(h);
    if (!f) return false;
    ProcessContext ctx(device_manager());
    DriverError error;
    // 0xFFFFFFFF is the driver's failure value, and a missing Read entry counts as the same
    // failure. The count reported is then 0.
    DWORD r = f->drv->read ? f->drv->read(f->open_context, buf, n) : 0xFFFFFFFFu;
    if (got) *got = r == 0xFFFFFFFFu ? 0 : r;
    *result = r != 0xFFFFFFFFu;
    error.done(*result);
    return true;
}

bool device_write(HANDLE h, LPCVOID buf, DWORD n, LPDWORD put, BOOL* result) {
    auto f = lookup_as<DeviceFile>(h);
    if (!f) return false;
    ProcessContext ctx(device_manager());
    DriverError error;
    DWORD r = f->drv->write ? f->drv->write(f->open_context, buf, n) : 0xFFFFFFFFu;
    if (put) *put = r == 0xFFFFFFFFu ? 0 : r;
    *result = r != 0xFFFFFFFFu;
    error.done(*result);
    return true;
}

// Passes on the driver's position, or 0xFFFFFFFF if it has no Seek entry. DriverError is not used
// here, so the last error is left as the driver call leaves it.
bool device_seek(HANDLE h, LONG amount, DWORD type, DWORD* result) {
    auto f = lookup_as<DeviceFile>(h);
    if (!f) return false;
    ProcessContext ctx(device_manager());
    *result = f->drv->seek ? f->drv->seek(f->open_context, amount, type) : 0xFFFFFFFFu;
    return true;
}

}  // namespace ce

using namespace ce;

extern "C" {

HANDLE RegisterDevice(LPCWSTR prefix, DWORD index, LPCWSTR library, DWORD context) {
    // The name has room for one digit, hence the limit of 9; is_device_name expects the same form.
    if (!prefix || peku::wlen(prefix) != 3 || index > 9 || !library || !*library) {
        fail(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string name = std::u16string(prefix) + char16_t(u'0' + index) + u':';
    {
        Guard g(g_dev_lock);
        // An early test that spares loading the library for a name already taken. It settles
        // nothing, since the lock is dropped before Init, so the test is made again below.
        if (g_devices.count(fold(name))) {
            self()->last_error = ERROR_DEVICE_IN_USE;
            return nullptr;
        }
    }
    DWORD err = 0;
    Process* dm = device_manager();
    auto img = load_user_image(dm, library, &err);
    if (!img) {
        fail(err);
        return nullptr;
    }
    auto d = std::make_shared<Driver>();
    d->name = name;
    d->img = img;
    std::string pre = peku::to_utf8(prefix);
    d->init = entry<InitFn>(img, pre, "Init");
    d->deinit = entry<DeinitFn>(img, pre, "Deinit");
    d->open = entry<OpenFn>(img, pre, "Open");
    d->close_fn = entry<CloseFn>(img, pre, "Close");
    d->read = entry<ReadFn>(img, pre, "Read");
    d->write = entry<WriteFn>(img, pre, "Write");
    d->seek = entry<SeekFn>(img, pre, "Seek");
    d->ioctl = entry<IoctlFn>(img, pre, "IOControl");
    d->power_up = entry<PowerFn>(img, pre, "PowerUp");
    d->power_down = entry<PowerFn>(img, pre, "PowerDown");
    if (!d->init || !d->deinit) {
        release_user_image(dm, img);
        fail(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    {
        ProcessContext ctx(dm);
        // Init runs without g_dev_lock, so a driver that opens another device from its Init can
        // take the lock.
        d->init_context = d->init(context);
    }
    if (!d->init_context) {
        release_user_image(dm, img);
        fail(ERROR_DLL_INIT_FAILED);
        return nullptr;
    }
    {
        Guard g(g_dev_lock);
        if (g_devices.count(fold(name))) {
            // Registered by another thread meanwhile.
            ProcessContext ctx(dm);
            // This Init succeeded but lost the race for the name, so it is undone before its image
            // is released.
            d->deinit(d->init_context);
            release_user_image(dm, img);
            self()->last_error = ERROR_DEVICE_IN_USE;
            return nullptr;
        }
        g_devices[fold(name)] = d;
    }
    return hmake(add_handle(d));
}

BOOL DeregisterDevice(HANDLE device) {
    auto d = lookup_as<Driver>(device);
    if (!d) return fail(ERROR_INVALID_HANDLE);
    {
        Guard g(g_dev_lock);
        // Taken out of the table first, so that no new open finds a driver about to be shut down.
        g_devices.erase(fold(d->name));
    }
    // The local d keeps the Driver record alive past this, as Deinit and the image are still
    // needed. The image goes last because Deinit's code is in it.
    close_handle(device);
    {
        ProcessContext ctx(device_manager());
        d->deinit(d->init_context);
    }
    release_user_image(device_manager(), d->img);
    return TRUE;
}

BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                     LPDWORD returned, LPOVERLAPPED) {
    auto f = lookup_as<DeviceFile>(h);
    if (!f) return fail(ERROR_INVALID_HANDLE);
    if (!f->drv->ioctl) return fail(ERROR_INVALID_FUNCTION);
    ProcessContext ctx(device_manager());
    DriverError error;
    // Stands in when the caller passes no pointer for the count, so the driver can write through
    // it without a test.
    DWORD dummy = 0;
    const BOOL ok = f->drv->ioctl(f->open_context, code, static_cast<PBYTE>(in), in_size,
                                  static_cast<PBYTE>(out), out_size, returned ? returned : &dummy);
    error.done(ok);
    return ok;
}

}  // extern "C"

namespace ce {
// Power notifications to every registered driver (board power events).
void devices_power(bool up) {
    // The drivers are copied out so that their power entries run without g_dev_lock; the shared
    // pointers keep the records alive meanwhile.
    std::vector<std::shared_ptr<Driver>> ds;
    {
        Guard g(g_dev_lock);
        for (auto& [k, d] : g_devices) ds.push_back(d);
    }
    ProcessContext ctx(device_manager());
    for (auto& d : ds) {
        PowerFn f = up ? d->power_up : d->power_down;
        if (f) f(d->init_context);
    }
}
}  // namespace ce
