#!/usr/bin/env python3
"""Test-only: a disk whose boot sector is the test loader, followed by the probe image.

Usage: make-loader-disk.py LOADER_BIN PROBE_IMAGE MODE CMDLINE OUT [HEAP_END_PTR]
MODE: "heap" (heap_end_ptr, default 0x8e00, and cmd_line_ptr) or "ancient" (no heap, the old
command-line protocol).
"""
import struct
import sys


def main():
    loader_bin, image, mode, cmdline, out = sys.argv[1:6]
    heap_end_ptr = int(sys.argv[6], 0) if len(sys.argv) > 6 else 0x8E00
    boot = bytearray(open(loader_bin, "rb").read())
    if len(boot) != 512 or boot[510:512] != b"\x55\xaa":
        raise SystemExit("make-loader-disk: the loader is not a boot sector")
    data = bytearray(open(image, "rb").read())
    setup_sectors = data[0x1F1] + 1
    rest = data[setup_sectors * 512:]
    rest += bytes(-len(rest) % 512)
    text = cmdline.encode() + b"\0"
    if len(text) > 96:
        raise SystemExit("make-loader-disk: command line too long")
    boot[0x140:0x140 + len(text)] = text
    struct.pack_into("<HHBH", boot, 0x1A0, setup_sectors, len(rest) // 512, 1 if mode == "heap" else 0,
                     heap_end_ptr)
    disk = boot + data[:setup_sectors * 512] + rest
    disk += bytes(1024 * 1024 - len(disk))
    open(out, "wb").write(disk)


if __name__ == "__main__":
    main()
