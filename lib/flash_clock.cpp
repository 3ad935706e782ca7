// Module flash through the kernel's flash commands, the CPU module's core
// clock through its clock configuration register and the board image, and
// the start of another operating system on a module.
#include <board/access.h>
#include <pkfuncs.h>

#include "kobwce.h"
#include "library.h"
#include "macro_rows.h"
#include "peku/kernel.h"

namespace {

// Sub-functions of the flash-control command.
constexpr u8 FLASH_STATE = 10;
constexpr u8 FLASH_ERASE_UNLOCK = 11, FLASH_ERASE_LOCK = 12;
constexpr u8 FLASH_WRITE_UNLOCK = 13, FLASH_WRITE_LOCK = 14;
constexpr u8 FLASH_SECTOR = 4;
// Flash states that an erase and a write wait for.
constexpr u16 STATE_IDLE = 0, STATE_ERASE_READY = 1, STATE_ERASED = 2, STATE_WRITE_READY = 3;
// The loop counts down to 0 inclusive, so a flash that never reaches the state is asked 801 times.
// With FLASH_POLL_MS after each answer, the wait gives up after at least 80.1 seconds.
constexpr u32 FLASH_POLLS = 800;  // after the first
constexpr u32 FLASH_POLL_MS = 100;

constexpr error_code ERR_WRONG_STATE = 0x84E0;
constexpr error_code ERR_FLASH_UNSUPPORTED = 0x85E0;
constexpr error_code ERR_WRONG_SLOT = 0x88E0;

// The CPU module types whose flash and clock the library knows.
constexpr u16 CPU_TYPE_11 = 11, CPU_TYPE_12 = 12;
constexpr u32 FLASH_RESET_ADDRESS = 0x03000000;
constexpr u8 FLASH_RESET_FIRST = 0xFF, FLASH_RESET_SECOND = 0x50;

// The processor's core clock configuration register: memory multiplier in
// bits 0-4 (the library works only with 1), run multiplier in bits 5-6,
// turbo multiplier in bits 7-9.
constexpr u32 CLOCK_MEMORY_MASK = 0x1F;
constexpr u32 CLOCK_RUN_SHIFT = 5, CLOCK_TURBO_SHIFT = 7;
struct clock_setting {
    u16 mhz;
    u32 word;
};
// Each word must decode through current_clock to its own mhz, or a repeated request would never be
// seen as already met. For example, 0x1A1 has memory 1, run 1 and turbo 3, which is 100 * 1.5 =
// 150. 0x161 has run 3, which is 400 whatever the turbo bits hold.
constexpr clock_setting CLOCK_SETTINGS[] = {
    {100, 0x121}, {150, 0x1A1}, {200, 0x221}, {300, 0x321}, {400, 0x161},
};
// The board image's two steps of a clock change.
constexpr u32 IOCTL_CLOCK_PREPARE = 0x01013E8C;
constexpr u32 IOCTL_CLOCK_SWITCH = 0x01013E98;
// CLOCK_PREPARE and CLOCK_PLAIN share the value 2 but go with different control codes: the first
// with IOCTL_CLOCK_PREPARE, the other two with IOCTL_CLOCK_SWITCH.
constexpr u32 CLOCK_PREPARE = 2, CLOCK_TURBO = 1, CLOCK_PLAIN = 2;

// Indexed I/O writes that set the clock of CPU module types 11 and 12.
constexpr u16 CLOCK_PORT = 0x22;
struct io_write {
    u16 index, mask, bits;
};
// One speed of a selector. Only the first count entries of writes are valid, and they are issued
// in array order.
struct clock_speed {
    u16 speed;
    io_write writes[3];
    u8 count;
};
struct clock_selector {
    io_write first;
    clock_speed speeds[4];
    u8 count;
};
// The selector argument is the index into this table, so the order of the rows is part of the
// exported interface. Selector 0 offers speeds 1, 2, 4 and 8, selector 1 offers 8, 16 and 33, and
// selector 2 offers 66 and 100.
constexpr clock_selector CLOCK_SELECTORS[] = {
    {{0x40, 0xF8, 2},
     {{1, {{0x80, 0xE7, 0x18}}, 1},
      {2, {{0x80, 0xE7, 0x10}}, 1},
      {4, {{0x80, 0xE7, 0x08}}, 1},
      {8, {{0x80, 0xE7, 0x00}}, 1}},
     4},
    {{0x40, 0xF8, 0},
     {{8, {{0x80, 0xF9, 0}}, 1}, {16, {{0x80, 0xF9, 2}}, 1}, {33, {{0x80, 0xF9, 4}}, 1}},
     3},
    {{0x40, 0xF8, 1},
     {{66, {{0x80, 0xFE, 0}, {0x40, 0xFE, 0}, {0x40, 0xFE, 1}}, 3},
      {100, {{0x80, 0xFE, 1}, {0x40, 0xFE, 0}, {0x40, 0xFE, 1}}, 3}},
     2},
};
// The positions of the arguments in kob_cpu_speed_control, counted from 1 with the connection
// first.
constexpr u8 ERR_SPEED_PARAM = 3, ERR_SELECTOR_PARAM = 2;

constexpr u8 SRQ_START_OS = 0xCB;

u8 bus_byte(const connection_record* c) { return static_cast<u8>(c->bus_address); }

// The word that names a flash in every flash frame. This kernel serves only
// the CPU module's own flash and does not read the word, so any other flash
// is refused rather than answered from the wrong one.
error_code flash_address(const connection_record* c, u16 slot, u16 layer, u16 bank, u16* word) {
    *word = static_cast<u16>((bank << 8) + lib_encode_bus_address(slot, layer));
    // The bank makes up the high byte, so bank 1 adds 0x100 to the encoded address and the
    // comparison covers slot, layer and bank at once.
    return *word == c->bus_address ? ERR_OK : ERR_WRONG_SLOT;
}

// The handle check and the word of the flash an export names.
error_code open_flash(connection_record* c, u16 slot, u16 layer, u16 bank, u16* address) {
    // The handle check has to come first, because flash_address reads the bus address out of the
    // record.
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    return flash_address(c, slot, layer, bank, address);
}

// An erase or a write between its unlock and its lock: once the kernel has
// answered the unlock, every way out sends the lock, so that a failure
// never leaves the flash open.
template <class Body>
error_code unlocked(connection_record* c, u16 address, u8 unlock, u16 ready, u8 lock, Body body) {
    u16 ignored;
    // A refused unlock returns at once and sends no lock.
    if (error_code r = lib_flash_command(c, address, unlock, 0, &ignored)) return r;
    error_code r = lib_wait_flash_state(c, address, ready);
    // The body runs only once the flash reports the ready state. If that wait fails, its error
    // skips the body and goes straight to the lock below.
    if (r == ERR_OK) r = body();
    // The result of this lock is dropped on purpose: the caller gets the error that stopped the
    // operation, not a later one from the cleanup.
    if (r != ERR_OK) {
        lib_flash_command(c, address, lock, 0, &ignored);
        return r;
    }
    // After a successful body the lock's own result counts, and the operation is complete only
    // when the flash is idle again.
    if ((r = lib_flash_command(c, address, lock, 0, &ignored))) return r;
    return lib_wait_flash_state(c, address, STATE_IDLE);
}

// Turns the clock register into MHz: the run multiplier gives the base of 100, 200 or 400, and the
// turbo multiplier scales the first two. Combinations outside the two switches answer
// ERR_WRONG_STATE, and *mhz may then hold just the base, so callers must not use it after an
// error.
error_code current_clock(u32 word, u16* mhz) {
    if ((word & CLOCK_MEMORY_MASK) != 1) return ERR_WRONG_STATE;
    u32 run = (word >> CLOCK_RUN_SHIFT) & 3;
    u32 turbo = (word >> CLOCK_TURBO_SHIFT) & 7;
    switch (run) {
        case 1: *mhz = 100; break;
        case 2: *mhz = 200; break;
        case 3: *mhz = 400; return ERR_OK;
        default: return ERR_WRONG_STATE;
    }
    switch (turbo) {
        case 2: break;
        // Multiplying before dividing keeps the factor 1.5 exact in integers: 100 becomes 150 and
        // 200 becomes 300.
        case 3: *mhz = static_cast<u16>(*mhz * 15 / 10); break;
        case 4: *mhz = static_cast<u16>(*mhz * 2); break;
        case 6: *mhz = static_cast<u16>(*mhz * 3); break;
        default: return ERR_WRONG_STATE;
    }
    return ERR_OK;
}

bool board_control(u32 code, u32 value) {
    return KernelIoControl(code, &value, sizeof value, nullptr, 0, nullptr) != FALSE;
}

// CPU module types 11 and 12: the selector's sequence of indexed writes.
error_code set_indexed_clock(connection_record* c, u16 selector, u16 speed) {
    // The bound is checked before the table is indexed and before a write is issued.
    if (selector >= sizeof CLOCK_SELECTORS / sizeof CLOCK_SELECTORS[0])
        return param_error(ERR_SELECTOR_PARAM);
    const clock_selector& s = CLOCK_SELECTORS[selector];
    kob_write_io_indexed(c, CLOCK_PORT, s.first.index, s.first.mask, s.first.bits);
    for (u8 i = 0; i < s.count; ++i) {
        if (s.speeds[i].speed != speed) continue;
        u32 r = ERR_OK;
        for (u8 k = 0; k < s.speeds[i].count; ++k) {
            // The order matters where one index occurs twice: speeds 66 and 100 write 0x80 first,
            // then 0x40 with bits 0 and again with bits 1. The result returned is that of the last
            // write.
            const io_write& w = s.speeds[i].writes[k];
            r = kob_write_io_indexed(c, CLOCK_PORT, w.index, w.mask, w.bits);
        }
        return static_cast<error_code>(r);
    }
    return param_error(ERR_SPEED_PARAM);
}

// The start frames answer two bytes whose second must echo the module's
// bus address.
error_code check_echo(error_code r, const u8* reply, const connection_record* c) {
    // A failed request is reported as it is, without looking at the reply bytes.
    if (r != ERR_OK) return r;
    return reply[1] == bus_byte(c) ? ERR_OK : ERR_DEVICE_IN_USE;
}

}  // namespace

