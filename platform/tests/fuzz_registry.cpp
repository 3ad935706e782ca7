// A fuzz target of the registry file: the input is the live registry's hive
// file (the export text, as the default registry.reg, which is left out
// here, framed by the header and the end mark). A file that loads is saved and loaded again, and the second save is the first
// one unchanged (the whole tree survives the round trip); a file that does
// not load is refused with "file:line: what" and left as it was.
#include <fcntl.h>
#include <unistd.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "sim/device_folder.h"
#include "sim/wince.h"
#include "testsupport/folders.h"
#include "testsupport/fuzz.h"

namespace {

std::string g_file;

void put(const std::string& text) {
    const int fd = ::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    if (!text.empty() && ::write(fd, text.data(), text.size()) != ssize_t(text.size()))
        std::abort();
    ::close(fd);
}

std::string get() {
    std::string out;
    const int fd = ::open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char b[4096];
    for (ssize_t n; (n = ::read(fd, b, sizeof b)) > 0;) out.append(b, size_t(n));
    ::close(fd);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    static testsupport::DeviceFolder folder("peku-registry-fuzz");
    if (g_file.empty()) {
        sim::set_device_folder(folder.path());
        std::filesystem::create_directories(folder.path() + "/fs/OnboardFlash");
        g_file = folder.path() + "/fs/OnboardFlash/system.hv";
    }
    if (size > 20000) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    put(text);
    std::string err;
    if (!sim::wince::reload_registry(&err)) {
        FUZZ_CHECK(err.rfind(g_file + ":", 0) == 0);
        FUZZ_CHECK(get() == text);
        return 0;
    }
    FUZZ_CHECK(RegFlushKey(HKEY_LOCAL_MACHINE) == ERROR_SUCCESS);
    const std::string first = get();
    err.clear();
    FUZZ_CHECK(sim::wince::reload_registry(&err));
    FUZZ_CHECK(RegFlushKey(HKEY_LOCAL_MACHINE) == ERROR_SUCCESS);
    FUZZ_CHECK(get() == first);
    return 0;
}

std::vector<fuzz_input> fuzz_seeds() {
    const std::string head = "Windows Registry Editor Version 5.00\n\n";
    const std::string texts[] = {
        head + "[HKEY_LOCAL_MACHINE\\Platform]\n\"Count\"=dword:00000007\n",
        head +
            "[HKEY_LOCAL_MACHINE]\n\"Root\"=dword:00000001\n@=\"default\"\n"
            "[HKEY_CURRENT_USER]\n\"Mine\"=hex:\n[HKEY_LOCAL_MACHINE\\Empty]\n"
            "[HKEY_LOCAL_MACHINE\\A\\B]\n\"Kind\"=hex(7):61,00,00,00\n\"None\"=hex(0):\n"
            "\"Q\"=\"say \\\"hi\\\" \\\\ there\"\n",
        head +
            "[HKEY_LOCAL_MACHINE\\init]\n\"Launch50\"=\"peku_start.exe\"\n"
            "\"Depend60\"=hex:32,00\n\"Bytes\"=hex:01,02,\\\n  03\n",
        head +
            "[HKEY_LOCAL_MACHINE\\X]\n\"Gone\"=dword:1\n\"Gone\"=-\n[-HKEY_LOCAL_MACHINE\\X]\n"
            "; a comment\n",
    };
    // Each whole (with the end mark of a saved hive) and cut short.
    std::vector<fuzz_input> s;
    for (const std::string& t : texts) {
        const std::string whole = t + "\n" + sim::wince::HIVE_END_MARK + "\n";
        s.emplace_back(whole.begin(), whole.end());
        s.emplace_back(t.begin(), t.end());
    }
    return s;
}
