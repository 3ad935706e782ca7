#!/usr/bin/env python3
"""The board program on a new user's road: four boards at once, each on a
loopback address of its own and each with one of its ports held by another
listener when it boots. Each board reports that port by number and reason
on its console and serves it once it is free (the board's note that the
kernel's console text is served on port 1026 comes only then), and all four
answer on their own addresses. On the first one, at the prompt: 'help'
lists the programs; a program that ends while its thread waits for console
input leaves the next command line whole; Ctrl-C ends a program in the
foreground and the board goes on; after a reset the process keeps its name;
'exit' leaves neither the serial link nor the folder's lock behind.

usage: board_road_test.py CPUMODULE ROM_DIR SOURCE_DIR
"""
import os
import shutil
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(sys.argv[-1], "platform", "testsupport"))
from board_program import Board, address, fresh_device, recv_exactly  # noqa: E402

PORTS = (1024, 1025, 1026, 1040)


def connect(host, port, timeout=30):
    end = time.time() + timeout
    while True:
        try:
            return socket.create_connection((host, port), timeout=5)
        except OSError:
            if time.time() > end:
                raise
            time.sleep(0.05)


def sync(host, timeout=30):
    """MAC_SYNC's reply on the macro port. The port takes one client at a
    time: a connection that comes while the last one is let go is reset,
    and tried again."""
    end = time.time() + timeout
    while True:
        s = connect(host, 1024)
        try:
            s.sendall(b"\x00\x00")
            return recv_exactly(s, 2)
        except ConnectionResetError:
            if time.time() > end:
                raise
            time.sleep(0.1)
        finally:
            s.close()


def main():
    cpumodule, rom, source = sys.argv[1:4]
    work = None
    boards, holders = [], []
    try:
        hosts = [address(n + 1) for n in range(len(PORTS))]
        for host, port in zip(hosts, PORTS):
            work, device = fresh_device(source, "board-road-", serve_on=host, work=work)
            holder = socket.socket()
            holder.bind((host, port))
            holder.listen(1)
            holders.append(holder)
            boards.append(Board(cpumodule, rom, device, device + ".log"))

        for b, host, port in zip(boards, hosts, PORTS):
            b.wait_for(r"peku_ms: port %d: address in use\n" % port)
        # The board reads the kernel's console text itself while the server
        # cannot serve it.
        time.sleep(1)
        assert "served on TCP port" not in boards[PORTS.index(1026)].text()
        for h in holders:
            h.close()
        for b, host, port in zip(boards, hosts, PORTS):
            b.wait_for(r"peku_ms: port %d: served now\n" % port, timeout=30)
            s = connect(host, port)
            if port == 1026:
                assert s.recv(100).startswith(b"Connection established"), port
            s.close()
        boards[PORTS.index(1026)].wait_for(r"kernel console text is served on TCP port 1026")
        # Four boards at once, each answered on its own address.
        for host in hosts:
            assert sync(host) == b"\x00\x02", host

        b, host = boards[0], hosts[0]
        b.type("help\n")
        b.wait_for(r"Programs in \\Windows.*\n(  \S+\n)*  peku_ms\n(  \S+\n)*exit: power")
        # The profiling server cannot bind 1024 (this board's macro port) and
        # ends; its console thread must not take the next line's first byte.
        b.type("peku_profile 1024\n")
        b.wait_for(r"Unable to bind Socket")
        b.wait_for(r"exit code \d+")
        b.type("tst_prog print whole\n")
        b.wait_for(r"\\> whole\nexit code 0 ")
        # A second macro server typed by hand never ends: Ctrl-C ends it.
        b.type("peku_ms\n")
        b.wait_for(r"peku_ms: port 1024: address in use")
        b.proc.send_signal(signal.SIGINT)
        b.wait_for(r"\^C\n(.*\n)*exit code 130 ")
        b.type("tst_prog print alive\n")
        b.wait_for(r"\\> alive\nexit code 0 ")
        assert sync(host) == b"\x00\x02", "the launch list's server stopped"
        # A reset re-executes the program under its own name.
        b.type("tst_prog reset\n")
        b.wait_for(r"restarting")
        b.wait_for(r"Windows CE booted")
        with open("/proc/%d/comm" % b.proc.pid) as f:
            assert f.read() == "cpumodule\n"
        device = os.path.join(work, "device-" + host)
        assert os.path.islink(os.path.join(device, "serial0"))
        b.type("exit\n")
        assert b.ended() == 0
        for left in ("serial0", "device.lock"):
            assert not os.path.lexists(os.path.join(device, left)), left + " left behind"
        print("board road: ports reported and served once free, four boards at once, help, "
              "input after an ended program, Ctrl-C, the name after a reset, power-off")
        return 0
    finally:
        for h in holders:
            h.close()
        for b in boards:
            b.stop()
        if work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
