// peku_taskinst: installs the example task library pekuTask1.dll as task
// 18 (program 101, an NI task initialised and started at install) through
// the library. A library found only on the onboard flash is copied to
// \Windows first.
#include <windows.h>

#include <cstdio>

#include "kobwce.h"
#include "peku/kernel.h"

namespace {

constexpr u16 TASKINST_PROGRAM = 101;
constexpr u16 TASKINST_TASK = 18;
constexpr u16 TASKINST_FLAGS = 0x3808;
constexpr u16 TASKINST_CONNECTION_TYPE = 6;
constexpr u16 TASKINST_OWN_SLOT = 0xFFFF;
constexpr u32 TASKINST_INFO_BYTES = 16;

// Narrow text for the install record; the wide spelling of the same path below serves the Win32
// file calls.
constexpr char TASKINST_FILE[] = "\\Windows\\pekuTask1.dll";
constexpr const WCHAR* TASKINST_WINDOWS = u"\\Windows\\pekuTask1.dll";
// Searched in order, and the first place that holds the file wins.
constexpr const WCHAR* TASKINST_FLASH_PLACES[] = {u"\\onboardflash\\pekuTask1.dll",
                                                  u"\\onboardflash\\TARNEK\\pekuTask1.dll"};
// Differs from TASKINST_WINDOWS only in case, which Windows CE file names ignore, so the copy
// lands where the install looks.
constexpr const WCHAR* TASKINST_COPY_TARGET = u"\\windows\\pekuTask1.dll";

bool exists(const WCHAR* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

// Each return after a successful connect passes through here, so no path leaves the connection
// open.
void end_connection(connection_record** connection) {
    kob_clear_error();
    kob_exit_cpu(connection);
}

int taskinst_main() {
    kob_init_lib();
    connection_record* connection = nullptr;
    u8 info[TASKINST_INFO_BYTES] = {};
    u32 r = kob_connect_cpu(TASKINST_CONNECTION_TYPE, TASKINST_OWN_SLOT, 0, info, &connection);
    if (r) {
        std::printf("Error kob_connect_cpu: 0x%04X\n", unsigned(r));
        return static_cast<int>(r);
    }
    // The first two info bytes hold the connection type, low byte first: 6 and 0 give 6. The
    // buffer starts zeroed, so one left unfilled gives 0 and fails the check.
    if ((info[0] | info[1] << 8) != TASKINST_CONNECTION_TYPE) {
        std::printf("Error PekU not loaded\n");
        end_connection(&connection);
        return 0;
    }
    std::printf("kob_connect_cpu: OK\n");

    // A library already in \Windows is used as it is, without comparing it with the flash. If no
    // place holds one, the loop ends silently and the install call reports the result.
    if (!exists(TASKINST_WINDOWS)) {
        for (const WCHAR* place : TASKINST_FLASH_PLACES) {
            if (!exists(place)) continue;
            if (!CopyFileW(place, TASKINST_COPY_TARGET, FALSE)) {
                std::printf("Error Copy pekuTask1.dll to windows folder (%u)\n",
                            unsigned(GetLastError()));
                end_connection(&connection);
                return 0;
            }
            break;
        }
    }

    // Zeroed so that fields not set below go to the library as 0.
    task_install_record record{};
    record.file_name = addr_of(TASKINST_FILE);
    record.program = TASKINST_PROGRAM;
    record.task_number = TASKINST_TASK;
    record.task_kind = KOB_NI_TASK;
    record.flags = TASKINST_FLAGS;
    u16 task = 0;
    r = kob_install_task(connection, &record, 0, &task);
    if (r)
        std::printf("Error kob_install_task: 0x%04X\n", unsigned(r));
    else
        std::printf("kob_install_task: OK\n");
    end_connection(&connection);
    // The install result becomes the exit code: when task 18 is already taken, r is 0x1607 and the
    // program returns 5639.
    return static_cast<int>(r);
}

}  // namespace

CE_EXPORT int WinMain(HINSTANCE, HINSTANCE, LPWSTR, int) { return taskinst_main(); }
