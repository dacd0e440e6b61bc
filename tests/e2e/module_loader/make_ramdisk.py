#!/usr/bin/env python3
"""The module scenario's RAM disk: the scripts, the signed fixture module, the other build's
module, a tampered copy (one byte of the ELF data changed) and an unsigned copy (the ELF data
alone), as a cpio "newc" archive.

   make_ramdisk.py OUT.cpio STAGING_DIR FIXTURE.ko FIXTURE_OTHER.ko SCRIPT...
"""
import os
import shutil
import subprocess
import sys

out, staging, good, other = sys.argv[1:5]
scripts = sys.argv[5:]
shutil.rmtree(staging, ignore_errors=True)
os.makedirs(staging)


def write(name, data):
    with open(os.path.join(staging, name), "wb") as f:
        f.write(data)


ko = open(good, "rb").read()
write("fixture.ko", ko)
write("fixture_other.ko", open(other, "rb").read())
tampered = bytearray(ko)
tampered[0x100] ^= 0x01  # inside .text: the signature no longer matches
write("tampered.ko", bytes(tampered))
sig_len = int.from_bytes(ko[-32:-28], "big")  # module_signature.sig_len, big-endian
write("unsigned.ko", ko[: len(ko) - 40 - sig_len])
for s in scripts:
    shutil.copy(s, os.path.join(staging, os.path.basename(s)))

names = sorted(os.listdir(staging))
with open(out, "wb") as f:
    subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "--reproducible"], cwd=staging,
                   input="\n".join(names).encode() + b"\n", stdout=f, check=True)
