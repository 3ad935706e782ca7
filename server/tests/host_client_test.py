#!/usr/bin/env python3
"""The host guide's client (docs/examples/host_client.py) against a booted
default board on an address of this test's own: its printed values must be
what the module models give: the A28's lines read back as written, the
A32's set value read back, the A32's read-back converter measuring the
output terminal, (5 V + 10.24 V) x 2048 / 10.24 V = 3048 codes, within one
code of it (the factory calibration leaves the output within a converter
step of the set value), an A36 counter that counts and an A36 time base
started. Run twice: loads of drivers already there answer
success, and every channel was closed.

usage: host_client_test.py CPUMODULE ROM_DIR SOURCE_DIR
"""
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(sys.argv[-1], "platform", "testsupport"))
from board_program import ADDRESS, Board, fresh_device  # noqa: E402


def main():
    cpumodule, rom, source = sys.argv[1:4]
    client = os.path.join(source, "docs", "examples", "host_client.py")
    work, device = fresh_device(source, "host-client-")
    board = Board(cpumodule, rom, device, os.path.join(work, "board.log"), ["--no-console"])
    try:
        board.wait_for(r"peku_ms|Windows CE booted")
        for run in range(2):
            out = ""
            for _ in range(100):  # until the server listens
                p = subprocess.run([sys.executable, client, ADDRESS], capture_output=True,
                                   text=True, timeout=60)
                out = p.stdout + p.stderr
                if p.returncode == 0 or "Connection refused" not in out:
                    break
                time.sleep(0.2)
            assert p.returncode == 0, out
            assert "drivers: A28 task 0x222, A32 task 0x233\n" in out, out
            assert "A28 lines 0-7: wrote 0xA5, read 0xA5\n" in out, out
            assert "A32 channel 0: wrote 5000000 uV, read 5000000 uV\n" in out, out
            code = int(re.search(r"A32 read-back: code (\d+)\n", out).group(1))
            assert abs(code - 3048) <= 1, out
            assert "driver: A36 task 0x277\n" in out, out
            assert "A36 counter 1: counts\n" in out, out
            assert "A36 time base 2: 1 ms, 25 % duty, started\n" in out, out
            assert out.endswith("closed\n"), out
        print("host client: the A28 and A32 values as the models give them, twice")
        return 0
    finally:
        board.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
