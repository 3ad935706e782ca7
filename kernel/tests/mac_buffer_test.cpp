// The buffer macros against the kernel's FIFO buffers: creation, status,
// scalar and block transfers, peeking, and deletion.
#include <gtest/gtest.h>

#include "buffer.h"
#include "handler_fixture.h"
#include "macro.h"

namespace {

using namespace ktest;

struct BufferMacros : Handlers {};

}  // namespace

TEST_F(BufferMacros, EveryFormOnOneBuffer) {
    // Kind 1, id 2 (also the alignment exponent), 16 bytes: index 0.
    const bytes index = le32(0);
    auto get = [&](u8 form, u16 count, u8 mode) {
        return cat({{0x67, form}, le16(count), {mode, 0}, index});
    };
    auto set = [&](u8 form, bytes data) {
        return cat({{0x6B, form}, le16(static_cast<u16>(8 + data.size())), {0, 0}, index, data});
    };
    expect_replies({
        {cat({{0x60, 0x8A, 1, 2}, le32(0), le32(16)}), cat({{0x60, 10}, index, le32(16)})},
        {cat({{0x63, 0x84}, index}), cat({{0x63, 10}, le32(0), le32(16)})},
        {cat({{0x68, 0x05}, index, {0x11}}), {0x68, 2}},
        {cat({{0x69, 0x06}, index, {0x21, 0x22}}), {0x69, 2}},
        {cat({{0x6A, 0x08}, index, {0x31, 0x32, 0x33, 0x34}}), {0x6A, 2}},
        {cat({{0x63, 0x84}, index}), cat({{0x63, 10}, le32(7), le32(9)})},
        {cat({{0x64, 0x14}, index}), {0x64, 3, 0x11}},
        {cat({{0x65, 0x24}, index}), {0x65, 4, 0x21, 0x22}},
        {cat({{0x66, 0x44}, index}), {0x66, 6, 0x31, 0x32, 0x33, 0x34}},
        {cat({{0x64, 0x14}, index}), {0x64, 0, 0xD7, 0x25}},
        // Blocks: all or nothing, or what fits (the bytes not taken).
        {set(0x0F, {1, 2, 3, 4, 5, 6}), {0x6B, 2}},
        {set(0x0F, bytes(11, 9)), {0x6B, 0, 0xD7, 0x24}},
        {set(0x2E, bytes(12, 7)), {0x6B, 4, 2, 0}},
        // 0xF8 takes exactly count bytes; the peek bit leaves them there.
        {get(0xF8, 3, 0x02), {0x67, 1, 7, 0, 1, 2, 3}},
        {get(0xF8, 3, 0x00), {0x67, 1, 7, 0, 1, 2, 3}},
        {get(0xF8, 14, 0x00), {0x67, 0, 0xD7, 0x25}},
        // 0xE8 takes what is there up to count.
        {get(0xE8, 5, 0x02), {0x67, 1, 9, 0, 4, 5, 6, 7, 7}},
        {get(0xE8, 20, 0x00), cat({{0x67, 1, 17, 0}, {4, 5, 6}, bytes(10, 7)})},
        {get(0xE8, 4, 0x00), {0x67, 1, 4, 0}},
        {get(0xE8, 61, 0x00), {0x67, 0, 0xE5, 0x67}},
        {cat({{0x63, 0x84}, index}), cat({{0x63, 10}, le32(0), le32(16)})},
        {cat({{0x68, 0x05}, index, {0x55}}), {0x68, 2}},
        {cat({{0x62, 0x04}, index}), {0x62, 2}},
        {cat({{0x63, 0x84}, index}), cat({{0x63, 10}, le32(0), le32(16)})},
        {cat({{0x61, 0x04}, index}), {0x61, 2}},
        // A deleted or unknown buffer.
        {cat({{0x63, 0x84}, index}), {0x63, 0, 0xD7, 0x22}},
        {cat({{0x68, 0x05}, le32(256), {1}}), {0x68, 0, 0xD7, 0x22}},
        {cat({{0x60, 0x8A, 0, 2}, le32(0), le32(16)}), {0x60, 0, 0xDE, 0x00}},
        {cat({{0x67, 0xF4}, le16(1), {0, 0}}), {0x67, 0, 0xE0, 0x09}},
        {cat({{0x6B, 0x0E}, le16(8), {0, 0}, index}), {0x6B, 0, 0xE0, 0x09}},
    });
}
