// Macro handlers that need no kernel service: synchronisation and the type
// check.
#include "macro.h"

namespace {
void sync(macro_call& m) { m.ok(); }
constexpr macro_form sync_forms[] = {{0x00, 2, 2, sync}};

void type_check(macro_call& m) { k_put16(m.reply_short(4), 0x0016); }
constexpr macro_form type_check_forms[] = {{0x20, 2, 4, type_check}};
}  // namespace

K_MACRO_HANDLER(MAC_SYNC, mac_sync, sync_forms);
K_MACRO_HANDLER(MAC_TYPE_CHECK, mac_type_check, type_check_forms);
