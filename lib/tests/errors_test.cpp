// The error texts and the Windows error map: one case per class and class
// row, the number formats, the class boundaries, codes without a text, the
// bounded copy of kob_get_error_message and the map's edges.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "errors.h"
#include "kobwce.h"

namespace {

struct text_case {
    error_code code;
    const char* text;
    error_code result;
};

constexpr text_case text_cases[] = {
    // Rows of their own, one or more per class.
    {0x0000, "No Error", 0},
    {0x0501, "The connection to the target is off", 0},
    {0x0B02, "Software-Reset failed. Reset board by hardware", 0},
    {0x1F03, "Synchronous callback functions are not available on host-PCs", 0},
    {0x1907, "The Interrupt manager (Filename intserv.exe) could not be found",
     0},  // 63 characters
    {0x1F08, "No correction data available for this channel", 0},
    {0x0D0D, "Error in eeprom access", 0},
    {0x00CF, "Board has been reset", 0},
    {0x94E0, "The CPS is not the correct type", 0},
    {0xC0E0, "No OS selected, alignment problems likely ", 0},  // ends with a blank
    // Classes with rows of their own and a class row: the rows win.
    {0x22D7, "Buffer locked: write in progress", 0},
    {0x25D7, "Not enough data in buffer", 0},
    {0x21D7, "Warning 21 from Vyk", 0},
    {0x26D7, "Warning 26 from Vyk", 0},
    {0x14E0, "The handle is invalid", 0},
    {0x13E0, "Error 13h calling subroutine", 0},
    {0x00E0, "Error 0h calling subroutine", 0},
    {0x80E1, "No module on the specified slot", 0},
    {0x10E1, "Error 10 accessing device", 0},
    // Class rows: %d decimal, %X upper-case hexadecimal without leading zeros.
    {ERR_PATH_TOO_LONG, "Parameter with offset 1 is out of range", 0},
    {0xFF04, "Parameter with offset 255 is out of range", 0},
    {0x0C05, "EEPROM word with offset 12 is out of range", 0},
    {0x0AD0, "Warning A: Macro executed", 0},
    {0xFFD1, "Warning: Macro FF executed", 0},
    {0x00D2, "Warning 0: Macro not executed", 0},
    {0x43D3, "Warning: Macro 43 not executed", 0},
    {0x01D4, "Warning 1 (Not sent)", 0},
    {0x05DE, "Function parameter 5 is out of range", 0},
    {0xABDF, "Unexpected Trap (corrected) Vector AB", 0},
    {0x02E2, "Error in host communication (2)", 0},
    {0x01E3, "Macro Command cancelled (Error 1)", 0},
    {ERR_TRANSPORT, "Macro Command 0 cancelled (Processing error)", 0},
    {0x43E5, "Macro Command 43 cancelled (Invalid command)", 0},
    {0x7EE6, "Macro Command 7E cancelled (Receive timeout)", 0},
    {0x77E7, "Macro Command 77 cancelled (Transmit timeout)", 0},
    {0x0CF9, "Error in Prepare C", 0},
    {0x06FA, "Unexpected Trap (Not correctable) Vector 6", 0},
    {0xBEFB, "System crash BE", 0},
    {0x10FD, "Module hardware error 10", 0},
    {0x00FE, "Error in CPU 0", 0},
    {0xFFFF, "CPU-hardware-error FF", 0},
    // Task classes: task = number + 256 x (class - first class of the group).
    {0x00D8, "Warning from Task 0", 0},
    {0x01D9, "Warning from Task 257", 0},
    {0xFFDB, "Warning from Task 1023", 0},
    {0x00E8, "Task 0 deactivated", 0},
    {0x01E9, "Task 257 deactivated", 0},
    {0xFFEB, "Task 1023 deactivated", 0},
    {0x05EC, "Task 5 crashed", 0},
    {0x03EF, "Task 771 crashed", 0},
    {0x00F0, "System crash caused by Task 0", 0},
    {0x02F2, "System crash caused by Task 514", 0},
    {0xFFF3, "System crash caused by Task 1023", 0},
    // No row and no class row: the full code printed, result 0x1603.
    {ERR_SETTINGS, "Other Error Code 2008h", LIB_ERR_NO_TEXT},
    {LIB_ERR_NO_TEXT, "Other Error Code 1603h", LIB_ERR_NO_TEXT},
    {0x0006, "Other Error Code 6h", LIB_ERR_NO_TEXT},
    {0x0100, "Other Error Code 100h", LIB_ERR_NO_TEXT},  // class 0 has only success
    {0x0001, "Other Error Code 1h", LIB_ERR_NO_TEXT},    // a listed class, number not listed
    {0x0301, "Other Error Code 301h", LIB_ERR_NO_TEXT},
    {0x01CF, "Other Error Code 1CFh", LIB_ERR_NO_TEXT},
    // The classes just outside the class rows' ranges.
    {0x01CE, "Other Error Code 1CEh", LIB_ERR_NO_TEXT},
    {0x01D5, "Other Error Code 1D5h", LIB_ERR_NO_TEXT},
    {0x01D6, "Other Error Code 1D6h", LIB_ERR_NO_TEXT},
    {0x01DC, "Other Error Code 1DCh", LIB_ERR_NO_TEXT},
    {0x01DD, "Other Error Code 1DDh", LIB_ERR_NO_TEXT},
    {0x01F4, "Other Error Code 1F4h", LIB_ERR_NO_TEXT},
    {0x01F8, "Other Error Code 1F8h", LIB_ERR_NO_TEXT},
    {0x01FC, "Other Error Code 1FCh", LIB_ERR_NO_TEXT},
    {0xFF06, "Other Error Code FF06h", LIB_ERR_NO_TEXT},
};

TEST(ErrorMessage, TextAndResultOfEveryKindOfCode) {
    for (const text_case& c : text_cases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code);
        char text[100];
        std::memset(text, 'x', sizeof text);
        u16 size = sizeof text;
        EXPECT_EQ(kob_get_error_message(c.code, &size, text), c.result);
        EXPECT_STREQ(text, c.text);
        EXPECT_EQ(size, std::strlen(c.text) + 1);
    }
}

