// Onboard flash: detection, reading, programming (through the write buffer
// when the device has one), block erase, block locks and the status.
#include "flash.h"

#include <pkfuncs.h>

#include <algorithm>

#include "board/access.h"
#include "board/addrmap.h"
#include "board/flash.h"
#include "board/ost.h"
#include "console.h"
#include "peku/flash_header.h"

// Drives the flash chip by writing commands to its own addresses and polling its status.
// k_flash_query reads the chip's description into g_flash, and the OS calls refuse work until that
// has succeeded. Programming, erasing and locking follow one path: clear old errors, send the
// command, wait for ready, return to array mode. Until that last step, reads yield status or query
// words instead of stored data. The k_flash functions do not check ranges; the OS calls do so
// before using them.
k_flash_info g_flash;

namespace {

using board::reg_read16;
using board::reg_write16;

// Commands and status bits.
using namespace board::flash;
constexpr u16 FSR_CLEARED = 0x3A;       // the error bits clearing must remove
constexpr u16 FSR_QUERY_ERRORS = 0x32;  // the error bits the status query reports
constexpr u16 FSR_ECHO = 0x7070;        // a read that still returns the command

constexpr u32 COMMAND_DELAY = 10;
constexpr u32 LOCK_CONFIG_OFFSET = 4;  // identifier word 2 of a block
constexpr u32 BLOCK_SHIFT = 17;
static_assert(FLASH_BLOCK_SIZE == 1u << BLOCK_SHIFT);
constexpr u32 FLASH_BLOCKS = board::FLASH_SIZE >> BLOCK_SHIFT;

// CFI query addresses (in words).
constexpr u32 CFI_QRY = 0x10;
constexpr u32 CFI_SIZE = 0x27;
constexpr u32 CFI_BUFFER = 0x2A;
constexpr u32 CFI_BLOCKS = 0x2D;

// The calling thread runs in kernel mode while the object lives.
struct kernel_mode {
    // SetKMode returns the previous mode, so nested objects work: an inner one restores kernel
    // mode and only the outermost returns the thread to its own mode.
    BOOL previous = SetKMode(TRUE);
    ~kernel_mode() { SetKMode(previous); }
    kernel_mode() = default;
    kernel_mode(const kernel_mode&) = delete;
    kernel_mode& operator=(const kernel_mode&) = delete;
};

u32 at(u32 offset) { return board::FLASH_BASE + offset; }
// The mask works because the block size is a power of two: 0x25678 gives 0x20000.
u32 block_base(u32 offset) { return offset & ~(FLASH_BLOCK_SIZE - 1); }
u16 word(u32 offset) { return reg_read16(at(offset)); }
u16 data_word(const u8* p) { return k_get16(p); }

void command(u32 offset, u16 value) {
    reg_write16(at(offset), value);
    k_flash_delay(COMMAND_DELAY);
}

// CFI addresses count 16-bit words, so they are doubled to byte offsets: 0x10 is read at 0x20.
// Only the low byte carries the value.
u16 cfi_byte(u32 address) { return static_cast<u16>(word(address * 2) & 0xFF); }

// Needs the block in array mode. Erased flash reads as all ones, so the first word with a 0 bit
// ends the scan.
bool block_blank(u32 base) {
    for (u32 i = 0; i < FLASH_BLOCK_SIZE; i += 4)
        if (board::reg_read32(at(base + i)) != 0xFFFFFFFFu) return false;
    return true;
}

bool detected() { return g_flash.detected != 0; }

void put16(u8* out, u16 v) {
    out[0] = static_cast<u8>(v);
    out[1] = static_cast<u8>(v >> 8);
}

// The range and alignment checks of reads and writes.
error_code check_transfer(u32 offset, u32 length, const void* buffer) {
    // The sum is formed in 64 bits; in 32 bits, offset 0xFFFFFFFE with length 4 would wrap to 2
    // and pass.
    if (static_cast<u64>(offset) + length > board::FLASH_SIZE) return K_ERR_PARAM;
    if ((offset | addr_of(buffer)) & 1) return K_ERR_FLASH_ALIGN;
    if (length && !buffer) return K_ERR_PARAM;
    if (!detected()) return ERR_FLASH_STATUS;
    return 0;
}

}  // namespace

// Four counter ticks per unit: n = 10 waits 40 ticks, about 10.9 microseconds at 271.25 ns each.
void k_flash_delay(u32 n) {
    // Bounded in reads as well, so that a counter that does not count
    // cannot hold the caller; a read takes far longer than a tick's share.
    board::reg_wait_count32(board::OSCR, k_ost_counter(), 4 * n, K_FLASH_DELAY_READS * n);
}

