#!/usr/bin/env python3
"""Fails when a freestanding build of the memory routines calls a memory routine.

The compiler may turn a fill or copy loop into a call to memset/memcpy/memmove; inside those very
routines that is endless recursion at boot. This reads the relocations of each archive's code and
names any reference from one of the routines to one of them.

Usage: check_no_self_calls.py ARCHIVE...
"""
import re
import subprocess
import sys

ROUTINES = {"memset", "memmove", "memcpy", "memcmp", "bcmp"}


def offences(path):
    out = subprocess.run(["objdump", "-dr", path], check=True, capture_output=True, text=True).stdout
    func, seen, found = None, set(), []
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            func = m.group(1)
            seen.add(func)
            continue
        m = re.search(r"R_X86_64_\w+\s+([A-Za-z_][\w.]*)", line)
        if m and func in ROUTINES and m.group(1) in ROUTINES:
            found.append(f"{path}: {func} refers to {m.group(1)}")
    missing = ROUTINES - seen
    if missing:
        found.append(f"{path}: routines not found: {', '.join(sorted(missing))}")
    return found


def main():
    bad = [o for path in sys.argv[1:] for o in offences(path)]
    for o in bad:
        print(o, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
