// The system parameter block and task 0, the kernel itself.
#include "buffer.h"
#include "kernel.h"
#include "macro.h"
#include "task.h"
#include "tick.h"

// Presents the kernel as task 0, with a parameter block of fixed values and table addresses and
// with a header and status record shaped like those of other tasks. k_fill_parameter_block copies
// tag and length bytes out of g_task0, so they hold the values of k_fill_task0 only if that ran
// first. It also clears the whole block, so values kept there by other code must be written
// afterwards.
k_task0_block g_task0;

// Carrier register 0 bits 16-23, read once at attach.
u8 g_carrier_bus_address;

void k_fill_parameter_block() {
    u8* p = k_spb();
    std::memset(p, 0, SPB_SIZE);
    // Copies the characters without their terminating zero; the memset above already left zeros
    // behind them.
    auto text = [p](u32 off, const char* s) { std::memcpy(p + off, s, std::strlen(s)); };
    spb_set8(SPB_RECORD_TAG, 1);
    spb_set8(SPB_CPU_TYPE, 14);
    spb_set8(SPB_FIXED_5, 2);
    text(SPB_FIXED_CHARS, "20");
    text(SPB_IDENT, K_IDENT_TEXT);
    text(SPB_BUILD_DATE, "18-06-15");
    text(SPB_BUILD_TIME, "13:25:24");
    spb_set8(SPB_FIXED_38, 6);
    spb_set8(SPB_FIXED_38 + 1, 0x41);
    spb_set8(SPB_FIXED_38 + 2, 0xFF);
    spb_set8(SPB_FIXED_38 + 3, 1);
    spb_set16(SPB_FRAME_LIMIT, K_MACRO_FRAME_LIMIT);
    spb_set16(SPB_FRAME_LIMIT_2, K_MACRO_FRAME_LIMIT);
    spb_set16(SPB_FIXED_100, 0xF00D);
    spb_set16(SPB_CPU_CLOCK_MHZ, 400);
    spb_set16(SPB_HW_TIMER_MIN, K_HW_TIMER_MIN);
    spb_set32(SPB_STATUS_TABLE, addr_of(g_status_table));
    spb_set32(SPB_NI_RUN_LIST, addr_of(g_ni_run_list));
    spb_set8(SPB_TASK0_STATUS_TAG, g_task0.status.tag);
    spb_set8(SPB_TASK0_HEADER_LENGTH, g_task0.header.length);
    spb_set8(SPB_TASK0_STATUS_LENGTH, g_task0.status.length);
    spb_set16(SPB_TASK_COUNT, K_TASK_COUNT);
    spb_set16(SPB_TASK_COUNT_2, K_TASK_COUNT);
    spb_set16(SPB_BUFFER_COUNT, K_BUFFER_COUNT);
    spb_set32(SPB_BUFFER_TABLE, addr_of(g_buffers));
    spb_set8(SPB_FIXED_216, 25);
    spb_set8(SPB_FIXED_216 + 1, 1);
    // The macro table's address, least significant byte first.
    const u32 mt = addr_of(g_macro_table);
    for (u32 i = 0; i < 4; ++i) p[SPB_MACRO_TABLE + i] = static_cast<u8>(mt >> (8 * i));
    spb_set8(SPB_LED_STATE, 1);
    spb_set16(SPB_TICK_STATE_308, 1024);
    spb_set8(SPB_TICK_STATE_310, 2);
    spb_set8(SPB_TICK_STATE_311, 2);
    spb_set8(SPB_TICK_SOURCE, 29);
    spb_set16(SPB_LATENESS_THRESHOLD, 0xFFFF);
    spb_set16(SPB_LATENESS_CODE, LATENCY_WARNING_CODE);
    spb_set32(SPB_TICK_OST, K_OST_TICKS_PER_MS);
    spb_set32(SPB_FIXED_412, 1);
    spb_set32(SPB_SRQ_TABLE, addr_of(g_srq_channels));
    // The carrier register must have been read before this call, or the block gets the old value.
    spb_set8(SPB_CARRIER_BUS_ADDRESS, g_carrier_bus_address);
}

void k_fill_task0() {
    task_header& h = g_task0.header;
    h = {};
    h.tag = 1;
    h.length = sizeof(task_header);
    h.highest_function = 0;
    h.program = 0;
    // Taken from fixed positions 3 and 5 of the identification text, so a change to its layout
    // changes the reported version.
    h.version_major = static_cast<u8>(K_IDENT_TEXT[3]);
    h.version_letter = static_cast<u8>(K_IDENT_TEXT[5]);
    h.build[0] = 6;
    h.build[1] = 0;
    h.build[2] = 10;
    h.build[3] = 0;
    h.kind = TASK_KIND_SYSTEM | TASK_KIND_VALID;
    h.flags = 0x07;
    h.par_area = addr_of(g_task0.spb);
    h.par_size = SPB_SIZE;
    // k_install_task0 copies these two markers into main and init. They must not be 0, since a
    // main of 0 means a free entry.
    g_task0.functions[0] = 0xDEADBEEF;
    g_task0.functions[1] = 0xDEADBEEF;

    task_status_record& s = g_task0.status;
    s = {};
    s.tag = 1;
    s.length = sizeof(task_status_record);
    s.task = 0;
    // Copied from the header, which therefore has to be filled first.
    s.kind = h.kind;
    s.flags = 0x07;
    s.par_size = SPB_SIZE;
    s.header = addr_of(&g_task0.header);
}