TEST(ErrorMessage, CopyIsBoundedByTheCapacity) {
    struct copy_case {
        u16 capacity;
        u16 size_after;
        bool terminated;
    };
    // "No Error" is 8 characters, 9 bytes with its zero.
    for (const copy_case& c :
         {copy_case{100, 9, true}, copy_case{10, 9, true}, copy_case{9, 9, true},
          copy_case{8, 8, false}, copy_case{5, 5, false}, copy_case{1, 1, false},
          copy_case{0, 0, false}}) {
        SCOPED_TRACE(testing::Message() << "capacity " << c.capacity);
        char text[16];
        std::memset(text, 'x', sizeof text);
        u16 size = c.capacity;
        EXPECT_EQ(kob_get_error_message(ERR_OK, &size, text), 0u);
        EXPECT_EQ(size, c.size_after);
        EXPECT_EQ(std::string(text, c.size_after),
                  std::string("No Error", 9).substr(0, c.size_after));
        EXPECT_EQ(text[c.size_after], 'x');  // nothing written past *size
        if (c.size_after > 0) {
            EXPECT_EQ(text[c.size_after - 1] == '\0', c.terminated);
        }
    }
}

TEST(ErrorMessage, CutTextOfAnUnknownCodeKeepsItsResult) {
    char text[8];
    std::memset(text, 'x', sizeof text);
    u16 size = 6;
    EXPECT_EQ(kob_get_error_message(0x0006, &size, text), LIB_ERR_NO_TEXT);
    EXPECT_EQ(size, 6);
    EXPECT_EQ(std::string(text, 7), "Other x");
}

TEST(ErrorMessage, AbsentSizeOrTextCopiesNothing) {
    char text[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(kob_get_error_message(0x0000, nullptr, text), 0u);
    EXPECT_EQ(text[0], 'x');
    u16 size = 50;
    EXPECT_EQ(kob_get_error_message(0x0006, &size, nullptr), LIB_ERR_NO_TEXT);
    EXPECT_EQ(size, 0);
}

TEST(ErrorMessage, EveryRowIsFoundOnceWithItsOwnText) {
    std::set<error_code> seen;
    for (const lib_message_row& row : lib_message_table()) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << row.code);
        EXPECT_TRUE(seen.insert(row.code).second) << "listed twice";
        const lib_message m = lib_error_message(row.code);
        EXPECT_EQ(m.result, 0);
        EXPECT_STREQ(m.text, row.text);
    }
}

TEST(OsErrorMap, EdgesOfTheTable) {
    struct map_case {
        u32 os_error;
        error_code code;
    };
    for (const map_case& c : {
             map_case{0, ERR_OK},
             map_case{1, 0x18E0},  // first non-zero row
             map_case{2, ERR_FILE_NOT_FOUND},
             map_case{3, ERR_DRIVER_FAILURE},  // path not found: not in the table
             map_case{87, ERR_LIB_DRIVER_PARAM},
             map_case{995, ERR_TRANSPORT},
             map_case{998, 0x10E1},  // into a class row's class
             map_case{1460, 0x11E0},
             map_case{2001, ERR_MDD_NOT_LOADED},
             map_case{2404, ERR_DEVICE_IN_USE},  // last row
             map_case{2405, ERR_DRIVER_FAILURE},
             map_case{0x10002, ERR_DRIVER_FAILURE},  // a row's value in the low 16 bits only
             map_case{0xFFFFFFFF, ERR_DRIVER_FAILURE},
         }) {
        SCOPED_TRACE(testing::Message() << "Windows error " << c.os_error);
        EXPECT_EQ(lib_map_os_error(c.os_error), c.code);
    }
}

TEST(OsErrorMap, EveryWindowsCodeIsListedOnce) {
    std::set<u32> seen;
    for (const lib_os_error_row& row : lib_os_error_table()) {
        EXPECT_TRUE(seen.insert(row.os_error).second) << row.os_error << " listed twice";
        EXPECT_EQ(lib_map_os_error(row.os_error), row.code) << row.os_error;
    }
}

}  // namespace
