// The flash primitives on the 16-bit NOR flash (CFI primary command set
// 0x0001), the mappings they work through, and the maintenance options.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "board/access.h"
#include "board/flash.h"
#include "imgprog.h"
#include "peku/version.h"

namespace {

using namespace board::flash;
// The chip is driven in 16-bit words, so the buffer loop and the count sent to the chip use this
// figure, not BUFFER_BYTES.
constexpr u16 BUFFER_WORDS = BUFFER_BYTES / 2;

constexpr u32 ERASE_POLL_MS = 25;
// Bounds both kinds of waiting. The erase loop sleeps 25 ms before each read, so it gives up after
// about 1000 * 25 ms = 25 s; poll_ready reads back to back, so the same count passes far sooner
// there.
constexpr u32 MAX_POLLS = 1000;

constexpr u32 REGISTRY_BLOCKS = FLASH_REGISTRY_SIZE / FLASH_BLOCK_SIZE;
constexpr u32 FS_BLOCKS = FLASH_FS_SIZE / FLASH_BLOCK_SIZE;

// A null base means that nothing is mapped, and release puts a view back into that state.
struct view {
    void* base = nullptr;
    u32 size = 0;
    u32 physical = 0;
};
// map_flash releases the old view before it makes a new one, so an address taken from
// imgprog_flash_view() is dead after the next map or release call.
view g_flash;  // the one flash view
view g_regs;   // the board register window

void put16(u32 a, u16 v) { board::reg_write16(a, v); }
u16 get16(u32 a) { return board::reg_read16(a); }

// Reads the status at a until the ready bit is set, at most MAX_POLLS
// reads; the last status read, or 0 after a time-out.
u16 poll_ready(u32 a) {
    // Any status returned from here has the ready bit set and so is not 0, which leaves 0 free to
    // mean a time-out.
    for (u32 i = 0; i < MAX_POLLS; ++i) {
        const u16 s = get16(a);
        if (s & FSR_READY) return s;
    }
    return 0;
}

u32 map_flash(u32 physical, u32 size) {
    imgprog_release_flash();
    void* v = imgprog_map_physical(physical, size);
    if (!v) {
        std::printf("Mapping Flash failed! (%lu)\n", static_cast<unsigned long>(GetLastError()));
        return IMGPROG_MAP_FAILED;
    }
    g_flash = {v, size, physical};
    return 0;
}

void release(view* v) {
    // MEM_RELEASE needs size 0 and gives back the whole reservation. Clearing the view afterwards
    // makes a second release do nothing.
    if (v->base) VirtualFree(v->base, 0, MEM_RELEASE);
    *v = view{};
}

// Yields the path that imgprog_release_registry deletes. The default name stays when the key
// cannot be opened, or when SYSTEMHIVE is absent, is not a string or is too long for the buffer.
std::u16string hive_file() {
    std::u16string name = u"system.hv";
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"init\\BootVars", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        WCHAR value[260] = {};  // 520 bytes
        DWORD type = 0, bytes = sizeof value;
        if (RegQueryValueExW(key, u"SYSTEMHIVE", nullptr, &type, reinterpret_cast<BYTE*>(value),
                             &bytes) == ERROR_SUCCESS &&
            type == REG_SZ && bytes >= 2) {
            // Registry string data may be stored without its terminator. Shorter values end in the
            // zero fill; one that fills all 260 characters ends here.
            value[259] = 0;
            name = value;
        }
        RegCloseKey(key);
    }
    return u"\\onboardflash\\" + name;
}

// Prints the scale and opens the line below it, so that each later cell lands under its own dash:
// 4 cells give "|----|" and then "|". The caller prints the closing bar.
void ruler(u32 cells) {
    std::string r = "|" + std::string(cells, '-') + "|\n|";
    std::fputs(r.c_str(), stdout);
    std::fflush(stdout);
}

void cell(char c) {
    std::putchar(c);
    // A block can take seconds, so each mark is pushed out at once to show progress.
    std::fflush(stdout);
}

}  // namespace