error_code lib_flash_command(connection_record* c, u16 address, u8 sub_function, u8 argument,
                             void* dest) {
    return lib_request<lib_macro::flash_control>(c, dest, address, sub_function, argument);
}

// Polls the state sub-function until it equals wanted. A failed request ends the wait with its own
// error, while running out of polls gives ERR_FLASH_STATUS through lib_fail.
error_code lib_wait_flash_state(connection_record* c, u16 address, u16 wanted) {
    for (u32 count = FLASH_POLLS;; --count) {
        u16 state = 0;
        if (error_code r = lib_flash_command(c, address, FLASH_STATE, 0, &state)) return r;
        // The pause comes before the comparison, so even a state that matches at the first poll
        // costs 100 ms.
        Sleep(FLASH_POLL_MS);
        if (state == wanted) return ERR_OK;
        if (count == 0) return lib_fail(ERR_FLASH_STATUS);
    }
}

error_code lib_set_cpu_clock(connection_record* c, u16 mhz) {
    board_record* board = c->board;
    // Without clock interface 1 the clock window is not touched at all.
    if (board->clock_interface != 1) return ERR_NOT_IMPLEMENTED;
    u32 reg = board->window[LIB_WINDOW_CLOCK];
    u16 now = 0;
    // A register value that current_clock cannot decode stops the change before anything is
    // written.
    if (error_code r = current_clock(board::reg_read32(reg), &now)) return r;
    // When the clock already runs at the wanted speed, neither the register nor the board image is
    // touched.
    if (now == mhz) return ERR_OK;
    bool turbo = false;
    for (const clock_setting& s : CLOCK_SETTINGS)
        if (s.mhz == mhz) {
            // The new word must be in the register before the two control calls below, which carry
            // only a mode and not the speed.
            board::reg_write32(reg, s.word);
            turbo = mhz > 100;
        }
    if (!board_control(IOCTL_CLOCK_PREPARE, CLOCK_PREPARE)) return ERR_WRONG_STATE;
    // The switch follows only a successful prepare. Every table speed above 100 MHz passes
    // CLOCK_TURBO, including 400, whose speed comes from the run multiplier.
    if (!board_control(IOCTL_CLOCK_SWITCH, turbo ? CLOCK_TURBO : CLOCK_PLAIN))
        return ERR_WRONG_STATE;
    return ERR_OK;
}

