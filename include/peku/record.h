// Packed little-endian records whose size and field offsets are checked at
// compile time. Every record that crosses a process, the kernel boundary or
// the hardware is declared with PEKU_RECORD and followed by its checks:
//
//   struct PEKU_RECORD macro_header { u8 command; u8 length_code; };
//   PEKU_CHECK_SIZE(macro_header, 2);
//   PEKU_CHECK_OFFSET(macro_header, length_code, 1);
#pragma once

#include <cstddef>

#include "peku/types.h"

#define PEKU_RECORD __attribute__((packed))

// Predicates, usable in static_assert and in tests of the checks themselves.
#define PEKU_SIZE_IS(type, n) (sizeof(type) == static_cast<std::size_t>(n))
#define PEKU_OFFSET_IS(type, field, n) (offsetof(type, field) == static_cast<std::size_t>(n))

#define PEKU_CHECK_SIZE(type, n) \
    static_assert(PEKU_SIZE_IS(type, n), "record " #type " must be " #n " bytes")
// clang-format off
#define PEKU_CHECK_OFFSET(type, field, n) \
    static_assert(PEKU_OFFSET_IS(type, field, n), "field " #type "." #field " must be at byte " #n)
// clang-format on
