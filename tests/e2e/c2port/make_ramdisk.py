#!/usr/bin/env python3
"""The C2 port scenario's RAM disk: the scripts and the modules, as a cpio "newc" archive.

   make_ramdisk.py OUT.cpio STAGING_DIR FILE...
"""
import os
import shutil
import subprocess
import sys

out, staging = sys.argv[1:3]
shutil.rmtree(staging, ignore_errors=True)
os.makedirs(staging)
for path in sys.argv[3:]:
    shutil.copy(path, os.path.join(staging, os.path.basename(path)))
names = sorted(os.listdir(staging))
with open(out, "wb") as f:
    subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "--reproducible"], cwd=staging,
                   input="\n".join(names).encode() + b"\n", stdout=f, check=True)
