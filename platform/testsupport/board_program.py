"""The board program as the Python tests run it: a fresh copy of the default
device folder that serves on a loopback address of the test's own, and the
board program's stop. A test imports it from SOURCE_DIR/platform/testsupport.
"""
import os
import shutil
import subprocess
import tempfile

# A loopback address of this run's own, made of the process id.
_pid = os.getpid()
ADDRESS = "127.%d.%d.%d" % (100 + ((_pid >> 16) & 0x7F), (_pid >> 8) & 0xFF, _pid & 0xFF)


def fresh_device(source, prefix):
    """A work folder and, in it, a copy of the default device folder whose
    registry serves on ADDRESS: (work, device). The caller removes work."""
    work = tempfile.mkdtemp(prefix=prefix)
    device = os.path.join(work, "device")
    shutil.copytree(os.path.join(source, "device"), device)
    reg = os.path.join(device, "registry.reg")
    with open(reg) as f:
        text = f.read()
    with open(reg, "w") as f:
        f.write(text.replace('"127.0.0.1"', '"%s"' % ADDRESS))
    return work, device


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
