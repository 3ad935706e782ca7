// The ends of the processor's four UARTs: a pseudo-terminal on the host, so
// that an outside serial program can talk to the board, or an in-process
// pipe for tests. Bytes move at the UART's programmed bit rate.
#pragma once

#include <string>

#include "peku/types.h"

namespace sim {

enum uart_index : unsigned { UART_FF = 0, UART_BT = 1, UART_ST = 2, UART_HW = 3 };

// Opens a pseudo-terminal (raw mode) as the UART's end and returns the path
// of its terminal side, empty when the host refuses one.
std::string uart_open_pty(unsigned uart);
// An in-process end for tests.
void uart_attach_pipe(unsigned uart);
// Removes the end: transmitted bytes are lost, nothing arrives.
void uart_detach(unsigned uart);

// Pipe end: bytes sent towards the UART's receiver.
void uart_pipe_send(unsigned uart, const std::string& bytes);
// One byte that arrives with line errors (LSR bits 0x04 parity, 0x08
// framing, 0x10 break).
void uart_pipe_send_error(unsigned uart, u8 byte, u32 lsr_errors);
// Pipe end: the bytes the UART transmitted so far (taken).
std::string uart_pipe_take(unsigned uart);

// A stuck transmitter: while held, nothing shifts out, the transmit FIFO
// fills and the line status shows it not ready for data. Letting it go sends
// what the FIFO holds.
void uart_hold_transmitter(unsigned uart, bool held);
// Line-status reads that found the transmitter not ready for data since it
// was last held or let go.
u64 uart_busy_status_reads(unsigned uart);

// The modem inputs the peer drives (all but RI asserted unless set).
void uart_set_modem_inputs(unsigned uart, bool cts, bool dsr, bool dcd, bool ri);

}  // namespace sim
