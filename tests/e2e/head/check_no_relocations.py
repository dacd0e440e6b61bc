#!/usr/bin/env python3
"""Fails when a linked position-independent image still carries relocations: the head runs
wherever a loader put it, and nothing would apply them.

usage: check_no_relocations.py IMAGE.elf
"""
import subprocess
import sys

out = subprocess.run(["readelf", "--relocs", "--wide", sys.argv[1]], check=True,
                     capture_output=True, text=True).stdout
if "There are no relocations in this file." not in out:
    sys.stdout.write(out)
    print(f"{sys.argv[1]}: the image carries relocations", file=sys.stderr)
    sys.exit(1)