void* imgprog_map_physical(u32 physical, u32 size) {
    void* v = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
    if (!v) return nullptr;
    // With PAGE_PHYSICAL the source is passed as the physical address divided by 256, so 0x40000
    // goes in as 0x400 and the low 8 bits are lost. Caching must be off, or commands and status
    // reads might not reach the chip.
    if (!VirtualCopy(v, reinterpret_cast<void*>(static_cast<uintptr_t>(physical >> 8)), size,
                     PAGE_READWRITE | PAGE_NOCACHE | PAGE_PHYSICAL)) {
        // VirtualFree may change the last error, and map_flash prints it, so the cause of the
        // failed copy is kept across the clean-up.
        const DWORD error = GetLastError();
        VirtualFree(v, 0, MEM_RELEASE);
        SetLastError(error);
        return nullptr;
    }
    return v;
}

// This view starts at physical 0, so base plus flash offset is a valid address in it; the header
// and slot code rely on that. In the other two views offset 0 is the start of their own area.
u32 imgprog_map_boot_flash() { return map_flash(0, IMGPROG_BOOT_FLASH_SIZE); }
u32 imgprog_map_registry_flash() { return map_flash(FLASH_REGISTRY_AREA, FLASH_REGISTRY_SIZE); }
u32 imgprog_map_fs_flash() { return map_flash(FLASH_FS_AREA, FLASH_FS_SIZE); }

u32 imgprog_map_board_regs() {
    // Repeated calls keep the existing window, which stays mapped until imgprog_reboot releases
    // it.
    if (g_regs.base) return 0;
    void* v = imgprog_map_physical(IMGPROG_BOARD_REGS_PHYSICAL, IMGPROG_BOARD_REGS_SIZE);
    if (!v) return IMGPROG_NO_REGISTERS;
    g_regs = {v, IMGPROG_BOARD_REGS_SIZE, IMGPROG_BOARD_REGS_PHYSICAL};
    return 0;
}

void imgprog_release_flash() { release(&g_flash); }
u32 imgprog_flash_view() { return addr_of(g_flash.base); }

// Erases every block the range touches, whole: a range one block long that starts 2 bytes into a
// block clears two blocks. It stops at the first block that fails. The length must be at least 1,
// because the last block is found from length - 1.
u32 imgprog_erase_blocks(u32 address, u32 length) {
    const u32 first = address & ~(FLASH_BLOCK_SIZE - 1);
    const u32 last = (address + length - 1) & ~(FLASH_BLOCK_SIZE - 1);
    // Error bits stay set in the status register until cleared, so old ones would be taken for a
    // failure of this erase.
    put16(imgprog_flash_view(), CMD_CLEAR_STATUS);
    u32 result = 0;
    for (u32 block = first; block <= last && !result; block += FLASH_BLOCK_SIZE) {
        // Setup followed by confirm removes the block's lock; a block still locked would refuse
        // the erase and report FSR_LOCKED.
        put16(block, CMD_LOCK_SETUP);
        put16(block, CMD_CONFIRM);
        put16(block, CMD_READ_ARRAY);
        put16(block, CMD_ERASE);
        put16(block, CMD_CONFIRM);
        Sleep(ERASE_POLL_MS);
        // Makes the next read return the status register instead of array data.
        put16(block, CMD_READ_STATUS);
        u16 status = get16(block);
        for (u32 i = 0; !(status & FSR_READY) && i < MAX_POLLS; ++i) {
            Sleep(ERASE_POLL_MS);
            put16(block, CMD_READ_STATUS);
            status = get16(block);
        }
        // A block that never got ready, or whose status reports an erase
        // error, low programming voltage or a lock, is not erased.
        if (!(status & FSR_READY) || (status & (FSR_ERASE_ERROR | FSR_VPP_LOW | FSR_LOCKED))) {
            // Clears the error bits so that a later attempt starts with a clean status.
            put16(block, CMD_CLEAR_STATUS);
            result = IMGPROG_ERASE_FAILED;
        }
        // Both values are block starts, so this holds only when block equals last. Leaving here
        // keeps the step from wrapping to 0 at the top of the address space, where the loop would
        // never end.
        if (last - block < FLASH_BLOCK_SIZE) break;  // the flash's last block
    }
    // Also runs after a failure. Outside array mode, a later compare or read would get status
    // words instead of data.
    put16(last, CMD_READ_ARRAY);
    return result;
}

