#!/usr/bin/env python3
"""length_prefix.py IN OUT: OUT = IN's length as a little-endian u32, then IN (for the test loader,
which finds the relocation lists in memory and walks them from their end)."""
import struct
import sys

data = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(struct.pack("<I", len(data)) + data)
