// The library's message table, the class rows and the Windows error map.
#include "errors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

#include "kobwce.h"

namespace {

// Every code with a text of its own, by class, then number.
constexpr lib_message_row message_table[] = {
    {ERR_OK, "No Error"},
    {0x0101, "Communication-Timeout (Transmit Buffer Full)"},
    {0x0201, "Communication-Timeout (Receive Buffer Empty)"},
    {ERR_COMMAND_FAILED, "Executing command failure"},
    {0x0501, "The connection to the target is off"},
    {ERR_NO_MEMORY, "Library could not allocate internal memory"},
    {ERR_NO_BOARD, "The specified board is not available"},
    {0x0302, "Board does not react"},
    {0x0402, "The card is not of the type that is installed"},
    {ERR_NO_MODULE, "No module on the specified slot"},
    {0x0602, "The Mini-Vyk is not active"},
    {0x0702, "ROM-Vyk could not be activated"},
    {0x0802, "Could not read RAM-Vyk file"},
    {ERR_KERNEL_FILE, "Could not find RAM-Vyk file"},
    {0x0A02, "KOB_AUTO_SLOT allows only one CPU-module"},
    {0x0B02, "Software-Reset failed. Reset board by hardware"},
    {ERR_MODULE_UNKNOWN, "The type of the module is unknown"},
    {0x0203, "Debug info not available for the program"},
    {0x0303, "The interrupt is not used"},
    {ERR_FLASH_STATUS, "Status Error during Flash-ROM access"},
    {ERR_MDD_NOT_STARTED, "The MDD has not been started"},
    {0x0F03, "No data in buffer"},
    {0x1003, "The buffer is full"},
    {ERR_PAR_SEMA_LOCKED, "Parameter semaphore for the task is locked"},
    {ERR_DATA_SEMA_LOCKED, "Data semaphore for the task is locked"},
    {0x1403, "Error checking the active VYK"},
    {ERR_NOT_INSTALLED, "Program not installed on the CPU"},
    {0x1703, "The file 'mddsmm.exe' was not found"},
    {0x1803, "Error reading user data from the message mdd"},
    {ERR_MDD_VERSION, "MDD does not fit Module version"},
    {ERR_MDD_VARIANT, "MDD does not fit Module variant"},
    {ERR_MDD_TYPE, "MDD does not fit Module type"},
    {0x1C03, "No MDD with correct program number found"},
    {0x1D03, "EEPROM area does not exist"},
    {0x1E03, "EEPROM area exists already"},
    {0x1F03, "Synchronous callback functions are not available on host-PCs"},
    {ERR_FILE_NOT_FOUND, "The file was not found"},
    {0x0307, "The program is not suitable"},
    {0x0407, "The program is not suitable (Wrong Linker signature)"},
    {ERR_READ_FILE, "Could not read program file"},
    {0x0607, "Command is not implemented yet"},
    {ERR_PROGRAM_MISSING, "Program is not available"},
    {ERR_WRITE_FILE, "Could not write program file"},
    {0x0E07, "The command is not allowed"},
    {0x0F07, "The device does not support callbacks"},
    {0x1007, "The required library 'HOSTMOD.DLL' is too old"},
    {0x1107, "The required library 'HOSTMOD.DLL' could not be found"},
    {0x1207, "Syntax error in the INS-file"},
    {0x1307, "The required library 'HOSTLNK.DLL' is too old"},
    {0x1407, "The required library 'HOSTLNK.DLL' could not be found"},
    {0x1507, "INS-file is not valid"},
    {0x1607, "The task number is already in use."},
    {0x1707, "The interrupt is already in use."},
    {ERR_IRQ_MANAGER_MISSING, "Interrupt manager (intserv.exe) not installed"},
    {0x1907, "The Interrupt manager (Filename intserv.exe) could not be found"},
    {ERR_BASE_ADDRESS, "The base address could not be set"},
    {0x0408, "SRQ hold request service failed"},
    {0x0608, "Error calling driver service"},
    {ERR_DRIVER_NOT_OPEN, "The driver is not open"},
    {0x0808, "SRQ thread could not be created"},
    {0x0908, "Priority of SRQ thread could not be set to highest level"},
    {ERR_DRIVER_FAILURE, "General driver failure"},
    {0x0B08, "Memory for library internal driver call could not be allocated"},
    {ERR_MDD_NOT_LOADED, "The required MDD is not loaded"},
    {0x0E08, "Error in the card installation parameters"},
    {0x1108, "Error reading parameter from driver"},
    {0x1208, "Error writing parameter to driver"},
    {0x1308, "Parameter can not be written"},
    {0x1408, "Parameter has wrong type"},
    {0x1508, "Process ID from driver is not valid"},
    {0x1608, "Can not read from logbuffer"},
    {0x1908, "Exclusive locking was denied"},
    {0x1A08, "Access denied. Device is exclusively locked by another process"},
    {0x1C08, "Tried to access a forbidden area"},
    {0x1D08, "Service Request Package cancelled by the driver"},
    {0x1E08, "Invalid list type"},
    {0x1F08, "No correction data available for this channel"},
    {0x010D, "Y-Bus is not ready for communication"},
    {0x020D, "Could not get Y-Bus semaphores within timeout period"},
    {0x030D, "Y-Bus was reset"},
    {0x040D, "Timeout during Y-Bus cycle"},
    {0x050D, "Y-Bus Reset line is permanently active"},
    {0x060D, "Wrong Y-Bus state"},
    {0x070D, "Error in Y-Bus-Configuration: No configuration master found"},
    {0x080D, "Too many Y-Bus masters plugged in"},
    {0x0A0D, "Error in communication with Y-Bus master"},
    {0x0B0D, "Could not get semaphore for module eeprom"},
    {0x0C0D, "Can read/write only even numbers of bytes"},
    {ERR_EEPROM_ACCESS, "Error in eeprom access"},
    {0x00CF, "Board has been reset"},
    {0x22D7, "Buffer locked: write in progress"},
    {0x23D7, "Buffer locked: read in progress"},
    {0x24D7, "Not enough free space in buffer"},
    {0x25D7, "Not enough data in buffer"},
    {ERR_LIB_DRIVER_PARAM, "Parameter error in communication between library and driver"},
    {ERR_TASK_NOT_INSTALLED, "The task is not installed"},
    {ERR_NOT_IMPLEMENTED, "The function is not implemented yet"},
    {ERR_PLAUSIBILITY, "Plausibility error in data or command"},
    {0x0CE0, "Task is not active"},
    {0x0DE0, "Format error"},
    {ERR_NOT_ENOUGH_MEMORY, "Not enough memory"},
    {ERR_SUBROUTINE_MISSING, "Subroutine not implemented"},
    {0x11E0, "Timeout error"},
    {0x12E0, "Write access is not possible"},
    {ERR_HANDLE_INVALID, "The handle is invalid"},
    {0x15E0, "The Specified device is not available"},
    {ERR_IN_PARAM_COUNT, "Wrong number of input parameter"},
    {ERR_OUT_PARAM_COUNT, "Wrong number of return parameter"},
    {0x18E0, "Function is not available"},
    {0x19E0, "Debugging is not possible (No debug info)"},
    {ERR_DEVICE_IN_USE, "The specified device is already in use"},
    {0x22E0, "Device blocked: write is in progress"},
    {0x23E0, "Device blocked: read is in progress"},
    {0x26E0, "Invalid buffer ID"},
    {0x31E0, "The interrupt (IRQ) is invalid"},
    {0x36E0, "The specified device is not ready/not connected"},
    {0x84E0, "The device is in a wrong state"},
    {0x85E0, "The Flash device is not supported"},
    {0x86E0, "Illegal Flash service"},
    {0x87E0, "No Flash available"},
    {0x88E0, "Wrong parameter: Slot/Layer or IC number"},
    {0x89E0, "Flash Address not aligned to sector bound"},
    {0x8AE0, "Wrong address"},
    {0x8BE0, "Flash sector is not erased"},
    {0x8CE0, "Timeout during erase/write of Flash"},
    {ERR_REQUEST_TOO_LONG, "The CPS is not the correct type"},
    {ERR_NO_INFOTEXT, "Infotext for the module is not available"},
    {ERR_NO_ACCESS_SERVICE, "The access-service for the channel is not available"},
    {ERR_NO_CAPTION, "No caption buffer"},
    {ERR_WRONG_TYPE, "The data type of the access was wrong"},
    {0x99E0, "The value is below the allowed range"},
    {0x9AE0, "The value is above the allowed range"},
    {0x9BE0, "Internal hardware error"},
    {ERR_LOCKED, "The function is locked"},
    {ERR_AREA_TOO_SHORT, "Length of EEPROM area not sufficient"},
    {ERR_EEPROM, "Error accessing EEPROM"},
    {ERR_EEPROM_HEADER, "Invalid EEPROM header"},
    {ERR_AREA_HEADER, "Invalid EEPROM area header"},
    {ERR_ARITHMETIC, "Error in arithmetic"},
    {0xA2E0, "Error in Y-Bus initialization"},
    {0xA3E0, "Error Settle Timer"},
    {ERR_BUS_SEMAPHORE, "Semaphore of Y-Bus module not free"},
    {0xA7E0, "COM in error state, use INFO_ERROR for details"},
    {0xA8E0, "No (new) data available"},
    {0xA9E0, "Invalid system clock value"},
    {0xAAE0, "Overflow error"},
    {0xABE0, "Underflow error"},
    {ERR_INVALID_VALUE, "The data value is not valid"},
    {0xB0E0, "CRC for EEPROM main header failed"},
    {0xB1E0, "CRC for EEPROM area header failed"},
    {0xB2E0, "CRC for EEPROM unavailable"},
    {0xC0E0, "No OS selected, alignment problems likely "},
    {0x80E1, "No module on the specified slot"},
};

// A class whose number is a parameter of its text. A task class spans four
// class values, so that task numbers up to 1023 fit: the printed value is
// number + 256 x (class - first).
struct class_row {
    // The lowest class value the row answers for. The range is inclusive at both ends, and a row
    // for a single class holds the same value in first and last.
    u8 first;
    // The highest class value of the row. How far it lies above first decides the largest number
    // the format has to print: three classes above gives 255 + 256 x 3 = 1023.
    u8 last;
    // The letter after the percent sign is read by print_format, not by printf, so width, padding
    // and other conversions have no effect here. Text behind the letter is kept, as the "h" in
    // "%Xh".
    const char* format;  // one "%d" (decimal) or "%X" (upper-case hexadecimal)
};

// These rows serve codes that have no row of their own in message_table. They stand in ascending
// order of class without overlaps, so at most one row matches a class; a new row has to go in at
// its place in that order or the static check below stops the build.
constexpr class_row class_rows[] = {
    {ERRC_PARAM_OFFSET, ERRC_PARAM_OFFSET, "Parameter with offset %d is out of range"},
    {ERRC_EEPROM_OFFSET, ERRC_EEPROM_OFFSET, "EEPROM word with offset %d is out of range"},
    {ERRC_WARN_EXECUTED, ERRC_WARN_EXECUTED, "Warning %X: Macro executed"},
    {ERRC_WARN_MACRO_EXECUTED, ERRC_WARN_MACRO_EXECUTED, "Warning: Macro %X executed"},
    {ERRC_WARN_NOT_EXECUTED, ERRC_WARN_NOT_EXECUTED, "Warning %X: Macro not executed"},
    {ERRC_WARN_MACRO_NOT_EXECUTED, ERRC_WARN_MACRO_NOT_EXECUTED, "Warning: Macro %X not executed"},
    {ERRC_WARN_NOT_SENT, ERRC_WARN_NOT_SENT, "Warning %X (Not sent)"},
    {ERRC_WARN_VYK, ERRC_WARN_VYK, "Warning %X from Vyk"},
    {ERRC_TASK_WARNING, ERRC_TASK_WARNING + 3, "Warning from Task %d"},
    {ERRC_PARAM, ERRC_PARAM, "Function parameter %d is out of range"},
    {ERRC_TRAP_CORRECTED, ERRC_TRAP_CORRECTED, "Unexpected Trap (corrected) Vector %X"},
    {ERRC_DRIVER, ERRC_DRIVER, "Error %Xh calling subroutine"},
    {ERRC_DEVICE, ERRC_DEVICE, "Error %X accessing device"},
    {ERRC_HOST_COMM, ERRC_HOST_COMM, "Error in host communication (%X)"},
    {ERRC_MACRO_CANCELLED, ERRC_MACRO_CANCELLED, "Macro Command cancelled (Error %X)"},
    {ERRC_MACRO_PROCESSING, ERRC_MACRO_PROCESSING, "Macro Command %X cancelled (Processing error)"},
    {ERRC_MACRO_INVALID, ERRC_MACRO_INVALID, "Macro Command %X cancelled (Invalid command)"},
    {ERRC_MACRO_RX_TIMEOUT, ERRC_MACRO_RX_TIMEOUT, "Macro Command %X cancelled (Receive timeout)"},
    {ERRC_MACRO_TX_TIMEOUT, ERRC_MACRO_TX_TIMEOUT, "Macro Command %X cancelled (Transmit timeout)"},
    {ERRC_TASK_DEACTIVATED, ERRC_TASK_DEACTIVATED + 3, "Task %d deactivated"},
    {ERRC_TASK_CRASHED, ERRC_TASK_CRASHED + 3, "Task %d crashed"},
    {ERRC_TASK_SYSTEM_CRASH, ERRC_TASK_SYSTEM_CRASH + 3, "System crash caused by Task %d"},
    {ERRC_PREPARE, ERRC_PREPARE, "Error in Prepare %X"},
    {ERRC_TRAP_FATAL, ERRC_TRAP_FATAL, "Unexpected Trap (Not correctable) Vector %X"},
    {ERRC_SYSTEM_CRASH, ERRC_SYSTEM_CRASH, "System crash %X"},
    {ERRC_MODULE_HW, ERRC_MODULE_HW, "Module hardware error %X"},
    {ERRC_CPU, ERRC_CPU, "Error in CPU %X"},
    {ERRC_CPU_HW, ERRC_CPU_HW, "CPU-hardware-error %X"},
};

// Used when neither the message table nor a class row knows the code. It prints the whole 16-bit
// code, not just its number, so the reader still sees the class.
constexpr const char* other_code_format = "Other Error Code %Xh";

// Windows error code -> error_code, ascending by the Windows code.
constexpr lib_os_error_row os_error_table[] = {
    {0, 0x0000},    {1, 0x18E0},    {2, 0x0207},    {4, 0x0708},    {5, 0x1A08},    {6, 0x14E0},
    {8, 0x0EE0},    {11, 0x0307},   {12, 0x0E07},   {13, 0xACE0},   {14, 0x0EE0},   {19, 0x12E1},
    {20, 0x15E0},   {21, 0x36E0},   {22, 0x0E07},   {24, 0x16E0},   {29, 0x12E1},   {30, 0x0507},
    {31, 0x9BE1},   {33, 0x1908},   {50, 0x15E0},   {66, 0x15E0},   {85, 0x20E0},   {87, 0x02E0},
    {89, 0x1503},   {102, 0x1303},  {104, 0x1908},  {110, 0x0708},  {111, 0x1003},  {114, 0x14E0},
    {119, 0x0E07},  {120, 0x09E0},  {121, 0x01E3},  {122, 0x24E3},  {123, 0x0207},  {124, 0x84E0},
    {126, 0x0D08},  {127, 0x18E3},  {131, 0x9AE0},  {164, 0x0808},  {167, 0x1908},  {170, 0x20E0},
    {183, 0x20E0},  {186, 0x02E0},  {187, 0xA4E3},  {190, 0x0307},  {191, 0x0407},  {192, 0x0307},
    {193, 0x0307},  {195, 0x0307},  {212, 0x0102},  {216, 0x0407},  {232, 0xA8E0},  {487, 0x1C08},
    {534, 0xA1E0},  {995, 0x00E4},  {996, 0x84E0},  {997, 0x23E0},  {998, 0x10E1},  {1003, 0x00E4},
    {1004, 0x02E0}, {1052, 0x96E0}, {1064, 0x0608}, {1104, 0xA8E0}, {1111, 0x030D}, {1114, 0x0708},
    {1117, 0x9BE1}, {1119, 0x1707}, {1120, 0x22E0}, {1121, 0x11E0}, {1127, 0x0507}, {1132, 0x89E0},
    {1154, 0x0708}, {1157, 0x0D08}, {1200, 0x15E0}, {1201, 0x0202}, {1223, 0x1D08}, {1225, 0x0501},
    {1235, 0x00E4}, {1236, 0x0501}, {1242, 0x20E0}, {1244, 0x1A08}, {1247, 0x20E0}, {1306, 0x1903},
    {1361, 0x0DE0}, {1444, 0x1508}, {1450, 0x0EE0}, {1451, 0x0EE0}, {1452, 0x0EE0}, {1460, 0x11E0},
    {1784, 0x26E3}, {1804, 0x98E0}, {1816, 0x0EE0}, {1901, 0x21E3}, {2001, 0x0D08}, {2250, 0x0501},
    {2404, 0x20E0},
};

// The message table's order is what the lookup's binary search relies on:
// by class, then number, each code once.
constexpr u16 table_key(error_code code) {
    // The class moves into the high byte and the number into the low byte, the reverse of their
    // places in the code: 0x22D7 has class 0xD7 and number 0x22 and gives the key 0xD722.
    // Comparing the codes themselves would mix the classes, since 0x0501 is larger than 0x0302
    // although class 1 comes before class 2.
    return static_cast<u16>(error_class_of(code) << 8 | error_number_of(code));
}

// Evaluated by the compiler through the static_assert behind it, so a badly placed row fails the
// build instead of making lookups miss at run time.
constexpr bool message_table_is_sound() {
    // Rows of class ERRC_DRIVER are counted apart because that class also has a class row: a lost
    // row there would still produce a text, just the general one, and would be easy to overlook.
    int driver_rows = 0;
    for (std::size_t i = 0; i < std::size(message_table); ++i) {
        // Equal keys are refused as well as falling ones, so a code entered twice is caught. The
        // first row has no predecessor and is not compared.
        if (i > 0 && table_key(message_table[i - 1].code) >= table_key(message_table[i].code))
            return false;
        // The size leaves out the terminating zero, so the text must be strictly shorter than the
        // message. The unbounded strcpy in lib_error_message relies on this.
        if (std::string_view(message_table[i].text).size() >= LIB_MESSAGE_SIZE) return false;
        if (error_class_of(message_table[i].code) == ERRC_DRIVER) ++driver_rows;
    }
    // Both totals are fixed on purpose: whoever adds or removes a row must change the first one,
    // and the second too if the row is of class ERRC_DRIVER.
    return std::size(message_table) == 153 && driver_rows == 58;
}
static_assert(message_table_is_sound(),
              "the message table is out of order, has a text too long or lost a row");

// A format, its placeholder replaced by up to four digits (task numbers
// reach 1023, codes 0xFFFF), must fit a message.
constexpr bool format_fits(const char* format) {
    // The two placeholder characters drop out and four digits come in: "Task %d crashed" has 15
    // characters and needs 15 - 2 + 4 = 17, as in "Task 1023 crashed". The strict comparison
    // leaves a place for the zero.
    std::string_view f(format);
    // With equal first and last positions there is at most one percent sign. A format without any
    // would pass that test too, as both searches then give npos, so the next condition demands
    // that a known placeholder is really there. print_format depends on it when it uses the result
    // of strchr unchecked.
    return f.size() - 2 + 4 < LIB_MESSAGE_SIZE && f.find('%') == f.rfind('%') &&
           (f.find("%d") != f.npos || f.find("%X") != f.npos);
}
// Checks what the linear search and print_format take for granted about the rows: usable ranges,
// no class claimed twice, and formats that fit.
constexpr bool class_rows_are_sound() {
    for (std::size_t i = 0; i < std::size(class_rows); ++i) {
        // A row whose first lies above its last could never match a class, so it is treated as a
        // mistake in the table.
        if (class_rows[i].first > class_rows[i].last || !format_fits(class_rows[i].format))
            return false;
        // Comparing neighbours is enough: if each row begins above the end of the one before it,
        // no two rows anywhere in the table can overlap.
        if (i > 0 && class_rows[i - 1].last >= class_rows[i].first) return false;
    }
    // The fallback format is not part of class_rows, but it goes through the same print_format and
    // so has to meet the same limits.
    return format_fits(other_code_format);
}
static_assert(class_rows_are_sound(),
              "a class row overlaps another or its format does not fit a message");

// lib_map_os_error searches this table by halves, so the Windows codes must rise strictly. The
// mapped codes are free to repeat: 8 and 14 both give 0x0EE0.
constexpr bool os_error_table_is_sound() {
    for (std::size_t i = 1; i < std::size(os_error_table); ++i)
        if (os_error_table[i - 1].os_error >= os_error_table[i].os_error) return false;
    // The total changes with each row added or removed; it catches a row dropped by accident,
    // which the order test alone would not notice.
    return std::size(os_error_table) == 97;
}
static_assert(os_error_table_is_sound(), "the Windows error table is out of order or lost a row");

// Writes format with its one placeholder replaced by value into out.
void print_format(char (&out)[LIB_MESSAGE_SIZE], const char* format, u32 value) {
    // The pointer is not tested for null, because format_fits has proved a placeholder in the
    // formats of this file. A format from elsewhere would need its own check.
    const char* mark = std::strchr(format, '%');
    std::size_t head = static_cast<std::size_t>(mark - format);
    std::memcpy(out, format, head);
    // The digits go straight to their final place in the message, so no second buffer is needed.
    char* digits = out + head;
    // to_chars writes no terminating zero and no leading zeros, and returns the position behind
    // the last digit. Anything other than 'd' after the percent sign means base 16.
    auto [end, ec] = std::to_chars(digits, out + LIB_MESSAGE_SIZE, value, mark[1] == 'd' ? 10 : 16);
    (void)ec;  // the static checks above keep the digits inside the message
    // to_chars gives lower-case hexadecimal digits while the texts want upper case. The loop ends
    // at the last digit, so the letters of the format itself are not changed.
    for (char* c = digits; c < end; ++c)
        if (*c >= 'a' && *c <= 'f') *c = static_cast<char>(*c - 'a' + 'A');
    // Skips the percent sign and its letter and appends the rest together with its zero, which
    // ends the message. With the value 0xA5, "Error %Xh calling subroutine" becomes "Error A5h
    // calling subroutine".
    std::strcpy(end, mark + 2);
}

}  // namespace

