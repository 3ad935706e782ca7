// Fixed-width names used by every subsystem, and the data-model checks the
// records rely on: 32-bit pointers and little-endian byte order, as on the
// CPU module.
#pragma once

#include <cstddef>
#include <cstdint>

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i8 = std::int8_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

static_assert(sizeof(void*) == 4, "the system is built for a 32-bit data model (ILP32)");
static_assert(sizeof(long) == 4, "the system is built for a 32-bit data model (ILP32)");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "records are little-endian");

// An address as the records carry it: a u32 that holds a real pointer.
inline u32 addr_of(const volatile void* p) {
    return static_cast<u32>(reinterpret_cast<std::uintptr_t>(p));
}
template <typename T = void>
inline T* ptr_at(u32 a) {
    return reinterpret_cast<T*>(static_cast<std::uintptr_t>(a));
}
