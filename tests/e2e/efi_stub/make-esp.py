#!/usr/bin/env python3
"""Writes a FAT EFI system partition image holding the given files.

usage: make-esp.py OUT.img DEST=SOURCE ... [--text DEST=TEXT ...]
DEST is a path on the partition (backslashes or slashes); SOURCE a file to copy; with --text the
value is written as the file's contents, with CR LF line ends (as the UEFI shell reads scripts).
"""
import os
import subprocess
import sys
import tempfile


def main(argv):
    out, rest = argv[0], argv[1:]
    entries, text_mode = [], False
    for a in rest:
        if a == "--text":
            text_mode = True
            continue
        dest, value = a.split("=", 1)
        entries.append((dest.replace("\\", "/").lstrip("/"), value, text_mode))
        text_mode = False
    if os.path.exists(out):
        os.remove(out)
    subprocess.run(["mkfs.vfat", "-C", "-n", "KAVONESP", out, "16384"], check=True,
                   stdout=subprocess.DEVNULL)
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
    made = set()
    with tempfile.TemporaryDirectory() as tmp:
        for dest, value, is_text in entries:
            parts = dest.split("/")[:-1]
            for i in range(1, len(parts) + 1):
                d = "/".join(parts[:i])
                if d not in made:
                    subprocess.run(["mmd", "-i", out, "::/" + d], check=True, env=env)
                    made.add(d)
            source = value
            if is_text:
                source = os.path.join(tmp, os.path.basename(dest))
                with open(source, "wb") as f:
                    f.write(value.replace("\\n", "\r\n").encode())
            subprocess.run(["mcopy", "-i", out, source, "::/" + dest], check=True, env=env)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
