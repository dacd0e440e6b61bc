#!/usr/bin/env python3
"""Runs the emulator runner and then checks that every address the kernel core reports having
received lies below 4 GiB: its physical base, the EFI system table and memory map of its efi_info,
and the RAM disk. A boot from 32-bit firmware can hand over nothing higher. The runner's own
verdict counts too, and a report that names none of them fails (nothing was checked).

usage: below_4g.py -- runner arguments ...
"""
import os
import re
import subprocess
import sys
import tempfile

ANSI_ESCAPE = re.compile(r"\x1b\[[0-?]*[ -/]*[@-~]")
# (what, pattern): each pattern's groups are hexadecimal addresses.
REPORTS = [
    ("kernel physical base", re.compile(r"kernel: physical base 0x([0-9a-f]+)")),
    ("efi_info", re.compile(r"efi_info: \S+ systab 0x([0-9a-f]+) memmap 0x([0-9a-f]+)")),
    ("RAM disk", re.compile(r"initrd: at 0x([0-9a-f]+) size (\d+)")),
]


def check(text):
    seen, bad = [], []
    for what, pattern in REPORTS:
        for m in pattern.finditer(text):
            if what == "RAM disk":
                start = int(m.group(1), 16)
                values = [start, start + int(m.group(2)) - 1]
            else:
                values = [int(g, 16) for g in m.groups()]
            seen.append(what)
            bad += [f"{what}: {v:#x}" for v in values if v >= 1 << 32]
    return seen, bad


def main(argv):
    if not argv or argv[0] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    with tempfile.TemporaryDirectory(prefix="below-4g-") as tmp:
        log = os.path.join(tmp, "serial.log")
        # Before the runner's own "--", behind which its arguments go to the emulator.
        cmd = argv[1:]
        cut = cmd.index("--") if "--" in cmd else len(cmd)
        status = subprocess.run(cmd[:cut] + ["--serial-log", log] + cmd[cut:]).returncode
        try:
            with open(log, "rb") as f:
                text = ANSI_ESCAPE.sub("", f.read().decode("utf-8", errors="replace"))
        except FileNotFoundError:
            text = ""
    seen, bad = check(text)
    for b in bad:
        print(f"below_4g: at or above 4 GiB: {b}")
    missing = [what for what, _ in REPORTS if what not in seen]
    for what in missing:
        print(f"below_4g: the kernel core did not report its {what}")
    if status != 0:
        return status
    return 1 if bad or missing else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
