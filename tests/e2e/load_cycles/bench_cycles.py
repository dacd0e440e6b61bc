#!/usr/bin/env python3
"""Reports the figures of the load-cycle scenario: the page allocator's free memory and largest
free block at boot, after the warm-up cycle (the mark) and at the end, the time per load and
unload cycle, and the transmit rate of the frames through the dummy device.

Usage: bench_cycles.py CYCLES RUN-QEMU-COMMAND...   (a report; the run fails only when the guest
does: the free memory or the largest block did not come back, or a load failed)
"""

import re
import subprocess
import sys
import tempfile

PAGES = re.compile(r"^pages( mark| now)?: free (\d+) KiB, largest block order (-?\d+)")
XMIT = re.compile(r"xmit \S+: (\d+) of (\d+) frames of (\d+) bytes in (\d+) ms \((-?\d+)\)")
# core.ko says this once per load, with the kernel's time stamp.
CORE_LOADED = re.compile(r"^\[\s*(\d+)\.(\d+)\] INFO: Silicon Labs C2 port support")


def main(cycles, command):
    with tempfile.NamedTemporaryFile(suffix=".log") as log:
        cut = command.index("--") if "--" in command else len(command)
        status = subprocess.call(command[:cut] + ["--serial-log", log.name] + command[cut:],
                                 stdout=subprocess.DEVNULL)
        text = open(log.name, "rb").read().decode("utf-8", "replace").replace("\r", "")
    pages = {}
    loads = []
    xmits = []
    for line in text.splitlines():
        m = PAGES.search(line)
        if m:
            pages.setdefault((m.group(1) or " boot").strip(), []).append((int(m.group(2)), int(m.group(3))))
        m = CORE_LOADED.search(line)
        if m:
            loads.append(int(m.group(1)) + int(m.group(2)) / 1000)
        m = XMIT.search(line)
        if m and m.group(5) == "0":
            xmits.append((int(m.group(1)), int(m.group(4))))
    # The first round of frames is the warm-up.
    frames = sum(f for f, _ in xmits[1:])
    ms = sum(t for _, t in xmits[1:])
    for what in ("boot", "mark", "now"):
        for kib, order in pages.get(what, []):
            print(f"bench load cycles: free memory at {what}: {kib} KiB, largest free block order {order} "
                  f"({4 << order if order >= 0 else 0} KiB)")
    if len(loads) >= 2:
        per = (loads[-1] - loads[0]) / (len(loads) - 1)
        print(f"bench load cycles: {len(loads)} of {cycles} cycles, {per * 1000:.1f} ms per cycle "
              "(load and unload of every module)")
    if frames:
        rate = frames * 1000.0 / ms if ms else float("inf")
        print(f"bench load cycles: {frames} frames through the dummy device in {ms} ms, {rate:.0f} frames/s")
    if status != 0:
        print(f"bench load cycles: the run failed (status {status})", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(int(sys.argv[1]), sys.argv[2:]))