// Looks for a text in three steps, from the most exact to the most general: the code's own row,
// the row of its class, then the fallback. The order matters, because a code of class ERRC_DRIVER
// with its own text would otherwise get the general class text. The message is filled on each
// path.
lib_message lib_error_message(error_code code) {
    lib_message m{};
    const u8 cls = error_class_of(code);
    const u8 number = error_number_of(code);

    // Finds the first row whose key is not below that of the code, which is the matching row only
    // if the code is in the table.
    auto row =
        std::lower_bound(std::begin(message_table), std::end(message_table), table_key(code),
                         [](const lib_message_row& r, u16 key) { return table_key(r.code) < key; });
    // For an absent code the search stops at its neighbour: 0x21D7 has the key 0xD721 and lands on
    // the row of 0x22D7. Without the comparison it would get that row's text. The end test comes
    // first, as the end position must not be read.
    if (row != std::end(message_table) && row->code == code) {
        std::strcpy(m.text, row->text);
        return m;
    }
    for (const class_row& c : class_rows) {
        if (cls >= c.first && cls <= c.last) {
            // For a row of one class the second term is zero and the number is printed alone. In a
            // task row, number 44 in the second class value gives 44 + 256 x 1 = 300, so the text
            // reads "Task 300 crashed".
            print_format(m.text, c.format, number + 256u * (cls - c.first));
            return m;
        }
    }
    // Leading zeros are not printed: a code 0x0012 that gets this far appears as "12h".
    print_format(m.text, other_code_format, code);
    // Set on this path alone. It tells the caller that the text is only the generic one, though
    // the message is still complete and can be shown.
    m.result = LIB_ERR_NO_TEXT;
    return m;
}

