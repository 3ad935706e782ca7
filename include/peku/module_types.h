// The module-type table: which driver file serves which module type, shared
// by the host driver and both roads of the library. One row list gives both
// 41-row tables (40 types and the end row); the kernel road's file names end
// in "_peku.dll" (mdda24_peku.dll), the device road's in ".dll" (mdda24.dll).
#pragma once

#include "peku/record.h"
#include "peku/types.h"

// MDD keys. Keys below MDD_KEY_NO_MODULE_FIRST or from MDD_KEY_NO_MODULE_END
// on name drivers of modules on the bus; the keys between name drivers
// without module hardware.
constexpr u16 MDD_KEY_BASE = 0x8000;  // + module id
constexpr u16 MDD_KEY_A15 = 0x8015;   // two rows, chosen by the module variant
constexpr u16 MDD_KEY_MESSAGE = 0x8FFF;
constexpr u16 MDD_KEY_TEST = 0xA012;
constexpr u16 MDD_KEY_NO_MODULE_FIRST = 0x8FFF;
constexpr u16 MDD_KEY_NO_MODULE_END = 0xC000;
constexpr u16 MDD_KEY_END = 0xFFFF;  // ends the table
constexpr u16 MODULE_ID_NONE = 0xFFFF;

constexpr bool mdd_key_has_module(u16 key) {
    return key < MDD_KEY_NO_MODULE_FIRST || key >= MDD_KEY_NO_MODULE_END;
}

// A driver's kernel task number: 0x200 + the slot address, 0x200 alone for
// the message driver.
constexpr u16 TASK_KEY_SLOT = 0x200;
constexpr u16 mdd_task_number(u16 key, u16 slot_address) {
    return key == MDD_KEY_MESSAGE ? TASK_KEY_SLOT : static_cast<u16>(TASK_KEY_SLOT + slot_address);
}

constexpr u32 MODULE_CODE_CHARS = 4;
constexpr u32 MODULE_FILE_CHARS = 20;
// Naturally aligned (every field of two bytes), so that its texts can be
// handed on as char16_t pointers; the checks hold the layout.
struct module_type_entry {
    u16 module_id;  // as the module reports it; MODULE_ID_NONE: no module hardware
    u16 key;        // MDD_KEY_END ends the table
    char16_t code[MODULE_CODE_CHARS];  // module type code, zero-terminated ("A0E")
    char16_t file[MODULE_FILE_CHARS];  // driver file name, zero-terminated
};
PEKU_CHECK_SIZE(module_type_entry, 52);
PEKU_CHECK_OFFSET(module_type_entry, key, 2);
PEKU_CHECK_OFFSET(module_type_entry, code, 4);
PEKU_CHECK_OFFSET(module_type_entry, file, 12);
static_assert(alignof(module_type_entry) == 2);

