// Board control from the application's process: the processor interrupt
// mask and the Ethernet controller's interrupt mask on windows mapped at
// first use, the OS timer and the timestamp, the flash header's version
// words, and reset, power-down and the flash file systems through the power
// operation of the board operations table.
#include <board/access.h>
#include <board/ethernet.h>
#include <board/intc.h>
#include <pkfuncs.h>

#include "library.h"

namespace {

constexpr u32 INTC_PHYSICAL = 0x40D00000;
constexpr u32 INTC_LENGTH = 24;
constexpr u32 NO_MASK = 0xFFFFFFFF;

constexpr u16 ETH_SELECT_BANK_2 = 0x3302;
constexpr u16 ETH_IRQ_OFF = 0x0000;
constexpr u16 ETH_IRQ_ON = 0xB300;  // the mask byte in the high half

constexpr u32 FLASH_HEADER_PHYSICAL = 0x00020000;
constexpr u32 VERSION_WORDS = 8;

constexpr DWORD RESET_SETTLE_MS = 2000;

// Windows mapped on first use, kept for the life of the process; a failed
// mapping is tried again on the next call.
u32 g_intc = 0;
u32 g_ethernet = 0;

u32 mapped(u32* base, u32 physical, u32 length) {
    if (!*base) *base = addr_of(lib_map_physical(physical, length));
    return *base;
}

void ethernet_mask(u16 value) {
    u32 eth = mapped(&g_ethernet, board::ETH_PHYSICAL, board::ETH_WINDOW);
    if (!eth) return;
    board::reg_write16(eth + board::ETH_BANK_SELECT, ETH_SELECT_BANK_2);
    board::reg_write16(eth + board::ETH_INTERRUPT, value);
}

void empty_board_lists(board_record* b) {
    for (connection_record* c = b->first_connection; c; c = c->next) lib_empty_connection_lists(c);
}

// The checks of the exports that act on a connection's CPU module.
error_code cpu_module_connection(connection_record* c) {
    if (error_code r = lib_check_handle(c)) return r;
    if (c->cpu_module_type != CPU_MODULE_TYPE) return ERR_NOT_IMPLEMENTED;
    return ERR_OK;
}

}  // namespace

void lib_empty_connection_lists(connection_record* c) {
    lib_free_mdd_list(c->first_mdd);
    c->first_mdd = 0;
    lib_free_buffer_list(c->first_buffer);
    c->first_buffer = 0;
    lib_remove_callback_block(c, 0);
}

error_code op_power(board_record* board, u16 action) {
    switch (action) {
        case LIB_POWER_RESET:
        case LIB_POWER_OFF:
            KernelIoControl(LIB_HAL_PREPARE_RESET, nullptr, 0, nullptr, 0, nullptr);
            FileSystemPowerFunction(FSNOTIFY_POWER_OFF);
            Sleep(RESET_SETTLE_MS);
            if (action == LIB_POWER_RESET) {
                lib_write_reg32(board, 0, CARRIER_RESET_COMMAND);
            } else {
                PowerOffSystem();
                Sleep(0);
            }
            return ERR_OK;
        case LIB_POWER_FS_OFF: FileSystemPowerFunction(FSNOTIFY_POWER_OFF); return ERR_OK;
        case LIB_POWER_FS_ON: FileSystemPowerFunction(FSNOTIFY_POWER_ON); return ERR_OK;
        default: return ERR_OK;
    }
}

CE_EXPORT u32 kob_disable_int() {
    u32 intc = mapped(&g_intc, INTC_PHYSICAL, INTC_LENGTH);
    if (!intc) return NO_MASK;
    u32 previous = board::reg_read32(intc + board::intc::ICMR);
    board::reg_write32(intc + board::intc::ICMR, 0);
    return previous;
}

CE_EXPORT void kob_enable_int(u32 mask) {
    if (mask == NO_MASK) return;  // what a failed kob_disable_int returned
    if (u32 intc = mapped(&g_intc, INTC_PHYSICAL, INTC_LENGTH))
        board::reg_write32(intc + board::intc::ICMR, mask);
}

CE_EXPORT u32 kob_disable_eth_irq() {
    ethernet_mask(ETH_IRQ_OFF);
    return ERR_OK;
}

CE_EXPORT u32 kob_enable_eth_irq() {
    ethernet_mask(ETH_IRQ_ON);
    return ERR_OK;
}

CE_EXPORT u32 kob_get_systemtimer() {
    u32 counter = lib_state().os_timer_counter;
    return counter ? board::reg_read32(counter) : 0;
}

CE_EXPORT u32 kob_get_timestamp(connection_record* c, u32* value) {
    if (lib_check_handle(c)) return ERR_HANDLE_INVALID;
    *value = board::reg_read32(c->board->window[LIB_WINDOW_TIMESTAMP]);
    return ERR_OK;
}

CE_EXPORT u32 kob_get_ce_version(u32 index, u32* value) {
    if (index >= VERSION_WORDS) return ERR_WRONG_TYPE_PARAM;
    void* header = lib_map_physical(FLASH_HEADER_PHYSICAL, VERSION_WORDS * 4);
    if (!header) return ERR_DRIVER_SERVICE;
    u32 words[VERSION_WORDS];
    for (u32 i = 0; i < VERSION_WORDS; ++i) words[i] = board::reg_read32(addr_of(header) + 4 * i);
    *value = words[index];
    lib_unmap(addr_of(header));
    return ERR_OK;
}

CE_EXPORT u32 kob_reset_board(u16 board, u16 timeout) {
    lib_set_pending_error(ERR_OK);
    board_record* b = lib_find_board(board);
    if (!b) return lib_fail(ERR_NO_BOARD);
    if (u32 r = kob_set_timeout(board, timeout)) return r;
    empty_board_lists(b);
    lib_free(reinterpret_cast<void*>(static_cast<uintptr_t>(b->config_scan_table)));
    b->config_scan_table = 0;
    return b->ops.power(b, LIB_POWER_RESET);
}

CE_EXPORT u32 kob_activity_down(connection_record* c) {
    if (error_code r = cpu_module_connection(c)) return r;
    empty_board_lists(c->board);
    return c->board->ops.power(c->board, LIB_POWER_OFF);
}

CE_EXPORT u32 kob_deactivate_flash_file_system(connection_record* c) {
    if (error_code r = cpu_module_connection(c)) return r;
    return c->board->ops.power(c->board, LIB_POWER_FS_OFF);
}

CE_EXPORT u32 kob_activate_flash_file_system(connection_record* c) {
    if (error_code r = cpu_module_connection(c)) return r;
    return c->board->ops.power(c->board, LIB_POWER_FS_ON);
}
