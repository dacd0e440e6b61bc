#!/usr/bin/env python3
"""Boots the image many times and checks where the kernel core was put each time.

Every boot runs the command after "--" with "{work}" replaced by a folder of its own (and "{copy}"
by its own copy of the --copy file); the boot's serial console is read from {work}/serial.log. A
boot passes when the command succeeded and the kernel core's report holds together:
  - "kernel: physical base P, text at T" with both bases 2 MiB aligned and "check placement: ok"
    (the kernel core found its text running at T, backed by P);
  - the kernel core's image (its "memmap: kept" range that starts at P) lies inside one usable
    range of the memory map it printed, and overlaps no other range kept for the hand-over (RAM
    disk, command line, boot parameter block, setup_data);
  - loadflags bit 0x02 is set (clear with --default);
  - the limits the options ask for (--below, --avoid).
Across the boots: at least --distinct different physical and virtual bases, or with --default the
link-time placement every time, and with --some-above at least one boot above that address.
The figures (distinct placements, lowest and highest base) are printed at the end.

usage: check_placements.py --boots N [--jobs J] [--distinct P V] [--default] [--below ADDR]
                           [--avoid START-END ...] [--some-above ADDR] [--copy FILE] [--keep DIR]
                           -- COMMAND...
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

DEFAULT_PHYS = 0x1000000
DEFAULT_VIRT = 0xffffffff81000000
KASLR_FLAG = 0x02
TWO_MIB = 0x200000


def number(text):
    return int(text, 0)


def span(text):
    lo, hi = text.split("-")
    return number(lo), number(hi)


def boot(index, command, root, copy):
    work = os.path.join(root, f"boot{index}")
    os.makedirs(work, exist_ok=True)
    cmd = [arg.replace("{work}", work) for arg in command]
    if copy:
        # A disk image the guest may write to: each boot gets its own.
        private = os.path.join(work, os.path.basename(copy))
        shutil.copyfile(copy, private)
        cmd = [arg.replace("{copy}", private) for arg in cmd]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    serial = os.path.join(work, "serial.log")
    text = ""
    if os.path.exists(serial):
        with open(serial, "rb") as f:
            text = f.read().decode(errors="replace").replace("\r\n", "\n")
    return proc.returncode, proc.stdout.decode(errors="replace"), text


def judge(text, a):
    """The boot's placement, or the reasons it is wrong."""
    faults = []
    m = re.search(r"kernel: physical base 0x([0-9a-f]+), text at 0x([0-9a-f]+)", text)
    if not m:
        return None, ["no 'kernel: physical base' line"]
    phys, virt = int(m.group(1), 16), int(m.group(2), 16)
    if "check placement: ok" not in text:
        faults.append("check placement did not pass")
    if phys % TWO_MIB or virt % TWO_MIB:
        faults.append("a base is not 2 MiB aligned")
    flags = re.search(r"placement: physical 0x[0-9a-f]+ virtual 0x[0-9a-f]+ loadflags 0x([0-9a-f]+)", text)
    if not flags:
        faults.append("no loadflags reported")
    elif bool(int(flags.group(1), 16) & KASLR_FLAG) == a.default:
        faults.append(f"loadflags 0x{flags.group(1)}: randomisation bit {'set' if a.default else 'clear'}")
    kept = [(int(lo, 16), int(hi, 16) + 1) for lo, hi in
            re.findall(r"memmap: kept \[0x([0-9a-f]+)-0x([0-9a-f]+)\]", text)]
    image = [k for k in kept if k[0] == phys]
    usable = [(int(lo, 16), int(hi, 16) + 1) for lo, hi in
              re.findall(r"memmap: e820 \[0x([0-9a-f]+)-0x([0-9a-f]+)\] usable", text)]
    if not image:
        faults.append("no kept range starts at the physical base")
    else:
        start, end = image[0]
        if not any(lo <= start and end <= hi for lo, hi in usable):
            faults.append(f"image [0x{start:x}-0x{end:x}) is not inside one usable range")
        for lo, hi in kept:
            if (lo, hi) != image[0] and lo < end and start < hi:
                faults.append(f"image [0x{start:x}-0x{end:x}) overlaps kept [0x{lo:x}-0x{hi:x})")
        if a.below is not None and end > a.below:
            faults.append(f"image ends at 0x{end:x}, above 0x{a.below:x}")
        for lo, hi in a.avoid:
            if lo < end and start < hi:
                faults.append(f"image [0x{start:x}-0x{end:x}) lies in the avoided [0x{lo:x}-0x{hi:x})")
    if a.default and (phys, virt) != (DEFAULT_PHYS, DEFAULT_VIRT):
        faults.append(f"not the default placement: 0x{phys:x}, 0x{virt:x}")
    return (phys, virt), faults


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        sys.exit(__doc__)
    cut = argv.index("--")
    ap = argparse.ArgumentParser()
    ap.add_argument("--boots", type=int, required=True)
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--distinct", type=int, nargs=2, default=[1, 1], metavar=("PHYS", "VIRT"))
    ap.add_argument("--default", action="store_true")
    ap.add_argument("--below", type=number)
    ap.add_argument("--avoid", type=span, action="append", default=[])
    ap.add_argument("--some-above", type=number)
    ap.add_argument("--copy", help="a file each boot gets a copy of, named {copy} in the command")
    ap.add_argument("--keep", help="keep the boots' folders here instead of a temporary folder")
    a = ap.parse_args(argv[:cut])
    command = argv[cut + 1:]

    root = a.keep or tempfile.mkdtemp(prefix="placements-")
    failed = False
    seen = []
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=a.jobs) as pool:
            runs = list(pool.map(lambda i: boot(i, command, root, a.copy), range(a.boots)))
        for i, (status, output, text) in enumerate(runs):
            placement, faults = judge(text, a)
            if status != 0:
                faults.insert(0, f"the boot failed (status {status})")
            if placement:
                seen.append(placement)
                print(f"placements: boot {i}: physical 0x{placement[0]:x} virtual 0x{placement[1]:x}")
            for f in faults:
                print(f"FAIL boot {i}: {f}")
            if faults:
                failed = True
                print(output)
                print(text)
    finally:
        if not a.keep:
            shutil.rmtree(root, ignore_errors=True)

    phys = sorted({p for p, _ in seen})
    virt = sorted({v for _, v in seen})
    if seen:
        print(f"placements: {len(seen)} boots, {len(phys)} distinct physical bases "
              f"(0x{phys[0]:x} to 0x{phys[-1]:x}), {len(virt)} distinct virtual bases "
              f"(0x{virt[0]:x} to 0x{virt[-1]:x})")
    if not a.default and (len(phys) < a.distinct[0] or len(virt) < a.distinct[1]):
        print(f"FAIL fewer distinct placements than {a.distinct[0]} physical and {a.distinct[1]} virtual")
        failed = True
    if a.some_above is not None and not any(p >= a.some_above for p, _ in seen):
        print(f"FAIL no boot placed the kernel core at or above 0x{a.some_above:x}")
        failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
