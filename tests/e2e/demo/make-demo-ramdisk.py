#!/usr/bin/env python3
"""The RAM disk of `make run`: the demo script and the driver modules, as a cpio "newc" archive.

A module goes into the script as an insmod line when everything it imports is exported by the
kernel core or by a module loaded before it; otherwise the script says which names it still
waits for, so that the demo runs to its end while the kernel core's services are being built.
The framework modules of the 8255 driver (vemoti, vemoti_8255) come before it when built.

usage: make-demo-ramdisk.py OUT.cpio STAGING_DIR SCRIPT.in KERNEL_EXPORTS.names MODULE.ko...
       (modules in load order)
"""
import os
import shutil
import subprocess
import sys
import tempfile


def names(path):
    with open(path) as f:
        return {l.split()[0] for l in f if l.strip() and not l.startswith("#")}


def symbols(ko, kind):
    out = subprocess.run(["nm", kind, ko], check=True, capture_output=True, text=True).stdout
    return {l.split()[-1] for l in out.splitlines() if l.strip()}


def exported(ko):
    """The names in the module's export table (its __ksymtab_strings section)."""
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, "strings")
        subprocess.run(["objcopy", "-O", "binary", "--only-section=__ksymtab_strings", ko, raw], check=True)
        with open(raw, "rb") as f:
            return {n.decode() for n in f.read().split(b"\0") if n}


out, staging, template, kernel_exports = sys.argv[1:5]
modules = sys.argv[5:]
available = names(kernel_exports)
lines = []
for ko in modules:
    base = os.path.basename(ko)
    missing = sorted(symbols(ko, "-u") - available)
    if missing:
        lines.append(f'echo "demo: {base} not loaded: neither the kernel core nor a module loaded before it '
                     f'exports {" ".join(missing)} yet"')
    else:
        lines.append(f"insmod /{base}")
        available |= exported(ko)

shutil.rmtree(staging, ignore_errors=True)
os.makedirs(staging)
with open(template) as f:
    script = f.read().replace("@MODULES@", "\n".join(lines))
with open(os.path.join(staging, "demo.script"), "w") as f:
    f.write(script)
for ko in modules:
    shutil.copyfile(ko, os.path.join(staging, os.path.basename(ko)))
entries = sorted(os.listdir(staging))
with open(out, "wb") as f:
    subprocess.run(["cpio", "--quiet", "-o", "-H", "newc", "--reproducible"], cwd=staging,
                   input="\n".join(entries).encode() + b"\n", stdout=f, check=True)
