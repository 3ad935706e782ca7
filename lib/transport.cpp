// The macro transport and the table of board operations: op_send_macro
// sends one macro frame to the kernel with KernelLibIoControl and unpacks the
// reply; the other slots reach the hardware or are placeholders.
#include <pkfuncs.h>

#include <cstring>

#include "kobwce.h"
#include "library.h"
#include "peku/kernel.h"
#include "peku/macro.h"

namespace {

// Slots that have no function on this board: each stores and answers
// ERR_NOT_IMPLEMENTED (the ones marked "stored"), or answers it only.
error_code op_spare_a() { return lib_fail(ERR_NOT_IMPLEMENTED); }
error_code op_driver_call(board_record*, u16, const void*, u32, void*, u32*) {
    return lib_fail(ERR_NOT_IMPLEMENTED);
}
error_code op_spare_b() { return lib_fail(ERR_NOT_IMPLEMENTED); }
error_code op_board_reacting(board_record*) { return lib_fail(ERR_NOT_IMPLEMENTED); }
error_code op_func_space_read(board_record*, u32, void*) { return lib_fail(ERR_NOT_IMPLEMENTED); }
error_code op_func_space_write(board_record*, u32, const void*) {
    return lib_fail(ERR_NOT_IMPLEMENTED);
}
error_code op_port2_read(board_record*, u32, u32, void*) { return ERR_NOT_IMPLEMENTED; }
error_code op_port2_write(board_record*, u32, u32, const void*) { return ERR_NOT_IMPLEMENTED; }
error_code op_set_timeout(board_record*, u16) { return ERR_OK; }

}  // namespace

void lib_fill_board_ops(board_ops* ops) {
    *ops = board_ops{};
    ops->send_macro = op_send_macro;
    ops->power = op_power;
    ops->spare_a = op_spare_a;
    ops->driver_call = op_driver_call;
    ops->spare_b = op_spare_b;
    ops->board_reacting = op_board_reacting;
    ops->board_info = op_board_info;
    ops->module_ident = op_module_ident;
    ops->module_map = op_module_map;
    ops->eeprom_read = op_eeprom_read;
    ops->eeprom_write = op_eeprom_write;
    ops->config_read = op_config_read;
    ops->config_write = op_config_write;
    ops->send_srq = nullptr;
    ops->func_space_read = op_func_space_read;
    ops->func_space_write = op_func_space_write;
    ops->port1_read = op_port1_read;
    ops->port1_write = op_port1_write;
    ops->port2_read = op_port2_read;
    ops->port2_write = op_port2_write;
    ops->own_cpu_slot = op_own_cpu_slot;
    ops->set_timeout = op_set_timeout;
    ops->spare_c = nullptr;
    ops->i2c_access = op_i2c_access;
}

