#!/usr/bin/env python3
"""A host program that drives the default board's modules over the macro
protocol (TCP port 1024), with Python's standard library alone.

It loads the module drivers of the A28 digital I/O module at slot 2, of
the A32 analog output module at slot 3 and of the A36 counter/timer module
at slot 7, switches the A28's outputs on, opens lines 0-7 of the A28 as a
digital output and channel 0 of the A32 as an analog output (0 to 10 V),
writes a value to each and reads it back, reads the A32's own read-back
converter (it measures the output terminal), starts an A36 counter and reads
it twice, starts an A36 time base (a 1 ms pulse of 25 %), and closes every
channel. docs/host.md explains every frame.

usage: host_client.py [ADDRESS [PORT]]   (default 127.0.0.1 1024)
"""
import socket
import struct
import sys
import time

A28_KEY, A32_KEY, A36_KEY = 0x8028, 0x8032, 0x8036
A28_BUS, A32_BUS, A36_BUS = 0x22, 0x33, 0x77  # slot in the high nibble, slot + layer in the low one


class MacroError(Exception):
    pass


class Board:
    """One macro connection: one frame out, one reply in, in turn."""

    def __init__(self, address, port):
        self.sock = socket.create_connection((address, port), timeout=10)

    def _read(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise MacroError("the board closed the connection")
            data += chunk
        return data

    def call(self, frame):
        """Sends one frame and returns its whole reply. An error reply
        [letter][0x00][u16 code] raises MacroError with the code."""
        self.sock.sendall(frame)
        head = self._read(2)
        if head[1] == 0x00:  # error form
            code = struct.unpack("<H", self._read(2))[0]
            raise MacroError("command 0x%02X: error 0x%04X" % (head[0], code))
        if head[1] == 0x01:  # long form: u16 total length follows
            total = struct.unpack("<H", self._read(2))[0]
            return head + struct.pack("<H", total) + self._read(total - 4)
        return head + self._read(head[1] - 2)  # short form: byte 1 is the total

    def load_driver(self, bus, key):
        # 0x75, length code 0x06: u16 slot (bus address), u16 layer, u16 key.
        self.call(struct.pack("<BBHHH", 0x75, 0x06, bus, 0, key))
        return 0x200 + bus  # the driver runs as task 0x200 + bus address

    def open_channel(self, task, record):
        # MAC_CALL_FUNC, form 0xEE: u16 L, u16 reply capacity, u16 task,
        # u16 function (8: open channel), the open record.
        body = struct.pack("<HHH", 4, task, 8) + record
        reply = self.call(struct.pack("<BBH", 0x44, 0xEE, len(body) + 2) + body)
        return struct.unpack_from("<I", reply, 6)[0]  # the channel handle

    def write_byte(self, channel, value):
        self.call(struct.pack("<BBIB", 0x7A, 0x05, channel, value))

    def write_long(self, channel, value):
        self.call(struct.pack("<BBIi", 0x7A, 0x08, channel, value))

    def read_byte(self, channel):
        return self.call(struct.pack("<BBI", 0x79, 0x14, channel))[2]

    def read_ushort(self, channel):
        return struct.unpack_from("<H", self.call(struct.pack("<BBI", 0x79, 0x24, channel)), 2)[0]

    def read_long(self, channel):
        return struct.unpack_from("<i", self.call(struct.pack("<BBI", 0x79, 0x44, channel)), 2)[0]

    def write_block(self, channel, data):
        # MAC_WRITE_CHANNEL_BLOCK, form 0x2E: u16 L (6 + the data), channel, data.
        self.call(struct.pack("<BBHI", 0x7C, 0x2E, 6 + len(data), channel) + data)

    def read_block(self, channel, count):
        # MAC_READ_CHANNEL_BLOCK, form 0xE6: u16 count, channel; a long reply.
        return self.call(struct.pack("<BBHI", 0x7B, 0xE6, count, channel))[4:]

    def control(self, channel, command, data=b""):
        # MAC_CHANNEL_CONTROL, form 0x2E: u16 L (8 + the data), channel, u16
        # command, data.
        self.call(struct.pack("<BBHIH", 0x78, 0x2E, 8 + len(data), channel, command) + data)

    def close_channel(self, channel):
        # MAC_CHANNEL_CONTROL, length code 0x06: channel, u16 command 0xA0 (close).
        self.call(struct.pack("<BBIH", 0x78, 0x06, channel, 0xA0))


def a28_record(kind, first, last):
    # kind, first line, last line, flags (bit 0: exclusive, which outputs
    # need), 0, read access 1, write access 1.
    return struct.pack("<7H", kind, first, last, 1, 0, 1, 1)


def a36_record(kind, first, last, flags, read, write, timebase=0, line_options=0):
    # kind, first, last, flags, read mode, write mode, options, time-base
    # row, cascade preset, line options, u32 line selection, u32 event word.
    return struct.pack("<10HII", kind, first, last, flags, read, write, 0, timebase, 0,
                       line_options, 0, 0)


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1"
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    board = Board(address, port)
    a28 = board.load_driver(A28_BUS, A28_KEY)
    a32 = board.load_driver(A32_BUS, A32_KEY)
    print("drivers: A28 task 0x%03X, A32 task 0x%03X" % (a28, a32))

    opened = []

    def open_channel(task, record):
        opened.append(board.open_channel(task, record))
        return opened[-1]

    try:
        switch = open_channel(a28, a28_record(0x402, 0, 0))  # the output-enable switch
        lines = open_channel(a28, a28_record(0x102, 0, 7))  # lines 0-7, digital output
        # kind 0x203, channel 0 to 0, flags 0 (values in microvolts), 0,
        # update mode 0, range 38 (0 to 10 V).
        output = open_channel(a32, struct.pack("<7H", 0x203, 0, 0, 0, 0, 0, 38))
        # kind 0x201: the A32's read-back converter, one conversion a read.
        readback = open_channel(a32, struct.pack("<7H", 0x201, 0, 0, 0, 0, 0, 0))

        board.write_byte(switch, 1)
        board.write_byte(lines, 0xA5)
        print("A28 lines 0-7: wrote 0xA5, read 0x%02X" % board.read_byte(lines))
        board.write_long(output, 5000000)
        print("A32 channel 0: wrote 5000000 uV, read %d uV" % board.read_long(output))
        print("A32 read-back: code %d" % board.read_ushort(readback))

        a36 = board.load_driver(A36_BUS, A36_KEY)
        print("driver: A36 task 0x%03X" % a36)
        # Counter 1 of kind 0x602 (counting up) on row 5 of the time-base
        # table (1 us steps), read directly (2), written with load and start
        # (1); its causes on inputs 2-3 (line option bit 1).
        counter = open_channel(a36, a36_record(0x602, 1, 1, 0, 2, 1, timebase=5, line_options=2))
        board.write_block(counter, struct.pack("<H", 0))  # preset 0, loaded and started
        first = struct.unpack("<H", board.read_block(counter, 2))[0]
        time.sleep(0.01)
        second = struct.unpack("<H", board.read_block(counter, 2))[0]
        print("A36 counter 1: %s" % ("counts" if second != first else "stands still"))
        # Time base 2 (counter 1 is taken), normal output (flag bit 7):
        # code 154 the period {s, ms, us, ns}, code 122 the duty in
        # hundredths, code 166 the start.
        pulse = open_channel(a36, a36_record(0x60A, 2, 2, 0x80, 0, 0))
        board.control(pulse, 154, struct.pack("<4H", 0, 1, 0, 0))
        board.control(pulse, 122, struct.pack("<I", 25))
        board.control(pulse, 166)
        print("A36 time base 2: 1 ms, 25 % duty, started")
    finally:
        for channel in reversed(opened):
            board.close_channel(channel)
    print("closed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
