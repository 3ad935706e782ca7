// The processor's UARTs (FFUART, BTUART, STUART, HWUART at the bases of
// board/addrmap.h): register offsets from a UART's base, 4 bytes apart, and
// their bits.
#pragma once

#include "board/addrmap.h"

namespace board::uart {

constexpr u32 RBR = 0x00;  // receive buffer (read, LCR DLAB clear)
constexpr u32 THR = 0x00;  // transmit holding (write, LCR DLAB clear)
constexpr u32 DLL = 0x00;  // divisor low (LCR DLAB set)
constexpr u32 IER = 0x04;  // interrupt enable (LCR DLAB clear)
constexpr u32 DLH = 0x04;  // divisor high (LCR DLAB set)
constexpr u32 IIR = 0x08;  // interrupt identification (read)
constexpr u32 FCR = 0x08;  // FIFO control (write)
constexpr u32 LCR = 0x0C;  // line control
constexpr u32 MCR = 0x10;  // modem control
constexpr u32 LSR = 0x14;  // line status
constexpr u32 MSR = 0x18;  // modem status
constexpr u32 SPR = 0x1C;  // scratch pad
constexpr u32 ISR = 0x20;  // infrared selection

constexpr u32 LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
              LSR_TDRQ = 0x20, LSR_TEMT = 0x40, LSR_FIFOE = 0x80;
constexpr u32 IER_RAVIE = 0x01, IER_TIE = 0x02, IER_RLSE = 0x04, IER_MIE = 0x08, IER_RTOIE = 0x10,
              IER_UUE = 0x40;
constexpr u32 MCR_DTR = 0x01, MCR_RTS = 0x02, MCR_OUT1 = 0x04, MCR_OUT2 = 0x08, MCR_LOOP = 0x10;
constexpr u32 LCR_DLAB = 0x80;

}  // namespace board::uart
