#!/usr/bin/env python3
"""Turns the linked setup program into setup.bin and checks what the linker script cannot.

Usage: finish-setup.py ELF RAW OUT
RAW is `objcopy -O binary` of ELF. OUT is RAW padded with zeros to whole 512-byte sectors.
Fails when the tail marker is not the last initialised word. (What instructions the code may
hold is scripts/check-setup16's to check.)
"""
import subprocess
import sys


def symbols(elf):
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def main():
    elf, raw, out = sys.argv[1:4]
    data = open(raw, "rb").read()
    syms = symbols(elf)
    marker = syms["setup_tail_marker"]
    if data[marker:marker + 4] != (0x5A5AAA55).to_bytes(4, "little") or len(data) != marker + 4:
        print("finish-setup: setup_tail_marker is not the last word of setup.bin", file=sys.stderr)
        return 1
    data += bytes(-len(data) % 512)
    open(out, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
