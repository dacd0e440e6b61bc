#!/usr/bin/env python3
"""Writes a PCI option ROM image for a test: one x86 image with its PCI data structure.

usage: make-rom.py OUT VENDOR DEVICE SIZE
VENDOR and DEVICE in hexadecimal, SIZE in bytes (a multiple of 512). The bytes after the headers
are a pattern that depends on the position, and the last byte makes the image sum to 0 modulo 256.
"""
import struct
import sys


def main(argv):
    out, vendor, device, size = argv[0], int(argv[1], 16), int(argv[2], 16), int(argv[3])
    if size % 512 or not 0 < size <= 255 * 512:
        raise SystemExit("make-rom.py: SIZE must be a multiple of 512, at most 255 blocks")
    rom = bytearray((i * 7 + 3) & 0xff for i in range(size))
    rom[0:3] = bytes([0x55, 0xAA, size // 512])
    rom[3:0x18] = bytes(0x15)
    pcir = 0x1c
    struct.pack_into("<H", rom, 0x18, pcir)
    # Signature, vendor, device, product data 0, length, revision, class code (network), image
    # length in 512-byte blocks, code revision, code type 0 (x86), indicator 0x80 (last image).
    struct.pack_into("<4sHHHHB3sHHBBH", rom, pcir, b"PCIR", vendor, device, 0, 0x18, 0,
                     bytes([0, 0, 2]), size // 512, 1, 0, 0x80, 0)
    rom[-1] = 0
    rom[-1] = (-sum(rom)) & 0xff
    with open(out, "wb") as f:
        f.write(rom)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