// Programming only turns 1 bits into 0, so the range must be erased first. The address must be
// even, and the range should stay in one block, since only the block at address is unlocked;
// write_slot passes at most one block per call.
u32 imgprog_program_flash(u32 address, u32 length, const u8* data) {
    put16(address, CMD_CLEAR_STATUS);
    put16(address, CMD_LOCK_SETUP);
    put16(address, CMD_CONFIRM);
    u32 done = 0, result = 0;
    auto word_at = [&](u32 i) -> u16 {
        // An odd last byte is programmed with 0xFF above it.
        return static_cast<u16>(data[i] | ((i + 1 < length ? data[i + 1] : 0xFF) << 8));
    };
    while (done < length) {
        const u32 a = address + done;
        put16(a, CMD_CLEAR_STATUS);
        // The buffer is used only at an aligned address with more than one buffer still to go; the
        // first length test keeps the subtraction from wrapping. For an aligned range of 2 *
        // BUFFER_BYTES the first half is buffered and the second goes word by word.
        if ((a % BUFFER_BYTES) == 0 && length > BUFFER_BYTES && done < length - BUFFER_BYTES) {
            put16(a, CMD_BUFFER);
            if (!poll_ready(a)) {
                result = IMGPROG_PROGRAM_FAILED;
                break;
            }
            // The chip expects the word count less one.
            put16(a, BUFFER_WORDS - 1);
            for (u32 w = 0; w < BUFFER_WORDS; ++w) put16(a + 2 * w, word_at(done + 2 * w));
            put16(a, CMD_CONFIRM);
            if (!poll_ready(a)) {
                result = IMGPROG_PROGRAM_FAILED;
                break;
            }
            done += BUFFER_BYTES;
        } else {
            put16(a, CMD_PROGRAM);
            put16(a, word_at(done));
            put16(a, CMD_READ_STATUS);
            if (!poll_ready(a)) {
                result = IMGPROG_PROGRAM_FAILED;
                break;
            }
            // For length 3 done runs 0, 2, 4, so the loop ends one past the length after the
            // padded word.
            done += 2;
        }
    }
    put16(address, CMD_READ_ARRAY);
    return result;
}

// Takes words low byte first: 0x1234 gives 0x34, then 0x12. The address must be even and the chip
// in array mode, as the erase and program functions leave it. Length 5 reads two whole words and
// the low byte of a third.
void imgprog_read_flash(u32 address, u32 length, u8* out) {
    u32 i = 0;
    for (; i + 1 < length; i += 2) {
        const u16 w = get16(address + i);
        out[i] = static_cast<u8>(w);
        out[i + 1] = static_cast<u8>(w >> 8);
    }
    if (i < length) out[i] = static_cast<u8>(get16(address + i));
}

bool imgprog_compare_flash(u32 address, u32 length, const u8* data) {
    u32 i = 0;
    for (; i + 1 < length; i += 2)
        if (get16(address + i) != static_cast<u16>(data[i] | (data[i + 1] << 8))) return false;
    // For an odd length only the low byte of the last word counts; its high byte may hold
    // anything.
    return i >= length || static_cast<u8>(get16(address + i)) == data[i];
}

// Erased NOR flash reads as all ones. The erase options use this to pass over blocks that need no
// erase; block_address must be the start of a block.
bool imgprog_is_block_blank(u32 block_address) {
    for (u32 i = 0; i < FLASH_BLOCK_SIZE; i += 2)
        if (get16(block_address + i) != 0xFFFF) return false;
    return true;
}

// Needs a successful imgprog_map_board_regs first, because the offset is added to that window's
// base.
void imgprog_write_board_reg(u32 offset, u32 value) {
    board::reg_write32(addr_of(g_regs.base) + offset, value);
}

