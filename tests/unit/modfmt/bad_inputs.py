#!/usr/bin/env python3
"""The module tools on bad input: each ends with a clear message and a non-zero status, within
bounded memory (an address-space limit) and time, never with an abort.

usage: bad_inputs.py MODPOST MODCHECK MODCRC OBJECT.o
"""
import os
import resource
import struct
import subprocess
import sys
import tempfile

MEMORY_LIMIT = 1 << 30  # far more than any of these inputs needs
TIME_LIMIT = 30


def run(argv):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))
    p = subprocess.run(argv, capture_output=True, text=True, timeout=TIME_LIMIT, preexec_fn=limit)
    return p.returncode, p.stderr


def section_headers(data):
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shnum, = struct.unpack_from("<H", data, 0x3c)
    return [shoff + i * 64 for i in range(shnum)]


def with_alignment(obj, name_wanted, align):
    """A copy of the object with one section's sh_addralign changed."""
    data = bytearray(obj)
    headers = section_headers(data)
    shstrndx, = struct.unpack_from("<H", data, 0x3e)
    names_off, = struct.unpack_from("<Q", data, headers[shstrndx] + 0x18)
    for h in headers:
        name, = struct.unpack_from("<I", data, h)
        end = data.index(0, names_off + name)
        if data[names_off + name:end].decode() == name_wanted:
            struct.pack_into("<Q", data, h + 0x30, align)
            return bytes(data)
    raise SystemExit(f"no section {name_wanted}")


def main():
    modpost, modcheck, modcrc, obj_path = sys.argv[1:5]
    obj = open(obj_path, "rb").read()
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "out.o")
        huge = os.path.join(tmp, "huge_align.o")
        odd = os.path.join(tmp, "odd_align.o")
        open(huge, "wb").write(with_alignment(obj, ".text", 1 << 62))
        open(odd, "wb").write(with_alignment(obj, ".text", 24))
        # (what, argv, wanted status, text the message must hold; None: any status but an abort)
        cases = [
            ("modpost, a directory", [modpost, "-o", out, tmp], 1, f"{tmp}: is a directory"),
            ("modcheck, a directory", [modcheck, tmp], 1, f"{tmp}: is a directory"),
            ("modcrc, a directory", [modcrc, tmp], 1, f"{tmp}: is a directory"),
            ("modpost, a missing file", [modpost, "-o", out, os.path.join(tmp, "nothere.o")], 1,
             "No such file or directory"),
            ("modpost, alignment not a power of two", [modpost, "-o", out, odd], 1,
             "has an alignment that is not a power of two"),
            ("modpost, alignment 2^62", [modpost, "-o", out, huge], 0, ""),
        ]
        for what, argv, status, text in cases:
            try:
                rc, err = run(argv)
            except subprocess.TimeoutExpired:
                failures.append(f"{what}: still running after {TIME_LIMIT} s")
                continue
            if rc != status or text not in err:
                failures.append(f"{what}: status {rc} (wanted {status}), stderr {err.strip()!r}")
            elif status != 0 and not err.startswith("kavon-mod"):
                failures.append(f"{what}: message does not name the tool: {err.strip()!r}")
        # The huge alignment is kept in the header, and the output stays small.
        if os.path.exists(out) and not failures:
            written = open(out, "rb").read()
            if len(written) > 4 * len(obj) + (1 << 20):
                failures.append(f"alignment 2^62: output of {len(written)} bytes")
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print(f"all {len(cases)} bad inputs refused cleanly")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
