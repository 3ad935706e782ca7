"""The board program as the Python tests run it: a fresh copy of the default
device folder that serves on a loopback address of the test's own, the board
program as a process whose console the test types into and whose output it
waits for, and the board program's stop. A test imports it from
SOURCE_DIR/platform/testsupport.
"""
import os
import re
import shutil
import subprocess
import tempfile
import time

# A loopback address of this run's own, made of the process id.
_pid = os.getpid()
ADDRESS = "127.%d.%d.%d" % (100 + ((_pid >> 16) & 0x7F), (_pid >> 8) & 0xFF, _pid & 0xFF)


def address(n):
    """The n-th loopback address of this run (0: ADDRESS), for tests that run
    several boards at once."""
    if n == 0:
        return ADDRESS
    return "127.%d.%d.%d" % (227 + n, (_pid >> 8) & 0xFF, _pid & 0xFF)


def recv_exactly(s, n, timeout=3.0):
    """n bytes from socket s, or fewer when it closes first."""
    s.settimeout(timeout)
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def fresh_device(source, prefix, serve_on=ADDRESS, work=None):
    """A work folder (made unless given) and, in it, a copy of the default
    device folder whose registry serves on serve_on: (work, device). The
    caller removes work."""
    work = work or tempfile.mkdtemp(prefix=prefix)
    device = os.path.join(work, "device-" + serve_on if serve_on != ADDRESS else "device")
    shutil.copytree(os.path.join(source, "device"), device)
    reg = os.path.join(device, "registry.reg")
    with open(reg) as f:
        text = f.read()
    with open(reg, "w") as f:
        f.write(text.replace('"127.0.0.1"', '"%s"' % serve_on))
    return work, device


class Board:
    def __init__(self, cpumodule, rom, device, log_path, args=()):
        self.log = open(log_path, "w+")
        self.seen = 0
        self.proc = subprocess.Popen([cpumodule, "--device", device, "--rom", rom] + list(args),
                                     stdin=subprocess.PIPE, stdout=self.log,
                                     stderr=subprocess.STDOUT)

    def text(self):
        self.log.flush()
        with open(self.log.name, errors="replace") as f:
            return f.read()

    def wait_for(self, pattern, timeout=60):
        """The first match of pattern in the output after the last one."""
        end = time.time() + timeout
        while time.time() < end:
            out = self.text()
            m = re.compile(pattern).search(out, self.seen)
            if m:
                self.seen = m.end()
                return m
            if self.proc.poll() is not None:
                out = self.text()
                m = re.compile(pattern).search(out, self.seen)
                if m:
                    self.seen = m.end()
                    return m
                raise AssertionError("board ended (%s) before %r:\n%s" %
                                     (self.proc.returncode, pattern, out[self.seen:]))
            time.sleep(0.05)
        raise AssertionError("no %r within %ds:\n%s" % (pattern, timeout, self.text()[self.seen:]))

    def type(self, line):
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()

    def ended(self, timeout=60):
        self.proc.wait(timeout)
        return self.proc.returncode

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def stop(board):
    """Ends a board program that still runs: terminated, killed after 10 s."""
    if board.poll() is not None:
        return
    board.terminate()
    try:
        board.wait(10)
    except subprocess.TimeoutExpired:
        board.kill()
        board.wait()