u32 k_flash_query() {
    if (detected()) return 1;
    kernel_mode km;
    command(0, CMD_QUERY);
    const bool qry = (cfi_byte(CFI_QRY) & 'Q') == 'Q' && (cfi_byte(CFI_QRY + 1) & 'R') == 'R' &&
                     (cfi_byte(CFI_QRY + 2) & 'Y') == 'Y';
    if (!qry) {
        command(0, CMD_READ_ARRAY);
        return 0;
    }
    // The two identifier words are read while the chip is still in query mode; after
    // CMD_READ_ARRAY these offsets hold ordinary data.
    g_flash.manufacturer = word(0);
    g_flash.device = word(2);
    g_flash.size_exponent = cfi_byte(CFI_SIZE);
    g_flash.buffer_field = static_cast<u16>(cfi_byte(CFI_BUFFER) | (cfi_byte(CFI_BUFFER + 1) << 8));
    // The field is a power of two: 5 means a 32-byte buffer. Fields below 2, and exponents of 16
    // or more, which would not fit the 16-bit size, give 0, and writes then go word by word.
    const u16 exponent = g_flash.buffer_field & 0xFF;
    g_flash.buffer_bytes =
        (g_flash.buffer_field >= 2 && exponent < 16) ? static_cast<u16>(1u << exponent) : 0;
    g_flash.blocks = static_cast<u16>((cfi_byte(CFI_BLOCKS) | (cfi_byte(CFI_BLOCKS + 1) << 8)) + 1);
    command(0, CMD_READ_ARRAY);
    // Set last, so a failed query leaves it 0 and the next call tries again.
    g_flash.detected = 1;
    return 1;
}

void k_flash_forget() { g_flash = {}; }

// Leaves the chip in status mode; the caller must send CMD_READ_ARRAY before reading data.
u16 k_flash_read_status(u32 address) {
    kernel_mode km;
    command(address, CMD_READ_STATUS);
    return word(address);
}

u16 k_flash_lock_state(u32 block) {
    kernel_mode km;
    const u32 base = block << BLOCK_SHIFT;
    command(base, CMD_QUERY);
    const u16 v = word(base + LOCK_CONFIG_OFFSET);
    command(base, CMD_READ_ARRAY);
    return v;
}

error_code k_flash_clear_status(u32 address) {
    kernel_mode km;
    // A flash that never takes the clear would keep the caller here for
    // good; after the rounds it counts as not answering.
    for (u32 round = 0; round < K_FLASH_CLEAR_ROUNDS; ++round) {
        command(address, CMD_CLEAR_STATUS);
        k_flash_delay(5);
        command(address, CMD_READ_STATUS);
        u16 s = word(address);
        // A returned command word would look like an error, since 0x7070 & 0x3A is 0x30, so it is
        // read up to twice more before another round is spent.
        for (int again = 0; again < 2 && s == FSR_ECHO; ++again) {
            k_flash_delay(5);
            s = word(address);
        }
        if (!(s & FSR_CLEARED)) return 0;
    }
    return K_ERR_FLASH_TIMEOUT;
}

// Sends no status command itself: it expects the chip to be answering with its status already, as
// it does after a program, erase or lock command.
error_code k_flash_wait(u32 address) {
    kernel_mode km;
    u16 s = 0;
    for (u32 n = 0; n < K_FLASH_WAIT_POLLS; ++n) {
        s = word(address);
        if (s & FSR_READY) break;
        k_flash_delay(COMMAND_DELAY);
    }
    if (!(s & FSR_READY)) return K_ERR_FLASH_TIMEOUT;
    // Only the ready bit alone counts as success; a further bit set takes the error path.
    if (s == FSR_READY) return 0;
    // Clears the chip's error bits for the next operation. The error returned comes from the copy
    // in s, and a lock error takes precedence over an erase error.
    k_flash_clear_status(address);
    if (s & FSR_LOCKED) return K_ERR_FLASH_LOCKED;
    if (s & FSR_ERASE_ERROR) return K_ERR_FLASH_ERASE;
    return ERR_FLASH_STATUS;
}

