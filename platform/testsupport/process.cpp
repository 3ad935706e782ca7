/*
 * Both parts forward to the simulated Windows CE; nested InProcess scopes don't restore the outer
 * pid, since leaving enters 0.
 */
#include "testsupport/process.h"

#include <pkfuncs.h>

#include "sim/wince.h"

namespace testsupport {

InProcess::InProcess(u32 pid) { sim::wince::enter_process(pid); }
InProcess::~InProcess() { sim::wince::enter_process(0); }

HANDLE load_chain_library(const char16_t* file) {
    return LoadIntChainHandler(file, u"ISRHandler", 0);
}

}  // namespace testsupport
