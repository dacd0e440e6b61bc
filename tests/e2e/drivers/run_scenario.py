#!/usr/bin/env python3
"""Runs a driver scenario through scripts/run-qemu and checks the I/O-region listings it prints.

Usage: run_scenario.py [--held TAG=RANGE,RANGE...]... -- RUN-QEMU-COMMAND...

The scenario prints a line "== TAG" before each `ioports` listing; for every --held TAG the
ranges owned by "8255" listed after that line (up to the next "== " line) must be exactly the
given ones (RANGE as the listing writes it, e.g. 00e0-00e3; an empty list means none).
"""

import re
import subprocess
import sys
import tempfile

REGION = re.compile(r"\b([0-9a-f]{4,}-[0-9a-f]{4,}) : (\S*)")


def main(argv):
    cut = argv.index("--")
    opts, command = argv[:cut], argv[cut + 1:]
    held = {}
    it = iter(opts)
    for a in it:
        if a != "--held":
            sys.exit(f"run_scenario: unknown option {a}")
        tag, _, ranges = next(it).partition("=")
        held[tag] = sorted(r for r in ranges.split(",") if r)

    with tempfile.NamedTemporaryFile(suffix=".log") as log:
        # The runner's own options go before its "--" (what follows that is QEMU's).
        cut = command.index("--") if "--" in command else len(command)
        rc = subprocess.call(command[:cut] + ["--serial-log", log.name] + command[cut:])
        if rc != 0:
            return rc
        text = open(log.name, "rb").read().decode("utf-8", "replace")

    seen = {}
    current = None
    for line in text.splitlines():
        marker = line.find("== ")
        if marker >= 0 and "echo" not in line:
            current = line[marker + 3:].strip()
            seen.setdefault(current, [])
            continue
        m = REGION.search(line)
        if m and current is not None and m.group(2) == "8255":
            seen[current].append(m.group(1))
    failed = False
    for tag, want in held.items():
        got = sorted(seen.get(tag, [])) if tag in seen else None
        if got != want:
            print(f"run_scenario: after '== {tag}': 8255 holds {got}, expected {want}", file=sys.stderr)
            failed = True
        else:
            print(f"run_scenario: after '== {tag}': 8255 holds {want}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
