// The task library whose install a test holds: its answer to the init-entry
// code (259) waits until the test sets the event of this name.
#pragma once

#include "peku/types.h"

constexpr char16_t HELD_TASK_RELEASE[] = u"held task release";
constexpr u16 HELD_TASK_PROGRAM = 0x0790;
