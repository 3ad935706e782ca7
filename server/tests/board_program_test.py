#!/usr/bin/env python3
"""The board program as a new user runs it: a fresh copy of the default
device folder (on a loopback address of this test's own), the board program
as its own process, and host clients: a Python socket gets 00 02 on the
macro port and the greeting on the console port, and a serial client on the
printed pseudo-terminal gets its reply at 57600 8N1.

usage: board_program_test.py CPUMODULE ROM_DIR SOURCE_DIR
"""
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import termios
import time
import tty

sys.path.insert(0, os.path.join(sys.argv[-1], "platform", "testsupport"))
from board_program import ADDRESS, fresh_device, recv_exactly, stop  # noqa: E402


def connect(port, deadline):
    while time.time() < deadline:
        try:
            s = socket.create_connection((ADDRESS, port), timeout=2)
            return s
        except OSError:
            time.sleep(0.05)
    raise AssertionError("no connection to %s:%d" % (ADDRESS, port))


def serial_call(path, frame, n, timeout=5.0):
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
    try:
        tty.setraw(fd)
        attrs = termios.tcgetattr(fd)
        attrs[4] = attrs[5] = termios.B57600
        termios.tcsetattr(fd, termios.TCSANOW, attrs)
        os.write(fd, frame)
        out = b""
        end = time.time() + timeout
        while len(out) < n and time.time() < end:
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                out += os.read(fd, n - len(out))
        return out
    finally:
        os.close(fd)


def main():
    cpumodule, rom, source = sys.argv[1:4]
    work, device = fresh_device(source, "peku-ms-board-")
    log = open(os.path.join(work, "board.log"), "w+")
    board = subprocess.Popen([cpumodule, "--device", device, "--rom", rom, "--no-console"],
                             stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.time() + 30
        macro = connect(1024, deadline)
        macro.sendall(b"\x00\x00")
        assert recv_exactly(macro, 2) == b"\x00\x02", "no 00 02 on 1024"
        macro.sendall(b"\x01\x20")
        assert recv_exactly(macro, 4) == b"\x01\x04\x16\x00", "no type check reply"
        console = connect(1026, deadline)
        greeting = console.recv(100)
        assert greeting.startswith(b"Connection established") and greeting.endswith(b"\r\n"), \
            greeting
        macro.close()
        console.close()

        log.flush()
        log.seek(0)
        out = log.read()
        m = re.search(r"first UART \(57600 8N1\) on (\S+)", out)
        assert m, out
        link = os.path.join(device, "serial0")
        assert os.path.realpath(link) == os.path.realpath(m.group(1)), (link, m.group(1))
        reply = serial_call(link, b"\x00\x00", 2)
        assert reply == b"\x00\x02", "serial reply %r" % reply
        reply = serial_call(link, b"\x01\x20", 4)
        assert reply == b"\x01\x04\x16\x00", "serial reply %r" % reply
        print("board program: 1024, 1026 and the serial link answer")
        return 0
    finally:
        stop(board)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
