#!/usr/bin/env python3
"""Boots the image several times through the runner and compares where the kernel core was put,
as the kernel core reports the ranges it keeps for the boot hand-over ("memmap: kept [...]").

usage: placements.py differ|same BOOTS -- runner arguments...
differ: at least two boots put the kernel core at different places; same: every boot at the same.
"""
import os
import re
import subprocess
import sys
import tempfile


def main(argv):
    mode, boots, runner = argv[0], int(argv[1]), argv[3:]
    seen = []
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(boots):
            log = os.path.join(tmp, f"serial{i}.log")
            proc = subprocess.run(runner + ["--serial-log", log], stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
            sys.stdout.write(proc.stdout.decode("utf-8", errors="replace"))
            if proc.returncode != 0:
                print(f"placements: boot {i} failed")
                return 1
            text = open(log, "rb").read().decode("utf-8", errors="replace")
            kept = tuple(re.findall(r"memmap: kept \[(0x[0-9a-f]+-0x[0-9a-f]+)\]", text))
            print(f"placements: boot {i}: kept {' '.join(kept)}")
            seen.append(kept)
    distinct = len(set(seen))
    if mode == "differ" and distinct < 2:
        print("placements: every boot put the kernel core at the same place")
        return 1
    if mode == "same" and distinct != 1:
        print("placements: the boots disagree")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
