#!/usr/bin/env python3
"""imgprog as a user runs it on the board program: a fresh copy of the
default device folder, an image made with ceimage copied into
fs/OnboardFlash, 'imgprog \\OnboardFlash\\test.img' at the prompt, the
reset and the boot line naming slot B, the board up again with the default
registry (the write released the live registry's hive and deleted it);
'--autoboot' answered 'y'; then power
cuts inside a second write: at its first erase (the old record boots, a
rerun completes) and at the record's erase (the boot is refused, the
recovery mends it).

usage: board_program_test.py CPUMODULE CEIMAGE ROM_DIR SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(sys.argv[-1], "platform", "testsupport"))
from board_program import Board, fresh_device  # noqa: E402

# A one-block image: one erase and 2079 programs (2047 buffers, 32 words)
# for the slot, then the record's erase.
RECORD_ERASE = 1 + 2047 + 32 + 1


def main():
    cpumodule, ceimage, rom, source = sys.argv[1:5]
    work, device = fresh_device(source, "imgprog-board-")
    with open(os.path.join(device, "registry.reg")) as f:
        text = f.read()
    files = os.path.join(device, "fs", "OnboardFlash")
    os.makedirs(files, exist_ok=True)
    # The live registry of an earlier run: the default with one more key,
    # ending with the end mark that every save writes.
    hive = os.path.join(files, "system.hv")
    with open(hive, "w") as f:
        f.write(text +
                '\n[HKEY_LOCAL_MACHINE\\Software\\Earlier]\n"Run"=dword:00000001\n'
                '\n; end of the registry\n')
    first = os.path.join(files, "test.img")
    subprocess.check_call([ceimage, "make", first, "--size", "300001", "--version", "1.B.007"])
    # A file that cannot be written is refused with the reason.
    missing = os.path.join(work, "missing", "test.img")
    made = subprocess.run([ceimage, "make", missing, "--size", "1000", "--version", "1.B.007"],
                          capture_output=True, text=True)
    assert made.returncode == 1, made
    assert made.stderr == "ceimage: cannot write %s: No such file or directory\n" % missing, made
    second = os.path.join(files, "second.img")
    subprocess.check_call([ceimage, "make", second, "--size", "131072", "--version", "1.B.008",
                           "--seed", "2"])
    config = os.path.join(device, "board.toml")
    with open(config) as f:
        plain_config = f.read()
    boards = []

    def boot(cut=None):
        with open(config, "w") as f:
            f.write(plain_config)
            if cut:
                f.write("\n[flash]\npower_cut_after = %d\n" % cut)
        b = Board(cpumodule, rom, device, os.path.join(work, "board%d.log" % len(boards)))
        boards.append(b)
        return b

    try:
        b = boot()
        b.wait_for(r"cpumodule: boot: factory record, slot A, size 0, autoboot off")
        # Typed once the macro server serves the console port, so that the
        # board's note of it comes before imgprog's output, not inside it.
        b.wait_for(r"served on TCP port 1026\n\\> ")
        b.type("imgprog \\OnboardFlash\\test.img\n")
        b.wait_for(r"Writing Image at 0x580000\n#: sector rewritten\n\*: sector unchanged\n"
                   r"\|---\|\n\|###\|\nNeeded to rewrite 3 of 3 sectors\n")
        b.wait_for(r"Image successfully written")
        b.wait_for(r"Resetting now! Connection will get lost!")
        b.wait_for(r"cpumodule: reset")
        b.wait_for(r"cpumodule: boot: image 1\.B\.007 in slot B \(0x580000\), 300001 bytes, "
                   r"autoboot off")
        b.wait_for(r"served on TCP port 1026\n\\> ")
        if os.path.exists(hive):
            with open(hive) as f:
                assert "Earlier" not in f.read(), "the released hive came back"
        b.type("imgprog --autoboot\ny")
        b.wait_for(r"Do you want to enable autoboot on kobbrd\? \(y/n\)Autoboot successfully "
                   r"updated\n\.\.\. exiting")
        b.wait_for(r"\\> ")
        b.type("exit\n")
        assert b.ended() == 0
        b.stop()

        # A cut at the second image's first erase: the old record and slot
        # boot, and a rerun completes.
        b = boot(cut=1)
        b.wait_for(r"autoboot on")
        b.wait_for(r"\\> ")
        b.type("imgprog \\OnboardFlash\\second.img\n")
        b.wait_for(r"power off \(power cut")
        b.ended()
        b.stop()
        b = boot()
        b.wait_for(r"cpumodule: boot: image 1\.B\.007 in slot B \(0x580000\), 300001 bytes")
        b.wait_for(r"\\> ")
        b.type("imgprog \\OnboardFlash\\second.img\n")
        b.wait_for(r"cpumodule: boot: image 1\.B\.008 in slot A \(0x080000\), 131072 bytes")
        b.wait_for(r"\\> ")
        b.type("exit\n")
        b.ended()
        b.stop()

        # A cut at the record's erase, writing the second image again: the
        # boot is refused with the recovery, which mends it.
        b = boot(cut=RECORD_ERASE)
        b.wait_for(r"\\> ")
        b.type("imgprog \\OnboardFlash\\second.img\n")
        b.wait_for(r"power off \(power cut")
        b.ended()
        b.stop()
        b = boot()
        b.wait_for(r"cpumodule: boot: refused: the boot record does not boot: .*Recover with: "
                   r"ceimage recover")
        assert b.ended() != 0
        b.stop()
        subprocess.check_call([ceimage, "recover", device, first])
        b = boot()
        b.wait_for(r"cpumodule: boot: image 1\.B\.007 in slot A \(0x080000\), 300001 bytes")
        b.wait_for(r"\\> ")
        b.type("exit\n")
        b.ended()
        print("imgprog on the board program: write, reset, boot line, autoboot, power cuts, "
              "recovery")
        return 0
    finally:
        for b in boards:
            b.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