// Turns a Windows error code, such as the GetLastError value after a failed DeviceIoControl, into
// a code of this library. Zero has a row of its own and gives 0x0000, not the fallback.
error_code lib_map_os_error(u32 os_error) {
    auto row =
        std::lower_bound(std::begin(os_error_table), std::end(os_error_table), os_error,
                         [](const lib_os_error_row& r, u32 key) { return r.os_error < key; });
    // The search may stop at the next higher code, so equality is tested: 5 gives 0x1A08, but 3
    // has no row, stops at the row of 4 and is refused here.
    if (row != std::end(os_error_table) && row->os_error == os_error) return row->code;
    // Unlisted codes all become this one value, so the original Windows code can't be recovered
    // from the result.
    return ERR_DRIVER_FAILURE;
}

// Both functions hand out a view of the static table, not a copy. It stays valid for as long as
// the library is loaded, and its rows are read-only.
std::span<const lib_message_row> lib_message_table() { return message_table; }
std::span<const lib_os_error_row> lib_os_error_table() { return os_error_table; }

// On entry size holds the capacity of text in bytes, on return the number of bytes copied. The
// return value says whether a specific text was found, not whether it fitted.
CE_EXPORT u32 kob_get_error_message(u16 code, u16* size, char* text) {
    // The message is built before the pointers are looked at, so a caller that passes null still
    // learns the result for the code.
    const lib_message m = lib_error_message(code);
    // An absent size or text copies nothing (the caller has no room).
    if (size == nullptr) return m.result;
    // The size is set to zero here so that the caller does not take its old capacity for a count
    // of copied bytes.
    if (text == nullptr) {
        *size = 0;
        return m.result;
    }
    // A capacity above the text's length takes the whole text with its
    // zero; a smaller one takes that many characters without a zero.
    const std::size_t length = std::strlen(m.text) + 1;
    // The length counts the zero: "No Error" gives 9. A capacity of 20 is lowered to 9, a capacity
    // of 9 stays and still includes the zero, and a capacity of 8 copies the eight letters alone.
    // The cast loses nothing, because the length is below a 16-bit value at this point.
    if (length < *size) *size = static_cast<u16>(length);
    // The count is now the smaller of capacity and length, so neither the caller's buffer nor the
    // message is overrun; a capacity of zero copies nothing.
    std::memcpy(text, m.text, *size);
    // A shortened text returns the same result as a full one, so a caller with a small buffer has
    // to allow for a missing zero itself.
    return m.result;
}
