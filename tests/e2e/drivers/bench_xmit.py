#!/usr/bin/env python3
"""Reports the dummy device's transmit rate: frames per second through the kernel core's transmit
path, and as a ratio to direct calls of the device's transmit routine measured in the same run.

Usage: bench_xmit.py RUN-QEMU-COMMAND...   (the bench scenario; a report, never a failure of
the figures themselves: only a run that could not measure fails)
"""

import re
import subprocess
import sys
import tempfile

LINE = re.compile(r"xmit (\S+): (\d+) of (\d+) frames of (\d+) bytes in (\d+) ms \((-?\d+)\)")


def rate(frames, ms):
    return frames * 1000.0 / ms if ms > 0 else float("inf")


def main(command):
    with tempfile.NamedTemporaryFile(suffix=".log") as log:
        cut = command.index("--") if "--" in command else len(command)
        subprocess.call(command[:cut] + ["--serial-log", log.name] + command[cut:],
                        stdout=subprocess.DEVNULL)
        text = open(log.name, "rb").read().decode("utf-8", "replace")
    runs = []
    direct = None
    for line in text.splitlines():
        m = LINE.search(line)
        if not m or m.group(6) != "0":
            continue
        frames, ms = int(m.group(2)), int(m.group(5))
        if "direct" in line.split("xmit", 1)[0] or line.rstrip().endswith("direct"):
            direct = (frames, ms)
        else:
            runs.append((frames, ms))
    if not runs:
        print("bench dummy xmit: no transmit run measured", file=sys.stderr)
        return 1
    frames, ms = runs[-1]  # the first run warms up
    path = rate(frames, ms)
    print(f"bench dummy xmit: transmit path {path:.0f} frames/s ({frames} frames of 60 bytes in {ms} ms)")
    if not direct:
        print("bench dummy xmit: no direct-call run measured")
    elif direct[1] <= 0 or ms <= 0:
        print(f"bench dummy xmit: direct call {direct[0]} frames in {direct[1]} ms; "
              "path/direct ratio not measurable (below the tick)")
    else:
        d = rate(*direct)
        print(f"bench dummy xmit: direct call {d:.0f} frames/s ({direct[0]} frames in {direct[1]} ms)")
        print(f"bench dummy xmit: path/direct ratio {path / d:.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
