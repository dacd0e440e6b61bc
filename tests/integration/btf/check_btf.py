#!/usr/bin/env python3
"""The type information kavon-btf writes, read by Debian's bpftool.

usage: check_btf.py KAVON_BTF CXX WORK KERNEL_ELF MODULE.ko...
1. A fixture with one of each kind must dump (raw) with the records the table below expects, and
   a split fixture on it must dump with its first type after the base's last and its device
   struct resolved to the base's.
2. The kernel core's .BTF must dump as raw records and as C; each module's split .BTF must dump
   on it, number its types on from the kernel core's and refer to the kernel core's types.
3. Bad input ends with a message and a non-zero status.
"""
import os
import re
import subprocess
import sys

FAILURES = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what)
    if not cond:
        FAILURES.append(what)


def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True)


def dump(path, base=None):
    r = run("bpftool", *(["-B", base] if base else []), "btf", "dump", "file", path)
    return r.returncode, r.stdout + r.stderr


def type_ids(text):
    return [int(m) for m in re.findall(r"^\[(\d+)\]", text, re.M)]


# Records the base fixture must hold (regular expressions over bpftool's raw dump).
BASE_EXPECTED = [
    ("enum class with its underlying size", r"ENUM 'fx__state' encoding=UNSIGNED size=1 vlen=2\n\t'down' val=0\n\t'up' val=3"),
    ("64-bit enum", r"ENUM64 'fx__wide' encoding=UNSIGNED size=8 vlen=1\n\t'far_away' val=1099511627776ULL"),
    ("struct with its base class as an unnamed member", r"STRUCT 'fx__device' size=80 vlen=10\n\t'\(anon\)' type_id=\d+ bits_offset=0\n\t'name' type_id=\d+ bits_offset=32"),
    ("bit-fields with their sizes", r"'flags' type_id=\d+ bits_offset=320 bitfield_size=3\n\t'mode' type_id=\d+ bits_offset=323 bitfield_size=5"),
    ("array of chars", r"ARRAY '\(anon\)' type_id=\d+ index_type_id=\d+ nr_elems=16"),
    ("two-dimensional array", r"ARRAY '\(anon\)' type_id=\d+ index_type_id=\d+ nr_elems=2"),
    ("variadic function type", r"FUNC_PROTO '\(anon\)' ret_type_id=\d+ vlen=3\n\t'\(anon\)' type_id=\d+\n\t'\(anon\)' type_id=\d+\n\t'\(anon\)' type_id=0"),
    ("typedef in a namespace", r"TYPEDEF 'fx__device_t' type_id=\d+"),
    ("C++ function under its linkage name", r"FUNC '_ZN2fx11device_openEPNS_6deviceEi' type_id=\d+ linkage=global"),
    ("C function with named parameters", r"FUNC 'fx_plain' type_id=\d+ linkage=global"),
    ("plain char", r"INT 'char' size=1 bits_offset=0 nr_bits=8 encoding=CHAR"),
]


def fixtures(tool, cxx, work):
    objs = {}
    for name in ("fixture_base", "fixture_split"):
        objs[name] = os.path.join(work, name + ".o")
        subprocess.run([cxx, "-g", "-O1", "-c", os.path.join(os.path.dirname(__file__), name + ".cpp"),
                        "-o", objs[name]], check=True)
    base_btf, split_btf = os.path.join(work, "base.btf"), os.path.join(work, "split.btf")
    r = run(tool, "-o", base_btf, objs["fixture_base"])
    check(r.returncode == 0, "kavon-btf encodes the base fixture " + r.stderr.strip())
    rc, text = dump(base_btf)
    check(rc == 0, "bpftool reads the base fixture")
    for what, pattern in BASE_EXPECTED:
        check(re.search(pattern, text) is not None, "base fixture: " + what)
    base_last = max(type_ids(text), default=0)
    device = re.search(r"^\[(\d+)\] STRUCT 'fx__device'", text, re.M)

    r = run(tool, "--base", base_btf, "-o", split_btf, objs["fixture_split"])
    check(r.returncode == 0, "kavon-btf encodes the split fixture " + r.stderr.strip())
    rc, split = dump(split_btf, base_btf)
    check(rc == 0, "bpftool reads the split fixture on its base")
    ids = type_ids(split)
    check(bool(ids) and ids[0] == base_last + 1, "split fixture: numbering goes on after the base's")
    priv = re.search(r"STRUCT 'fx_priv' size=16 vlen=2\n\t'dev' type_id=(\d+)", split)
    check(priv is not None, "split fixture: its own struct")
    check("STRUCT 'fx__device'" not in split, "split fixture: the base's device struct is not written again")
    # The member's pointer type is the base's own pointer to the device struct.
    ptr = device and re.search(r"^\[(\d+)\] PTR '\(anon\)' type_id=" + device.group(1) + "$", text, re.M)
    check(bool(ptr and priv and ptr.group(1) == priv.group(1)),
          "split fixture: the device pointer is the base's pointer to its device struct")


def shipped(kernel, modules):
    rc, text = dump(kernel)
    check(rc == 0 and "STRUCT" in text, "bpftool reads the kernel core's .BTF")
    r = run("bpftool", "btf", "dump", "file", kernel, "format", "c")
    check(r.returncode == 0 and "struct " in r.stdout, "bpftool writes the kernel core's types as C")
    base_last = max(type_ids(text), default=0)
    for ko in modules:
        rc, split = dump(ko, kernel)
        name = os.path.basename(ko)
        check(rc == 0, name + ": bpftool reads its split .BTF on the kernel core's")
        ids = type_ids(split)
        check(bool(ids) and ids[0] == base_last + 1, name + ": numbering goes on after the kernel core's")
        refs = [int(m) for m in re.findall(r"type_id=(\d+)", split)]
        check(any(0 < t <= base_last for t in refs), name + ": refers to the kernel core's types")


def bad_input(tool, work, kernel):
    no_dwarf = os.path.join(work, "no_dwarf.o")
    with open(os.path.join(work, "empty.c"), "w") as f:
        f.write("int x;\n")
    subprocess.run(["cc", "-c", os.path.join(work, "empty.c"), "-o", no_dwarf], check=True)
    short = os.path.join(work, "short.btf")
    with open(short, "wb") as f:
        f.write(b"\x9f\xeb\x01\x00\x18\x00\x00\x00")
    cases = [
        ("an object without debug information", [no_dwarf]),
        ("a missing input", [os.path.join(work, "missing.o")]),
        ("a truncated base", ["--base", short, kernel]),
        ("no output named", [no_dwarf, "--out"]),
    ]
    for what, args in cases:
        out = os.path.join(work, "bad.btf")
        r = run(tool, *args, *([] if "--out" in args else ["-o", out]))
        check(r.returncode != 0 and r.stderr.strip() != "", "kavon-btf refuses " + what)


def main(argv):
    tool, cxx, work, kernel, modules = argv[0], argv[1], argv[2], argv[3], argv[4:]
    os.makedirs(work, exist_ok=True)
    fixtures(tool, cxx, work)
    shipped(kernel, modules)
    bad_input(tool, work, kernel)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