// ---- Module flash ----

CE_EXPORT u32 kob_init_module(connection_record*, ...) { return ERR_NOT_IMPLEMENTED; }

// Passes a sub-function straight to the kernel. Only its low byte is sent, and no unlock, lock or
// wait is added here.
CE_EXPORT u32 kob_flash_mode(connection_record* c, u16 slot, u16 layer, u16 bank, u16 sub_function,
                             u16* reply) {
    u16 address;
    if (error_code r = open_flash(c, slot, layer, bank, &address)) return r;
    return lib_flash_command(c, address, static_cast<u8>(sub_function), 0, reply);
}

// Fills the record from five queries in turn. An error returns at once or after the fields of that
// step are set, so the record is complete only when the result is 0.
CE_EXPORT u32 kob_get_flash_info(connection_record* c, u16 slot, u16 layer, u16 bank,
                                 flash_info_record* info) {
    u16 address;
    if (error_code r = open_flash(c, slot, layer, bank, &address)) return r;
    if (error_code r = lib_flash_command(c, address, 0, 0, &info->manufacturer)) return r;
    if (error_code r = lib_flash_command(c, address, 1, 0, &info->device)) return r;
    u16 word = 0;
    error_code r = lib_flash_command(c, address, 2, 0, &word);
    // Shifting a 32-bit value by 32 or more is undefined, so such exponents give 0.
    auto power = [](u32 exponent) { return exponent < 32 ? 1u << exponent : 0u; };
    // The reply holds two exponents of 2. For 0x1016 the low byte 0x16 gives a size of 2^22 (4
    // MiB), the high byte 0x10 a block of 2^16 (64 KiB), and the difference 6 gives 64 blocks. If
    // the block exponent is the larger, the u8 difference wraps to a large number and the count
    // normally becomes 0.
    u8 total = static_cast<u8>(word), block = static_cast<u8>(word >> 8);
    info->size = power(total);
    info->block_size = power(block);
    info->block_count = power(static_cast<u8>(total - block));
    if (r != ERR_OK) return r;
    if ((r = lib_flash_command(c, address, 3, 0, &word))) return r;
    // For the reply 0x0421 this gives low 1 and high 2, and the size is 2^4 = 16. The size field
    // has 16 bits, so an exponent of 16 or more leaves 0 in it.
    info->geometry_low = word & 0x0F;
    info->geometry_high = (word >> 4) & 0x0F;
    info->geometry_size = static_cast<u16>(power(word >> 8));
    r = lib_flash_command(c, address, FLASH_STATE, 0, &info->state);
    info->state &= 0x00FF;
    return r;
}