void imgprog_release_registry(bool keep_change_file) {
    // The name is itself read from the registry, so it is fetched before the hive is released.
    const std::u16string hive = hive_file();
    const LONG r = CeRegReleaseHive(HKEY_LOCAL_MACHINE, 0, 0, 0);
    if (r == ERROR_SUCCESS || r == ERROR_NOT_SUPPORTED)
        std::printf("Releasing Registry\n");
    else if (r >= 0)
        std::printf("Error %u Releasing Registry\n", unsigned(r));
    else
        std::printf("Error 0x%X Releasing Registry\n", unsigned(r));
    // The deletions need a working file system, so callers run this while it is powered on.
    DeleteFileW(hive.c_str());
    DeleteFileW(u"\\onboardflash\\system.sav");
    if (!keep_change_file && !DeleteFileW(u"\\OnboardFlash\\Regchanges.dat")) {
        const DWORD error = GetLastError();
        // A change file that does not exist is the wanted result already, so it is not reported.
        if (error != ERROR_FILE_NOT_FOUND)
            std::printf("Error %u deleting \\onboardflash\\Regchanges.dat\n", unsigned(error));
    }
}

int imgprog_reboot() {
    if (imgprog_map_board_regs()) {
        std::printf("Unable to access internal registers\nReset failed\n");
        return 1;
    }
    std::printf("\n***Resetting now! Connection will get lost!***\n");
    // The flush and the pause give the message time to get out before the reset cuts the
    // connection.
    std::fflush(stdout);
    Sleep(1000);
    FileSystemPowerFunction(FSNOTIFY_POWER_OFF);
    Sleep(1000);
    imgprog_write_board_reg(CARRIER_ID, IMGPROG_RESET_VALUE);
    release(&g_regs);
    return 0;
}

namespace {

// After an erase that left blocks unerased: one line per block, the file
// system on again and no restart.
int erase_failed(const std::vector<u32>& failed) {
    for (u32 block : failed)
        std::printf("Error 0x%X erasing sector %u\n", IMGPROG_ERASE_FAILED, block);
    imgprog_release_flash();
    FileSystemPowerFunction(FSNOTIFY_POWER_ON);
    return IMGPROG_EXIT_ERASE_FAILED;
}

}  // namespace

int imgprog_erase_registry() {
    if (imgprog_map_registry_flash()) return 1;
    const u32 area = imgprog_flash_view();
    std::printf("Erasing Registry settings\n");
    imgprog_release_registry(false);
    // Off only after the files are deleted, and before the first erase: while the chip is
    // executing commands, the file system must not read or write it.
    FileSystemPowerFunction(FSNOTIFY_POWER_OFF);
    Sleep(1000);
    std::printf("#: sector rewritten\n*: sector unchanged\n");
    ruler(REGISTRY_BLOCKS);
    std::vector<u32> failed;
    for (u32 n = 0; n < REGISTRY_BLOCKS; ++n) {
        const u32 block = area + n * FLASH_BLOCK_SIZE;
        if (imgprog_is_block_blank(block)) {
            cell('*');
        } else if (imgprog_erase_blocks(block, FLASH_BLOCK_SIZE)) {
            cell('E');
            // Counts from the start of the flash, not of this view: with the area starting at
            // block 4, n = 2 would be reported as sector 6. The loop goes on, so one bad block
            // does not keep the rest from being erased.
            failed.push_back((FLASH_REGISTRY_AREA + n * FLASH_BLOCK_SIZE) / FLASH_BLOCK_SIZE);
        } else {
            cell('#');
        }
    }
    std::printf("|\n");
    if (!failed.empty()) return erase_failed(failed);
    imgprog_release_flash();
    imgprog_reboot();
    return 1;
}