error_code k_flash_set_lock(u32 block, bool lock) {
    kernel_mode km;
    // A block already in the wanted state gets no lock command. Bit 0 of the lock word means
    // locked.
    if (((k_flash_lock_state(block) & 1) != 0) == lock) return 0;
    const u32 base = block << BLOCK_SHIFT;
    if (error_code e = k_flash_clear_status(base)) return e;
    command(base, CMD_LOCK_SETUP);
    command(base, lock ? CMD_LOCK : CMD_CONFIRM);
    const error_code e = k_flash_wait(base);
    command(base, CMD_READ_ARRAY);
    return e;
}

void k_flash_read(u32 offset, u32 length, u8* out) {
    kernel_mode km;
    command(block_base(offset), CMD_READ_ARRAY);
    const u32 even = length & ~1u;
    board::reg_copy(addr_of(out), at(offset), even);
    // The last odd byte is the low byte of its word, so a whole word is read and the high byte
    // dropped.
    if (length & 1) out[even] = static_cast<u8>(word(offset + even));
}

error_code k_flash_program_word(u32 offset, u16 value) {
    kernel_mode km;
    if (error_code e = k_flash_clear_status(offset)) return e;
    command(offset, CMD_PROGRAM);
    reg_write16(at(offset), value);
    return k_flash_wait(offset);
}

// The caller must pass an even, nonzero length that stays inside one buffer-sized stretch, as
// k_flash_write's chunks do.
error_code k_flash_program_buffer(u32 offset, u32 length, const u8* data) {
    kernel_mode km;
    const u32 base = block_base(offset);
    if (error_code e = k_flash_clear_status(base)) return e;
    command(base, CMD_BUFFER);
    if (error_code e = k_flash_wait(base)) return e;
    // The chip expects the number of words less one: 32 bytes are 16 words, sent as 15.
    command(base, static_cast<u16>(length / 2 - 1));
    for (u32 i = 0; i < length; i += 2) reg_write16(at(offset + i), data_word(data + i));
    command(base, CMD_CONFIRM);
    return k_flash_wait(base);
}

error_code k_flash_write(u32 offset, u32 length, const u8* data) {
    kernel_mode km;
    const u32 even = length & ~1u;
    const bool odd = (length & 1) != 0;
    command(block_base(offset), CMD_READ_ARRAY);
    // Leading words that already hold the data are not programmed again.
    u32 pos = 0;
    while (pos < even && word(offset + pos) == data_word(data + pos)) pos += 2;
    // Data that is already there in full returns without a single program command.
    if (pos == even && (!odd || static_cast<u8>(word(offset + even)) == data[even])) return 0;

    const u32 buffer = g_flash.buffer_bytes;
    error_code e = 0;
    while (pos < even && !e) {
        const u32 where = offset + pos;
        // A chunk runs up to the next multiple of the buffer size; the
        // buffer size divides the block, so no chunk crosses a block.
        const u32 chunk = buffer ? std::min(buffer - where % buffer, even - pos) : 2;
        // With a 32-byte buffer and a start at 0x1A, the first chunk is 32 - 26 = 6 bytes and the
        // next begins on a multiple of 32. Two bytes, also the chunk size without a buffer, go as
        // a single word.
        e = chunk == 2 ? k_flash_program_word(where, data_word(data + pos))
                       : k_flash_program_buffer(where, chunk, data + pos);
        pos += chunk;
    }
    if (!e && odd) {
        // The last byte goes into the low byte of its word; the high byte
        // is programmed with what it holds.
        const u32 where = offset + even;
        // Programming leaves the chip in status mode, so without this the old word read next would
        // be status, not data.
        command(block_base(where), CMD_READ_ARRAY);
        const u16 old = word(where);
        e = k_flash_program_word(where, static_cast<u16>((old & 0xFF00) | data[even]));
    }
    // The result is ignored so that e still reports how the programming went.
    k_flash_clear_status(offset);
    command(block_base(offset), CMD_READ_ARRAY);
    return e;
}

error_code k_flash_erase_block(u32 block) {
    kernel_mode km;
    const u32 base = block << BLOCK_SHIFT;
    error_code e = 0;
    for (u32 attempt = 0; attempt < K_FLASH_ERASE_ATTEMPTS; ++attempt) {
        command(base, CMD_READ_ARRAY);
        if (block_blank(base)) return 0;  // a blank block is never erased
        // A failed clear uses up an attempt, and its error is returned if no later attempt
        // succeeds.
        if ((e = k_flash_clear_status(base))) continue;
        command(base, CMD_ERASE);
        command(base, CMD_CONFIRM);
        e = k_flash_wait(base);
        if (e) continue;
        command(base, CMD_READ_ARRAY);
        if (block_blank(base)) return 0;
        // The chip reported success but the block is not blank, which counts as an erase error and
        // is tried again.
        e = K_ERR_FLASH_ERASE;
    }
    command(base, CMD_READ_ARRAY);
    return e;
}