CE_EXPORT u32 kob_flash_sector_info(connection_record* c, u16 slot, u16 layer, u16 bank, u16 sector,
                                    u16* state) {
    u16 address;
    if (error_code r = open_flash(c, slot, layer, bank, &address)) return r;
    // Only bit 0 of the answer is passed on to the caller.
    error_code r = lib_flash_command(c, address, FLASH_SECTOR, static_cast<u8>(sector), state);
    *state &= 1;
    return r;
}

CE_EXPORT u32 kob_erase_flash(connection_record* c, u16 slot, u16 layer, u16 bank, u32 start,
                              u32 end) {
    u16 address;
    if (error_code r = open_flash(c, slot, layer, bank, &address)) return r;
    return unlocked(c, address, FLASH_ERASE_UNLOCK, STATE_ERASE_READY, FLASH_ERASE_LOCK, [&] {
        // Takes the request's reply, which is not used: completion is judged by the flash state
        // instead.
        u8 block[2];
        if (error_code r = lib_request<lib_macro::erase_flash>(c, block, address, start, end))
            return r;
        return lib_wait_flash_state(c, address, STATE_ERASED);
    });
}

// Sends the data in chunks no larger than the connection's send limit, all between one unlock and
// one lock. The body itself does not wait for a state; the wait for idle after the lock does that.
CE_EXPORT u32 kob_write_flash(connection_record* c, u16 slot, u16 layer, u16 bank, u32 offset,
                              u32 count, const u8* data) {
    u16 address;
    if (error_code r = open_flash(c, slot, layer, bank, &address)) return r;
    return unlocked(c, address, FLASH_WRITE_UNLOCK, STATE_WRITE_READY, FLASH_WRITE_LOCK, [&] {
        return lib_chunked(
            count, c->send_block_limit, ERR_IN_PARAM_COUNT, [&](u32 done, u32 chunk, bool&) {
                macro_request m;
                // The chunk and the chunk plus 8 both travel as u16, so a chunk must not exceed
                // 65527 bytes. done moves the data pointer and the flash offset together.
                u16 n = static_cast<u16>(chunk);
                return lib_request_into<lib_macro::write_flash>(c, m, 0, nullptr, {data + done, n},
                                                                u16(n + 8), address, offset + done);
            });
    });
}

