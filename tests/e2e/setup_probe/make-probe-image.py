#!/usr/bin/env python3
"""Test-only stand-in for the image builder: setup.bin followed by the probe, with the setup
header a boot-protocol loader reads (the values the image carries, without the protected-mode
part's figures) and the probe told where the setup keeps its boot_params.

Usage: make-probe-image.py SETUP_BIN SETUP_ELF PROBE_BIN OUT
"""
import struct
import subprocess
import sys


def symbol(elf, name):
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit(f"make-probe-image: {name} not in {elf}")


def main():
    setup_bin, setup_elf, probe_bin, out = sys.argv[1:5]
    setup = bytearray(open(setup_bin, "rb").read())
    probe = bytearray(open(probe_bin, "rb").read())
    if len(setup) % 512 or len(setup) < 1024:
        raise SystemExit("make-probe-image: setup.bin is not whole sectors")
    if any(setup[0x1F1:0x26C]):
        raise SystemExit("make-probe-image: the setup header area is not left free")
    version = symbol(setup_elf, "kernel_version_text")
    text = b"kavon setup probe\0"
    setup[version:version + len(text)] = text
    fields = [  # (offset, format, value), as the image builder writes them
        (0x1F1, "B", len(setup) // 512 - 1),     # setup_sects
        (0x1F2, "H", 1),                          # root_flags
        (0x1F4, "I", (len(probe) + 15) // 16),    # syssize
        (0x1FA, "H", 0xFFFF),                     # vid_mode
        (0x1FE, "H", 0xAA55),                     # boot_flag
        (0x200, "H", 0x6AEB),                     # jump to 0x26c
        (0x202, "4s", b"HdrS"),
        (0x206, "H", 0x020F),                     # version
        (0x20C, "H", 0x1000),                     # start_sys_seg
        (0x20E, "H", version - 0x200),            # kernel_version
        (0x211, "B", 0x01),                       # loadflags: loaded high
        (0x212, "H", 0x8000),                     # setup_move_size
        (0x214, "I", 0x100000),                   # code32_start
        (0x224, "H", 0x5C00),                     # heap_end_ptr
        (0x22C, "I", 0x7FFFFFFF),                 # initrd_addr_max
        (0x230, "I", 0x200000),                   # kernel_alignment
        (0x234, "B", 1),                          # relocatable_kernel
        (0x235, "B", 21),                         # min_alignment
        (0x238, "I", 0x7FF),                      # cmdline_size
        (0x258, "Q", 0x1000000),                  # pref_address
    ]
    for at, fmt, value in fields:
        struct.pack_into("<" + fmt, setup, at, value)
    at = probe.find(b"SPRB")
    if at < 0:
        raise SystemExit("make-probe-image: probe has no SPRB slot")
    struct.pack_into("<I", probe, at + 4, symbol(setup_elf, "setup_boot_params"))
    probe += bytes(-len(probe) % 16)
    open(out, "wb").write(setup + probe)


if __name__ == "__main__":
    main()