error_code op_send_macro(connection_record* connection, macro_request* m) {
    board_record* board = connection->board;
    if (board->kernel_handle == 0) return ERR_DRIVER_NOT_OPEN;
    u32 frame_length = u32(m->send_bytes) + m->data_length_in;
    u16 accepted = m->reply_size;
    // The frame field, the work areas and the caller's data bound every copy.
    if (m->send_bytes > LIB_MACRO_FRAME_FIELD || frame_length > LIB_MACRO_AREA ||
        accepted > LIB_MACRO_AREA || (m->data_length_in && !m->data)) {
        m->data_offset = 0;
        m->data_length = 0;
        return ERR_COMMAND_FAILED;
    }
    u8 send[LIB_MACRO_AREA];
    u8 reply[LIB_MACRO_AREA];
    std::memcpy(send, m->frame, m->send_bytes);
    if (m->data_length_in) std::memcpy(send + m->send_bytes, m->data, m->data_length_in);
    u32 reply_size = accepted < LIB_MACRO_MIN_REPLY ? LIB_MACRO_MIN_REPLY : accepted;
    std::memset(reply, 0, LIB_MACRO_MIN_REPLY);
    DWORD returned = 0;
    if (!KernelLibIoControl(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(board->kernel_handle)),
                            IOCTL_K_MACRO, send, frame_length, reply, reply_size, &returned)) {
        m->data_offset = 0;
        m->data_length = 0;
        return ERR_TRANSPORT;
    }
    m->reply_size = static_cast<u16>(returned);
    m->header[1] = reply[1];
    m->header[0] = reply[0];
    // A reply the kernel says is longer than the area it was given, or too
    // short to hold its own head, is not read.
    if (returned > reply_size || returned < 2) {
        m->data_offset = 0;
        m->data_length = 0;
        return ERR_COMMAND_FAILED;
    }
    u8 code = reply[1];
    if (code == MLEN_REPLY_ERROR) {
        m->header[2] = reply[2];
        m->header[3] = reply[3];
        m->data_length = 0;
        m->data_offset = 2;
        if (returned < 4) return ERR_COMMAND_FAILED;
        return lib_get16(reply + 2);
    }
    if (code == MLEN_REPLY_LONG) {
        m->header[2] = reply[2];
        m->header[3] = reply[3];
        m->data_offset = 4;
        m->data_length = static_cast<u16>(lib_get16(reply + 2) - 4);
    } else {
        m->data_offset = 2;
        m->data_length = static_cast<u16>(code - 2);
    }
    if (macro_request_nibble(m->frame[1]) == MLEN_LONG_WORD) {
        m->header[4] = reply[m->data_offset];
        m->header[5] = reply[m->data_offset + 1];
        m->extra_word = lib_get16(reply + m->data_offset);
        m->data_length = static_cast<u16>(m->data_length - 2);
        m->data_offset = static_cast<u16>(m->data_offset + 2);
    }
    if (m->data_length > returned) return ERR_COMMAND_FAILED;
    if (m->data_length == 0) return ERR_OK;
    // The data must lie inside what the kernel returned and inside the reply
    // the caller said it accepts, so the caller's buffer is never overrun.
    if (u32(m->data_offset) + m->data_length > returned ||
        u32(m->data_offset) + m->data_length > accepted || !m->reply)
        return ERR_COMMAND_FAILED;
    std::memcpy(m->reply, reply + m->data_offset, m->data_length);
    return ERR_OK;
}

// ---- Exports that are one board operation or a fixed answer ----

CE_EXPORT u32 kob_set_timeout(u16 board_number, u16 timeout) {
    board_record* board = lib_find_board(board_number);
    if (!board) return lib_fail(ERR_NO_BOARD);
    board->timeout = timeout;
    if (error_code r = lib_check_driver_open()) return r;
    return board->ops.set_timeout(board, timeout);
}

CE_EXPORT u32 kob_get_timeout(u16, u16*) { return ERR_NOT_IMPLEMENTED; }
CE_EXPORT u32 kob_set_board_led(u16, u16) { return ERR_NOT_IMPLEMENTED; }
CE_EXPORT u32 kob_set_mdd_path(const char*) { return ERR_NOT_IMPLEMENTED; }
CE_EXPORT u32 kob_get_mdd_path(char*, u16*) { return ERR_NOT_IMPLEMENTED; }

CE_EXPORT u32 kob_select_power_switch(connection_record* c, u16, u16) {
    if (error_code r = lib_check_handle(c)) return r;
    return lib_fail(ERR_NOT_IMPLEMENTED);
}

CE_EXPORT u32 kob_info_power_switch(connection_record* c, u16, u16*) {
    if (error_code r = lib_check_handle(c)) return r;
    return lib_fail(ERR_NOT_IMPLEMENTED);
}

CE_EXPORT u32 kob_board_reacting(u16 board_number) {
    board_record* board = lib_find_board(board_number);
    if (!board) return lib_fail(ERR_NO_BOARD);
    if (error_code r = lib_check_driver_open()) return r;
    return board->ops.board_reacting(board);
}
