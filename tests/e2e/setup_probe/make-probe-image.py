#!/usr/bin/env python3
"""Test-only stand-in for the image builder: setup.bin followed by the probe, with the header
fields a boot-protocol loader needs (setup_sects, syssize) and the probe told where the setup
keeps its boot_params.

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
    if setup[0x202:0x206] != b"HdrS":
        raise SystemExit("make-probe-image: no setup header at 0x1f1")
    setup[0x1F1] = len(setup) // 512 - 1
    struct.pack_into("<I", setup, 0x1F4, (len(probe) + 15) // 16)
    at = probe.find(b"SPRB")
    if at < 0:
        raise SystemExit("make-probe-image: probe has no SPRB slot")
    struct.pack_into("<I", probe, at + 4, symbol(setup_elf, "setup_boot_params"))
    probe += bytes(-len(probe) % 16)
    open(out, "wb").write(setup + probe)


if __name__ == "__main__":
    main()
