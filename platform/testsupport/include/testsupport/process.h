// The simulated Windows CE's processes and interrupt chain as the tests use
// them.
#pragma once

#include <windows.h>

#include "peku/types.h"

namespace testsupport {

// The calling thread belongs to process pid while the object lives, then to
// the default process again.
class InProcess {
  public:
    explicit InProcess(u32 pid);
    ~InProcess();
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;
};

// Loads a board library into the interrupt chain by its \Windows file name,
// with its ISRHandler entry, as the board's drivers load the kernel.
HANDLE load_chain_library(const char16_t* file);

}  // namespace testsupport