int imgprog_erase_flash_fs() {
    if (imgprog_map_fs_flash()) return 1;
    const u32 area = imgprog_flash_view();
    imgprog_release_registry(false);
    FileSystemPowerFunction(FSNOTIFY_POWER_OFF);
    Sleep(1000);
    std::printf("Erasing flash FS\n");
    std::printf("#: all sectors erased\nX: some sectors erased\n*: sectors unchanged\n");
    ruler(FS_BLOCKS / 2);
    std::vector<u32> failed;
    // One mark stands for two blocks, which is why the ruler has half as many cells. FS_BLOCKS
    // must be even, since the inner loop also touches block n + 1.
    for (u32 n = 0; n < FS_BLOCKS; n += 2) {
        int erased = 0;
        bool error = false;
        for (u32 k = n; k < n + 2; ++k) {
            const u32 block = area + k * FLASH_BLOCK_SIZE;
            if (imgprog_is_block_blank(block)) continue;
            if (imgprog_erase_blocks(block, FLASH_BLOCK_SIZE)) {
                error = true;
                failed.push_back((FLASH_FS_AREA + k * FLASH_BLOCK_SIZE) / FLASH_BLOCK_SIZE);
            } else {
                ++erased;
            }
        }
        // An error outranks the counts: one block erased and one failed shows E, one erased and
        // one already blank shows X.
        cell(error ? 'E' : erased == 2 ? '#' : erased == 1 ? 'X' : '*');
    }
    std::printf("|\n");
    if (!failed.empty()) return erase_failed(failed);
    imgprog_release_flash();
    imgprog_reboot();
    return 1;
}

int imgprog_toggle_autoboot() {
    if (const u32 e = imgprog_map_boot_flash()) return int(e);
    flash_header header;
    imgprog_read_flash(imgprog_flash_view() + FLASH_HEADER_OFFSET, sizeof header,
                       reinterpret_cast<u8*>(&header));
    // Tested before anything is changed or the file system is stopped, so refusing only has to
    // release the view.
    if (header.mini_os_version < IMGPROG_MIN_AUTOBOOT_MINIOS) {
        const version_triple v = split_image_version(header.mini_os_version);
        std::printf("You need MiniVyk Version 1.B.001 or later to enable autoboot on kobbrd!\n");
        std::printf("Your MiniVyk Version is %u.%c.%03u\n", v.major, v.letter, v.build);
        imgprog_release_flash();
        std::printf("... exiting\n");
        return IMGPROG_EXIT_REFUSED;
    }
    // The flag is read from the upgraded copy, and that same copy is later written back whole.
    imgprog_upgrade_flash_header(&header);
    const bool off = (header.flags & FLASH_FLAG_AUTOBOOT_OFF) != 0;
    if (off) {
        std::printf("Autoboot is currently disabled.\n");
        std::printf("Do you want to enable autoboot on kobbrd? (y/n)");
    } else {
        std::printf("Autoboot is currently enabled.\n");
        std::printf("Do you want to disable autoboot on kobbrd? (y/n)");
    }
    std::fflush(stdout);
    // Anything but y or Y, end of input included, leaves the flash untouched.
    const int answer = std::getchar();
    if (answer != 'y' && answer != 'Y') {
        std::printf("Nothing to do ... exiting\n");
        imgprog_release_flash();
        return IMGPROG_EXIT_DONE;
    }
    header.flags =
        off ? header.flags & ~FLASH_FLAG_AUTOBOOT_OFF : header.flags | FLASH_FLAG_AUTOBOOT_OFF;
    // The header rewrite erases and programs the chip, so the file system is kept off it until
    // that is over.
    FileSystemPowerFunction(FSNOTIFY_POWER_OFF);
    Sleep(1000);
    const bool ok = imgprog_rewrite_header(header);
    FileSystemPowerFunction(FSNOTIFY_POWER_ON);
    Sleep(1000);
    if (ok)
        std::printf("Autoboot successfully updated\n");
    else
        std::printf("\nError writing flash header. Device may not boot again.\n");
    imgprog_release_flash();
    std::printf("... exiting\n");
    return ok ? IMGPROG_EXIT_DONE : IMGPROG_EXIT_RECORD_FAILED;
}