namespace peku {

// One row of the list: module id, key, code and the file name's stem.
struct module_type_row {
    u16 module_id;
    u16 key;
    char code[MODULE_CODE_CHARS];
    char stem[8];
};

constexpr u32 MODULE_TYPE_ROWS = 40;
inline constexpr module_type_row MODULE_TYPE_LIST[MODULE_TYPE_ROWS + 1] = {
    {0x000E, 0x800E, "A0E", "mdda0e"}, {0x0010, 0x8010, "A10", "mdda10"},
    {0x0014, 0x8014, "A14", "mdda14"}, {0x0015, 0x8015, "A15", "mdda15"},
    {0x0015, 0x8015, "B15", "mddb15"}, {0x0018, 0x8018, "A18", "mdda18"},
    {0x0019, 0x8019, "A19", "mdda19"}, {0x001A, 0x801A, "A1A", "mdda1a"},
    {0x001B, 0x801B, "A1B", "mdda1b"}, {0x001C, 0x801C, "A1C", "mdda1c"},
    {0x001D, 0x801D, "A1D", "mdda1d"}, {0x0020, 0x8020, "A20", "mdda20"},
    {0x0024, 0x8024, "A24", "mdda24"}, {0x0028, 0x8028, "A28", "mdda28"},
    {0x002A, 0x802A, "A2A", "mdda2a"}, {0x002B, 0x802B, "A2B", "mdda2b"},
    {0x002C, 0x802C, "A2C", "mdda2c"}, {0x002D, 0x802D, "A2D", "mdda2d"},
    {0x002E, 0x802E, "A2E", "mdda2e"}, {0x0030, 0x8030, "A30", "mdda30"},
    {0x0032, 0x8032, "A32", "mdda32"}, {0x0032, 0x8132, "B32", "mddb32"},
    {0x0036, 0x8036, "A36", "mdda36"}, {0x003A, 0x803A, "A3A", "mdda3a"},
    {0x0044, 0x8044, "A44", "mdda44"}, {0x0051, 0x8051, "A51", "mdda51"},
    {0x0052, 0x8052, "A52", "mdda52"}, {0x0054, 0x8054, "A54", "mdda54"},
    {0x0058, 0x8058, "A58", "mdda58"}, {0x005B, 0x805B, "A5B", "mdda5b"},
    {0x0070, 0x8070, "A70", "mdda70"}, {0x0080, 0x8080, "A80", "mdda80"},
    {0x00F1, 0x80F1, "AF1", "mddaf1"}, {0x00F3, 0x80F3, "AF3", "mddaf3"},
    {0x00F4, 0x80F4, "AF4", "mddaf4"}, {0x00EE, 0x80EE, "AEE", "mddaee"},
    {0x004A, 0x804A, "A4A", "mdda4a"}, {0x0078, 0x8078, "A78", "mdda78"},
    {0xFFFF, 0x8FFF, "SMM", "mddsmm"}, {0xFFFF, 0xA012, "TMD", "mddtmd"},
    {0xFFFF, 0xFFFF, "", ""},
};

using module_type_table = module_type_entry[MODULE_TYPE_ROWS + 1];

struct module_type_tables {
    module_type_table rows;
};

// The table of one road: every row's file is its stem followed by suffix.
constexpr module_type_tables make_module_type_table(const char* suffix) {
    module_type_tables t{};
    for (u32 i = 0; i <= MODULE_TYPE_ROWS; ++i) {
        const module_type_row& r = MODULE_TYPE_LIST[i];
        module_type_entry& e = t.rows[i];
        e.module_id = r.module_id;
        e.key = r.key;
        for (u32 k = 0; k < MODULE_CODE_CHARS; ++k) e.code[k] = static_cast<char16_t>(r.code[k]);
        if (!r.stem[0]) continue;  // the end row has no file
        u32 n = 0;
        for (const char* s = r.stem; *s; ++s) e.file[n++] = static_cast<char16_t>(*s);
        for (const char* s = suffix; *s; ++s) e.file[n++] = static_cast<char16_t>(*s);
    }
    return t;
}

// The kernel road's table (the host driver's and the library's on link
// kind 6) and the device road's (link kind 5).
inline constexpr module_type_tables MODULE_TYPES_KERNEL = make_module_type_table("_peku.dll");
inline constexpr module_type_tables MODULE_TYPES_DEVICE = make_module_type_table(".dll");

// Only key 0x8015 needs the module's variant to choose its row.
constexpr bool module_type_needs_variant(u16 key) { return key == MDD_KEY_A15; }

// The first row of the table whose key is key; for key 0x8015 a variant
// below 3 or equal to 7 takes the row whose code does not begin with 'A'
// (B15), any other variant the row whose code does (A15), and a row the rule
// rejects is passed over. Null when no row fits.
constexpr const module_type_entry* find_module_type(const module_type_tables& table, u16 key,
                                                    u16 variant) {
    for (const module_type_entry& e : table.rows) {
        if (e.key == MDD_KEY_END) break;
        if (e.key != key) continue;
        if (module_type_needs_variant(key)) {
            const bool wants_a = variant >= 3 && variant != 7;
            if ((e.code[0] == u'A') != wants_a) continue;
        }
        return &e;
    }
    return nullptr;
}

}  // namespace peku
