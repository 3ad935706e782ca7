// peku_loadmdd: loads the module driver of one slot through the library
// and reports the kernel task it runs as. Its command line holds two
// hexadecimal numbers: the driver key (ProgNo, for example 800E) and the
// module bus address (SLN), whose high nibble is the slot and whose low
// nibble is (slot + layer) mod 16.
#include <windows.h>

#include <cstdio>

#include "kobwce.h"
#include "loadmdd.h"
#include "peku/error_code.h"

namespace {

constexpr int LOADMDD_USAGE = 222;
constexpr u16 LOADMDD_CONNECTION_TYPE = 6;
constexpr u16 LOADMDD_OWN_SLOT = 0xFFFF;

// A hexadecimal number at the start of text (an optional 0x first);
// *end gets the first character after it.
u32 read_hex(const WCHAR* text, const WCHAR** end) {
    if (text[0] == u'0' && (text[1] == u'x' || text[1] == u'X')) text += 2;
    u32 v = 0;
    for (;; ++text) {
        const WCHAR c = *text;
        u32 d;
        if (c >= u'0' && c <= u'9')
            d = c - u'0';
        else if (c >= u'a' && c <= u'f')
            d = c - u'a' + 10;
        else if (c >= u'A' && c <= u'F')
            d = c - u'A' + 10;
        else
            break;
        v = v << 4 | d;
    }
    *end = text;
    return v;
}

int usage() {
    std::printf("Usage: peku_loadmdd ProgNo SLN\n");
    std::printf("ProgNo and SLN are hexadecimal numbers.\n");
    return LOADMDD_USAGE;
}

int loadmdd_main(const WCHAR* command_line) {
    const WCHAR* text = command_line ? command_line : u"";
    const WCHAR* end;
    const u32 prog = read_hex(text, &end);
    const WCHAR* blank = text;
    while (*blank && *blank != u' ') ++blank;
    if (!*blank) return usage();
    const u32 sln = read_hex(blank + 1, &end);
    if ((prog & 0xFFFF) == 0 || (sln & 0xFFFF) == 0) return usage();

    std::printf("Connect to CPU...\n");
    connection_record* connection = nullptr;
    u32 r = kob_connect_cpu(LOADMDD_CONNECTION_TYPE, LOADMDD_OWN_SLOT, 0, nullptr, &connection);
    if (r) {
        std::printf("kob_connect_cpu failed!\n");
        std::printf("Error: %X\n\t", unsigned(r));
        return static_cast<int>(r);
    }
    if (!connection) {
        std::printf("CPU module invalid!\n");
        std::printf("Make sure, PEkU is running!\n");
    }
    std::printf("Loading PEkU...\n");
    r = kob_load_vyk(connection, "ROM");
    if (r) {
        std::printf("kob_load_vyk failed!\n");
        std::printf("Error: %X\n", unsigned(r));
        return static_cast<int>(r);
    }
    std::printf("Loading MDD %X...\n", unsigned(prog));
    mdd_record* driver = nullptr;
    r = kob_load_mdd(connection, loadmdd_slot_of(sln), loadmdd_layer_of(sln), 0,
                     static_cast<u16>(prog), 0, &driver);
    if (r) {
        std::printf("kob_load_mdd failed!\n");
        std::printf("Error: %X\n", unsigned(r));
        return static_cast<int>(r);
    }
    if (!driver) {
        std::printf("kob_load_mdd returned an invalid handle!\n");
        return ERR_HANDLE_INVALID;
    }
    u16 index = 0, task = 0;
    kob_get_task_number_prog(connection, static_cast<u16>(prog), &index, &task);
    std::printf("MDD %X installed under task %X.\n", unsigned(prog), unsigned(task));
    return 0;
}

}  // namespace

CE_EXPORT int WinMain(HINSTANCE, HINSTANCE, LPWSTR command_line, int) {
    return loadmdd_main(command_line);
}
