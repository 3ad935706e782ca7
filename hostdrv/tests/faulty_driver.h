// The driver libraries that fail one of the loaders' checks each, as the
// loaders' tests install them: the build, the module type row whose file it
// stands in for (key and module id), and the code a slot load answers.
#pragma once

#include "peku/error_code.h"
#include "peku/types.h"

struct faulty_driver {
    const char* what;
    const char* build;  // a file of the test driver folder
    const char* file;   // the row's driver file name
    u16 key, module_id;
    error_code answer;
};

// One row per build: FAULTY_ENDLESS_REVISIONS, FAULTY_NO_DESCRIPTOR,
// FAULTY_OLD_DESCRIPTOR.
constexpr faulty_driver FAULTY_DRIVERS[] = {
    {"a revision list without an end row", "tst_mdd_endless_revisions.dll", "mdda0e_peku.dll",
     0x800E, 0x0E, ERR_MDD_VARIANT},
    {"no descriptor", "tst_mdd_no_descriptor.dll", "mdda10_peku.dll", 0x8010, 0x10,
     ERR_NOT_ENOUGH_MEMORY},
    {"the descriptor of an older kernel", "tst_mdd_old_descriptor.dll", "mdda14_peku.dll", 0x8014,
     0x14, ERR_MDD_VERSION},
};

// The control code that answers how many revision rows were asked.
constexpr u32 FAULTY_REVISIONS_ASKED = 7;
