// The flash option: the automatic-start flag of the boot record at flash
// offset 0x20000, read and changed through the kernel's flash macros only
// (IOCTL_PKD_FLASH_OPTION and the host service's settings sub-code 8).
#include <cstring>

#include "peku/flash_header.h"
#include "peku/macro_server.h"
#include "pkd.h"

namespace {

constexpr u8 FLASH_HEADER_BLOCK = FLASH_HEADER_OFFSET / FLASH_BLOCK_SIZE;
constexpr u32 FLASH_WRITE_TRIES = 10;
// Progress of a set: the step under way, 0 when done.
constexpr u16 PROGRESS_READ = 0, PROGRESS_UNLOCK = 1, PROGRESS_ERASE = 2, PROGRESS_WRITE = 3;

error_code read_header(flash_header* h) {
    return pkd_read_flash(FLASH_HEADER_OFFSET, sizeof *h, h);
}

}  // namespace

// The option reads 1 when automatic start is on: a mini OS that has the
// flag, a current record, the flag clear.
error_code pkd_get_flash_option(u32* version, u16* option) {
    *version = 0;
    *option = 0;
    flash_header h;
    if (error_code e = read_header(&h)) return e;
    *version = h.mini_os_version;
    *option = (h.mini_os_version >= FLASH_AUTOSTART_MIN_VERSION &&
               h.format >= FLASH_HEADER_FORMAT && !(h.flags & FLASH_FLAG_AUTOBOOT_OFF))
                  ? 1
                  : 0;
    return ERR_OK;
}

void pkd_prepare_param_record(flash_header* record) { upgrade_flash_header(*record); }

error_code pkd_set_flash_option(u16 option, u16* progress) {
    *progress = PROGRESS_READ;
    flash_header h;
    if (error_code e = read_header(&h)) return e;
    pkd_prepare_param_record(&h);
    if (h.mini_os_version < FLASH_AUTOSTART_MIN_VERSION) return ERR_NOT_IMPLEMENTED;
    const bool off = (h.flags & FLASH_FLAG_AUTOBOOT_OFF) != 0;
    if ((option == 0) == off) return ERR_OK;  // already as asked: nothing is written
    h.flags ^= FLASH_FLAG_AUTOBOOT_OFF;

    *progress = PROGRESS_UNLOCK;
    if (error_code e = pkd_flash_lock(FLASH_HEADER_BLOCK, false)) return e;
    error_code result = ERR_OK;
    for (u32 attempt = 0; attempt < FLASH_WRITE_TRIES; ++attempt) {
        *progress = PROGRESS_ERASE;
        if ((result = pkd_erase_flash(FLASH_HEADER_OFFSET, FLASH_HEADER_OFFSET))) continue;
        *progress = PROGRESS_WRITE;
        if ((result = pkd_write_flash(FLASH_HEADER_OFFSET, sizeof h, &h))) continue;
        pkd_flash_lock(FLASH_HEADER_BLOCK, true);
        *progress = PROGRESS_READ;
        return ERR_OK;
    }
    // Ten failed tries leave the block unlocked and the progress at the step
    // that failed.
    return result;
}

BOOL pkd_flash_option_ioctl(const u8* in, u32 in_size, u8* out, u32 out_size, DWORD* returned) {
    *returned = 0;
    if (!out || out_size < 4) return TRUE;
    error_code status = ERR_OK;
    u32 length = 4;
    std::memset(out, 0, 4);
    if (!in || in_size < 4) {
        status = ERR_OUT_PARAM_COUNT;
    } else {
        switch (pkd_get32(in)) {
            case PKD_FLASH_OPTION_READ: {
                if (out_size < 10) {
                    status = ERR_OUT_PARAM_COUNT;
                    break;
                }
                u32 version = 0;
                u16 option = 0;
                status = pkd_get_flash_option(&version, &option);
                if (status == ERR_OK) {
                    pkd_put32(out + 4, version);
                    pkd_put16(out + 8, option);
                    length = 10;
                }
                break;
            }
            case PKD_FLASH_OPTION_WRITE: {
                if (in_size < 6) {
                    status = ERR_IN_PARAM_COUNT;
                    break;
                }
                if (out_size < 6) {
                    status = ERR_OUT_PARAM_COUNT;
                    break;
                }
                u16 progress = 0;
                status = pkd_set_flash_option(pkd_get16(in + 4), &progress);
                pkd_put16(out + 4, progress);
                if (status == ERR_OK) length = 6;
                break;
            }
            default: status = ERR_OUT_PARAM_COUNT; break;
        }
    }
    pkd_put16(out, status);
    *returned = length;
    return TRUE;
}
