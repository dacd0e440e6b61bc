#!/usr/bin/env python3
"""Writes the protected-mode part of a boot image: the (setup_sects + 1) * 512 bytes of the setup
program skipped, then syssize * 16 bytes, which is what a legacy loader puts at code32_start and
what a loader of the protected-mode entries places at _head.

usage: extract-protected-mode.py IMAGE OUT
"""
import struct
import sys

with open(sys.argv[1], "rb") as f:
    image = f.read()
setup_sects = image[0x1f1] or 4
(syssize,) = struct.unpack_from("<I", image, 0x1f4)
start = (setup_sects + 1) * 512
end = start + syssize * 16
if image[0x202:0x206] != b"HdrS" or end > len(image):
    sys.exit(f"{sys.argv[1]}: not a boot image with a whole protected-mode part")
with open(sys.argv[2], "wb") as f:
    f.write(image[start:end])
