// Macro handlers of the module bus: module registers, module I/O by port,
// module EEPROMs and I2C transfers. A bus byte is a bus address in the
// numbering mode of the kernel; the services take it as slot and layer.
#include "bus.h"
#include "macro.h"

namespace {

u32 slot_of(u8 bus) { return k_bus_address_slot(bus); }
u32 layer_of(u8 bus) { return k_bus_address_layer(bus); }
u32 address24(const macro_call& m, u32 off) {
    return m.par8(off) | (m.par8(off + 1) << 8) | (m.par8(off + 2) << 16);
}

void read_module_reg(macro_call& m) {
    u8 v[2] = {};
    const u8 bus = m.par8(2);
    if (m.service_ok(os_read_module_reg(slot_of(bus), layer_of(bus), m.par8(3), v)))
        std::memcpy(m.reply_short(4), v, 2);
}
constexpr macro_form read_module_reg_forms[] = {{0x22, 4, 4, read_module_reg}};

void write_module_reg(macro_call& m) {
    const u8 bus = m.par8(2);
    if (m.service_ok(os_write_module_reg(slot_of(bus), layer_of(bus), m.par8(3), m.par16(4))))
        m.ok();
}
constexpr macro_form write_module_reg_forms[] = {{0x04, 6, 2, write_module_reg}};

// I/O by port, u16 at 2, in three widths.
void write_io_byte(macro_call& m) {
    if (m.service_ok(k_write_io_byte(m.par16(2), m.par8(4)))) m.ok();
}
void write_io_word(macro_call& m) {
    if (m.service_ok(k_write_io_word(m.par16(2), m.par16(4)))) m.ok();
}
void write_io_dword(macro_call& m) {
    if (m.service_ok(k_write_io_dword(m.par16(2), m.par32(4)))) m.ok();
}
constexpr macro_form write_io_forms[] = {
    {0x03, 5, 2, write_io_byte}, {0x04, 6, 2, write_io_word}, {0x06, 8, 2, write_io_dword}};

void read_io_byte(macro_call& m) {
    u8 v = 0;
    if (m.service_ok(k_read_io_byte(m.par16(2), &v))) m.reply_short(3)[0] = v;
}
void read_io_word(macro_call& m) {
    u16 v = 0;
    if (m.service_ok(k_read_io_word(m.par16(2), &v))) k_put16(m.reply_short(4), v);
}
void read_io_dword(macro_call& m) {
    u32 v = 0;
    if (m.service_ok(k_read_io_dword(m.par16(2), &v))) k_put32(m.reply_short(6), v);
}
constexpr macro_form read_io_forms[] = {
    {0x12, 4, 3, read_io_byte}, {0x22, 4, 4, read_io_word}, {0x42, 4, 6, read_io_dword}};

// 0xF6: u16 count at 2, bus at 4, 24-bit EEPROM address at 5.
void read_eeprom(macro_call& m) {
    const u32 count = m.par16(2);
    const u8 bus = m.par8(4);
    u8* area = m.reply_space(count + 4);
    if (!area) return;
    if (m.service_ok(
            os_read_module_eeprom(slot_of(bus), layer_of(bus), address24(m, 5), count, area + 4)))
        m.reply_long(count + 4);
}
constexpr macro_form read_eeprom_forms[] = {{0xF6, 8, 4, read_eeprom}};

// 0x0F: bus at 4, 24-bit address at 5, the data from 8.
void write_eeprom(macro_call& m) {
    const u8 bus = m.par8(4);
    if (m.service_ok(os_write_module_eeprom(slot_of(bus), layer_of(bus), address24(m, 5),
                                            m.data_length(8), m.data(8))))
        m.ok();
}
constexpr macro_form write_eeprom_forms[] = {{0x0F, 8, 2, write_eeprom}};

// 0xFF: L at 2, u16 read count at 4, bus at 6, device at 7, write data from
// 8. The write count is L - 4 by this command's convention; the service
// checks that count, and only the bytes written are taken no further than
// the bytes received reach. The service reads into a buffer of its largest
// count, and the bytes read go out only when the reply area holds them.
void i2c_transfer(macro_call& m) {
    const u32 l = m.long_length();
    const u32 wanted = l >= 4 ? l - 4 : 0;
    const u32 received = m.received_length() - 8;
    // A count the service refuses reaches it unchanged, so that its limit
    // stays where it is whatever the frame carries.
    const u32 write_count = wanted < received || wanted >= K_I2C_LIMIT ? wanted : received;
    const u32 read_count = m.par16(4);
    const u8 bus = m.par8(6);
    u8 buffer[256];
    if (!m.service_ok(os_module_i2c(slot_of(bus), layer_of(bus), m.par8(7), write_count, m.data(8),
                                    read_count, buffer)))
        return;
    u8* d = m.reply_long(read_count + 4);
    if (!d) return;
    k_put16(d - 2, static_cast<u16>(wanted));
    std::memcpy(d, buffer, read_count);
}
constexpr macro_form i2c_forms[] = {{0xFF, 8, 4, i2c_transfer}};

}  // namespace

K_MACRO_HANDLER(MAC_READ_MODULE_REG, mac_read_module_reg, read_module_reg_forms);
K_MACRO_HANDLER(MAC_WRITE_MODULE_REG, mac_write_module_reg, write_module_reg_forms);
K_MACRO_HANDLER(MAC_WRITE_IO, mac_write_io, write_io_forms);
K_MACRO_HANDLER(MAC_READ_IO, mac_read_io, read_io_forms);
K_MACRO_HANDLER(MAC_READ_MODULE_EEPROM, mac_read_module_eeprom, read_eeprom_forms);
K_MACRO_HANDLER(MAC_WRITE_MODULE_EEPROM, mac_write_module_eeprom, write_eeprom_forms);
K_MACRO_HANDLER(MAC_I2C_TRANSFER, mac_i2c_transfer, i2c_forms);
