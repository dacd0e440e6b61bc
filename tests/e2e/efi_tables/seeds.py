#!/usr/bin/env python3
"""Boots the image twice through the runner and compares the seed tables the kernel core found,
as its "seed" command reports them ("seed: N bytes, consumed, fingerprint HEX").

usage: seeds.py SIZE -- runner arguments...
Passes when both boots report a table of SIZE bytes and the two fingerprints differ.
"""
import os
import re
import subprocess
import sys
import tempfile


def main(argv):
    if len(argv) < 3 or argv[1] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    size, runner = int(argv[0]), argv[2:]
    prints = []
    with tempfile.TemporaryDirectory() as tmp:
        for i in range(2):
            log = os.path.join(tmp, f"serial{i}.log")
            # The runner's own options stand before a "--" that hands the rest to QEMU.
            cut = runner.index("--") if "--" in runner else len(runner)
            cmd = runner[:cut] + ["--serial-log", log] + runner[cut:]
            proc = subprocess.run(cmd, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT)
            sys.stdout.write(proc.stdout.decode("utf-8", errors="replace"))
            if proc.returncode != 0:
                print(f"seeds: boot {i} failed")
                return 1
            text = open(log, "rb").read().decode("utf-8", errors="replace")
            found = re.findall(r"seed: (\d+) bytes, consumed, fingerprint ([0-9a-f]{16})", text)
            if len(found) != 1:
                print(f"seeds: boot {i} reported {len(found)} seed tables")
                return 1
            got_size, fingerprint = int(found[0][0]), found[0][1]
            print(f"seeds: boot {i}: {got_size} bytes, fingerprint {fingerprint}")
            if got_size != size:
                print(f"seeds: boot {i} got {got_size} seed bytes, wanted {size}")
                return 1
            prints.append(fingerprint)
    if prints[0] == prints[1]:
        print("seeds: both boots got the same seed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
