// The message driver's open record as the tests and benchmarks fill it.
#pragma once

#include "peku/message.h"

namespace testsupport {

// An open record of a message channel, its unread bytes zero.
inline smm_open_record message_open_record(u16 kind, u16 flags, u16 key, u16 queue, u16 word,
                                           u32 tag) {
    smm_open_record r{};
    r.kind = kind;
    r.flags = flags;
    r.queue_key = key;
    r.queue_id = queue;
    r.notify_word = word;
    r.tag = tag;
    return r;
}

}  // namespace testsupport
