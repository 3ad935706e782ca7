#!/usr/bin/env python3
"""The loader tools as a new user types them at the board's prompt: a fresh
copy of the default device folder (serving on a loopback address of this
test's own), the board program as its own process reading its prompt from
a pipe. peku_loadmdd A012 11 reports the driver under task 211, peku_taskinst
installs pekuTask1, whose start line then reaches the console port, and,
run again, reports the task number in use. Text that comes by itself while
the prompt waits is followed by the prompt again.

usage: board_prompt_test.py CPUMODULE ROM_DIR SOURCE_DIR
"""
import os
import shutil
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(sys.argv[-1], "platform", "testsupport"))
from board_program import ADDRESS, fresh_device, stop  # noqa: E402


def wait_for(log, text, since, timeout=60.0):
    """The board's output from since on, once it holds text."""
    end = time.time() + timeout
    while time.time() < end:
        log.flush()
        log.seek(since)
        out = log.read()
        if text in out:
            return out
        time.sleep(0.05)
    log.seek(0)
    raise AssertionError("no %r in the board's output:\n%s" % (text, log.read()))


def connect(port, timeout=60.0):
    """A connection to the board's server, once it listens."""
    end = time.time() + timeout
    while True:
        try:
            return socket.create_connection((ADDRESS, port), timeout=timeout)
        except ConnectionRefusedError:
            if time.time() > end:
                raise
            time.sleep(0.05)


def main():
    cpumodule, rom, source = sys.argv[1:4]
    work, device = fresh_device(source, "peku-prompt-")
    log = open(os.path.join(work, "board.log"), "w+")
    board = subprocess.Popen([cpumodule, "--device", device, "--rom", rom],
                             stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT)

    def type_line(line):
        log.flush()
        at = os.path.getsize(log.name)
        board.stdin.write((line + "\n").encode())
        board.stdin.flush()
        return at

    try:
        wait_for(log, "of the launch list started", 0)
        # The board's note that the server took the console text comes by
        # itself, usually after the first prompt: the prompt follows it.
        note = "cpumodule: kernel console text is served on TCP port 1026\n"
        out = wait_for(log, note, 0)
        wait_for(log, "\\> ", out.index(note) + len(note))
        at = type_line("peku_loadmdd A012 11")
        wait_for(log, "MDD A012 installed under task 211.\n", at)
        # The kernel's console text goes to the server's console port.
        console = connect(1026)
        at = type_line("peku_taskinst")
        out = wait_for(log, "kob_install_task: OK\n", at)
        assert "kob_connect_cpu: OK\n" in out, out
        # The task's start line reaches the console reader by itself.
        text = b""
        while b"pekuTask1 started" not in text:
            chunk = console.recv(4096)
            assert chunk, "console closed: %r" % text
            text += chunk
        console.close()
        at = type_line("peku_taskinst")
        wait_for(log, "Error kob_install_task: 0x1607\n", at)
        at = type_line("peku_loadmdd A012")
        wait_for(log, "Usage: peku_loadmdd ProgNo SLN\n", at)
        type_line("exit")
        board.wait(30)
        print("board prompt: peku_loadmdd and peku_taskinst as typed")
        return 0
    finally:
        stop(board)
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