// Reading needs no unlock, so the chunks are requested directly, sized by the reply limit and
// stored at data + done.
CE_EXPORT u32 kob_read_flash(connection_record* c, u16 slot, u16 layer, u16 bank, u32 offset,
                             u32 count, u8* data) {
    u16 address;
    if (error_code r = open_flash(c, slot, layer, bank, &address)) return r;
    return lib_chunked(count, c->reply_block_limit, ERR_OUT_PARAM_COUNT,
                       [&](u32 done, u32 chunk, bool&) {
                           macro_request m;
                           u16 n = static_cast<u16>(chunk);
                           return lib_request_into<lib_macro::read_flash>(
                               c, m, n, data + done, {}, n, address, offset + done);
                       });
}

CE_EXPORT u32 kob_flash_reset(connection_record* c) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    if (c->cpu_module_type != CPU_TYPE_11 && c->cpu_module_type != CPU_TYPE_12)
        return ERR_FLASH_UNSUPPORTED;
    u8 first = FLASH_RESET_FIRST, second = FLASH_RESET_SECOND;
    u32 one = 1;
    kob_write_memory(c, FLASH_RESET_ADDRESS, &one, &first);
    // The count is an in/out argument, so it is set again rather than relying on what the first
    // call left there.
    one = 1;
    return kob_write_memory(c, FLASH_RESET_ADDRESS, &one, &second);
}

// ---- CPU clock ----

CE_EXPORT u32 kob_cpu_speed_control(connection_record* c, u16 selector, u16 speed) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    error_code r = ERR_OK;
    u16 record = 0;
    if (c->cpu_module_type == CPU_MODULE_TYPE) {
        bool known = false;
        for (const clock_setting& s : CLOCK_SETTINGS) known |= s.mhz == speed;
        record = known ? speed : 0;
        r = lib_set_cpu_clock(c, record);
    } else if (c->cpu_module_type == CPU_TYPE_11 || c->cpu_module_type == CPU_TYPE_12) {
        r = set_indexed_clock(c, selector, speed);
        record = speed;
    }
    // After a failed change the kernel's record keeps its old value.
    if (r != ERR_OK) return r;
    // The kernel keeps the clock in its parameter block; a board without
    // the kernel has nowhere to record it.
    u32 w = kob_write_par_ushort(c, 0, SPB_CPU_CLOCK_MHZ, record);
    // The clock has already been changed at this point, so these two answers count as success, and
    // the pending error is cleared so that the application does not find it later.
    if (w == ERR_NOT_IMPLEMENTED || w == ERR_DRIVER_NOT_OPEN) {
        kob_clear_error();
        return ERR_OK;
    }
    return w;
}

// ---- Start of another operating system ----

CE_EXPORT u32 kob_set_start_address(connection_record* c, u32 address) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    u8 reply[2] = {};
    error_code r = lib_request<lib_macro::set_start_address>(c, reply, address, bus_byte(c));
    return check_echo(r, reply, c);
}

CE_EXPORT u32 kob_copy_and_start_rom_vyk(connection_record* c) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    u8 reply[2] = {};
    error_code r = lib_request<lib_macro::copy_and_start_rom>(c, reply, bus_byte(c));
    return check_echo(r, reply, c);
}

CE_EXPORT u32 kob_start_protected_mode_os(connection_record* c, u32 address) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    u8 reply[2] = {};
    error_code r =
        lib_request<lib_macro::start_protected_mode>(c, reply, address, bus_byte(c), bus_byte(c));
    // The service request goes out only after the module has echoed its address.
    if ((r = check_echo(r, reply, c))) return r;
    // The bus address goes above the request code in one value: address 0x12 gives 0x12CB.
    return kob_send_srq(c, 0, u32(bus_byte(c)) << 8 | SRQ_START_OS);
}
