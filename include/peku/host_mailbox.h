// The host mailbox: the shared pages through which the kernel hands a host
// command (HOST_*) to the host driver's host-service thread and takes its
// reply back. The kernel knows the pages by their kernel address, the host
// driver by its process address. Ownership passes by the state word alone,
// and every change of it is an interlocked exchange:
//
//   HSB_IDLE -> HSB_REQUEST (the kernel queued a frame)
//            -> HSB_TAKEN (the host-service thread took it)
//            -> HSB_REPLY_READY (the host wrote its reply)
//            -> HSB_IDLE (the kernel handed the reply to MAC_HOST_REPLY)
#pragma once

#include "peku/error_code.h"
#include "peku/record.h"
#include "peku/types.h"

constexpr u32 HOST_MAILBOX_PAGES = 6;
constexpr u32 HOST_MAILBOX_SIZE = HOST_MAILBOX_PAGES * 4096;
constexpr u32 HOST_MAILBOX_REQUEST_SIZE = 10240;  // the request frame area
constexpr u32 HOST_MAILBOX_REPLY_SIZE = 14316;    // the reply frame area

// States of the state word.
constexpr u32 HSB_IDLE = 0;
constexpr u32 HSB_REQUEST = 1;
constexpr u32 HSB_TAKEN = 2;
constexpr u32 HSB_REPLY_READY = 3;

struct PEKU_RECORD host_mailbox {
    u32 state;                              // HSB_*; changed only by interlocked exchange
    u32 queued_at;                          // OS-timer count when the request was queued
    u32 request_length;                     // bytes of the request frame
    u32 reply_length;                       // bytes of the reply frame
    u32 reply_capacity;                     // the sender's reply capacity
    u8 request[HOST_MAILBOX_REQUEST_SIZE];  // the request frame as the sender sent it
    u8 reply[HOST_MAILBOX_REPLY_SIZE];      // the reply frame
};
PEKU_CHECK_SIZE(host_mailbox, HOST_MAILBOX_SIZE);
PEKU_CHECK_OFFSET(host_mailbox, queued_at, 4);
PEKU_CHECK_OFFSET(host_mailbox, request_length, 8);
PEKU_CHECK_OFFSET(host_mailbox, reply_length, 12);
PEKU_CHECK_OFFSET(host_mailbox, reply_capacity, 16);
PEKU_CHECK_OFFSET(host_mailbox, request, 20);
PEKU_CHECK_OFFSET(host_mailbox, reply, 10260);

// What a sender of a host command is answered at once (error replies of
// class ERRC_HOST_COMM).
constexpr error_code HOST_QUEUED = make_error(0x02, ERRC_HOST_COMM);  // 0x02E2: queued
constexpr error_code HOST_BUSY =
    make_error(0x01, ERRC_HOST_COMM);  // 0x01E2: a request is outstanding