u32 k_flash_verify(u32 offset, u32 length, const u8* data) {
    kernel_mode km;
    command(block_base(offset), CMD_READ_ARRAY);
    alignas(4) u8 chunk[256];
    const u32 even = length & ~1u;
    for (u32 pos = 0; pos < even; pos += sizeof chunk) {
        const u32 n = std::min<u32>(sizeof chunk, even - pos);
        board::reg_copy(addr_of(chunk), at(offset + pos), n);
        if (std::memcmp(chunk, data + pos, n) != 0) return 0;
    }
    if ((length & 1) && static_cast<u8>(word(offset + even)) != data[even]) return 0;
    return 1;
}

// ---- OS calls -----------------------------------------------------------------

u32 os_flash_control(u16 sub_function, u16 block, u8* out) {
    // Unsupported and unknown numbers are sorted out before the pointer and detection tests, so 10
    // and 15 return ERR_NOT_IMPLEMENTED even with a null out.
    switch (sub_function) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 11:
        case 12:
        case 13:
        case 14: break;
        case 10:
        case 15: return ERR_NOT_IMPLEMENTED;
        default: return K_ERR_PARAM;
    }
    if (!out) return K_ERR_PARAM;
    if (!detected()) return ERR_FLASH_STATUS;
    switch (sub_function) {
        case 0: put16(out, g_flash.manufacturer); return 0;
        case 1: put16(out, g_flash.device); return 0;
        case 2:
            // Size exponent in the low byte, block count in the high byte: 24 and 128 give 0x8018.
            put16(out, static_cast<u16>((g_flash.size_exponent & 0xFF) |
                                        ((g_flash.blocks & 0xFF) << 8)));
            return 0;
        case 3: put16(out, static_cast<u16>(0x32 | ((g_flash.buffer_field & 0xFF) << 8))); return 0;
        default: break;
    }
    if (block >= FLASH_BLOCKS) return K_ERR_PARAM;
    switch (sub_function) {
        case 4: put16(out, k_flash_lock_state(block)); return 0;
        case 5: {
            const u32 base = block << BLOCK_SHIFT;
            kernel_mode km;
            const u16 s = k_flash_read_status(base);
            command(base, CMD_READ_ARRAY);
            // 1 is busy, 2 an error and 0 ready; busy is tested first and hides error bits.
            put16(out, !(s & FSR_READY) ? 1 : (s & FSR_QUERY_ERRORS) ? 2 : 0);
            return 0;
        }
        default: {
            // Sub-functions 11 to 14 arrive here: 12 and 14 lock, 11 and 13 unlock.
            const bool lock = sub_function == 12 || sub_function == 14;
            put16(out, 0);
            return k_flash_set_lock(block, lock);
        }
    }
}

u32 os_erase_flash(u32 start, u32 end) {
    if (end >= board::FLASH_SIZE) return K_ERR_PARAM;
    if (!detected()) return ERR_FLASH_STATUS;
    // The end is inclusive and both bounds widen to whole blocks: 0x1FFFE to 0x20000 erases blocks
    // 0 and 1. A failure stops the loop with the earlier blocks already erased.
    for (u32 b = start >> BLOCK_SHIFT; b <= end >> BLOCK_SHIFT; ++b)
        if (error_code e = k_flash_erase_block(b)) return e;
    return 0;
}

u32 os_write_flash(u32 offset, u32 length, const u8* data) {
    if (error_code e = check_transfer(offset, length, data)) return e;
    if (length == 0) return 0;
    if (error_code e = k_flash_write(offset, length, data)) return e;
    // Programming can only turn ones into zeros, so writing over an unerased area may leave other
    // data behind; the comparison reports that.
    return k_flash_verify(offset, length, data) ? 0 : ERR_FLASH_STATUS;
}

u32 os_read_flash(u32, u32, u32, u32 offset, u32 length, u8* out) {
    if (error_code e = check_transfer(offset, length, out)) return e;
    if (length) k_flash_read(offset, length, out);
    return 0;
}

K_OS_CALL(OS_FLASH_CONTROL, os_flash_control);
K_OS_CALL(OS_ERASE_FLASH, os_erase_flash);
K_OS_CALL(OS_WRITE_FLASH, os_write_flash);
K_OS_CALL(OS_READ_FLASH, os_read_flash);
