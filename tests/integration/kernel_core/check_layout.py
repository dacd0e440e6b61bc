#!/usr/bin/env python3
"""Checks the kernel core image's layout as readelf (binutils) reports it.

Usage: check_layout.py kernel_core.elf kernel_core.relocs.elf
"""
import re
import subprocess
import sys

LOAD_PHYS = 0x1000000
TEXT_VIRT = 0xFFFFFFFF81000000
ALIGN = 0x200000
XEN_ENTRY = 0x12
# The Xen notes this kernel keeps, in image order.
XEN_TYPES = [0x12, 6, 7, 5, 3, 4, 8]
RELEASE = "6.12.111+tobrel6-rt-amd64"


def readelf(*args):
    return subprocess.run(["readelf", "-W", *args], check=True, capture_output=True, text=True).stdout


def program_headers(path):
    rows = []
    for line in readelf("-l", path).splitlines():
        m = re.match(r"\s+(LOAD|NOTE|GNU_STACK|\S+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)"
                     r"\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+([RWE ]+?)\s+0x([0-9a-f]+)$", line)
        if m:
            t, off, va, pa, fs, ms, flags, al = m.groups()
            rows.append(dict(type=t, offset=int(off, 16), vaddr=int(va, 16), paddr=int(pa, 16),
                             filesz=int(fs, 16), memsz=int(ms, 16), flags=flags.replace(" ", ""),
                             align=int(al, 16)))
    return rows


def notes(path):
    out, owner = [], None
    for line in readelf("-n", path).splitlines():
        head, _, data = line.partition("description data:")
        m = re.match(r"\s+(\S+)\s+0x([0-9a-f]+)\s+(.*)$", head)
        if m and m.group(1) in ("Kavon", "Xen", "GNU"):
            owner, size, kind = m.group(1), int(m.group(2), 16), m.group(3).strip()
            t = re.search(r"\(0x([0-9a-f]+)\)", kind)
            out.append(dict(owner=owner, size=size, kind=kind, type=int(t.group(1), 16) if t else None,
                            data=data.strip()))
    return out


def main():
    image, relocs = sys.argv[1], sys.argv[2]
    errors = []

    def need(cond, what):
        if not cond:
            errors.append(what)

    header = readelf("-h", image)
    need("EXEC (Executable file)" in header, "not ET_EXEC")
    need("Advanced Micro Devices X86-64" in header, "not EM_X86_64")
    need("ELF64" in header and "little endian" in header, "not ELF64 little-endian")
    entry = int(re.search(r"Entry point address:\s+0x([0-9a-f]+)", header).group(1), 16)

    ph = program_headers(image)
    loads = [p for p in ph if p["type"] == "LOAD"]
    note_segs = [p for p in ph if p["type"] == "NOTE"]
    need(len(ph) == 5 and len(loads) == 4 and len(note_segs) == 1,
         f"program headers: {[p['type'] for p in ph]}, want four LOAD and one NOTE")
    if len(loads) == 4:
        need([p["flags"] for p in loads] == ["RE", "RW", "RW", "RWE"],
             f"segment flags {[p['flags'] for p in loads]}")
        need(loads[0]["paddr"] == LOAD_PHYS, f"first load at 0x{loads[0]['paddr']:x}")
        need(loads[0]["vaddr"] == TEXT_VIRT, f"text at 0x{loads[0]['vaddr']:x}")
        need(loads[2]["vaddr"] == 0, f"per-processor segment at 0x{loads[2]['vaddr']:x}")
        for i, p in enumerate(loads):
            need(p["align"] == ALIGN, f"segment {i + 1} alignment 0x{p['align']:x}")
            need(p["filesz"] == p["memsz"], f"segment {i + 1} file size != memory size")
            if i != 2:
                need(p["vaddr"] - p["paddr"] == TEXT_VIRT - LOAD_PHYS,
                     f"segment {i + 1} virtual/physical offset")
        for a, b in zip(loads, loads[1:]):
            need(a["paddr"] + a["memsz"] <= b["paddr"], "loadable segments overlap or are out of order")
        need(loads[0]["paddr"] <= entry < loads[0]["paddr"] + loads[0]["memsz"],
             f"e_entry 0x{entry:x} is not a physical address in the text")

    n = notes(image)
    owners = [(x["owner"], x["type"]) for x in n]
    kavon = [x for x in n if x["owner"] == "Kavon"]
    xen = [x for x in n if x["owner"] == "Xen"]
    gnu = [x for x in n if x["owner"] == "GNU"]
    need([x["owner"] for x in n] == ["Kavon"] * 2 + ["Xen"] * len(XEN_TYPES) + ["GNU"],
         f"note order {owners}")
    if len(kavon) == 2:
        need(kavon[0]["size"] == 4 and kavon[0]["data"] == "00 00 00 00", "Kavon 0x101 note")
        release = bytes.fromhex(kavon[1]["data"].replace(" ", ""))
        need(release == RELEASE.encode() + b"\0", f"Kavon release note {release!r}")
    # readelf names a few types it knows from other owners ("GO BUILDID" for 4); those show no number
    xen_types = [x["type"] for x in xen]
    if len(xen) == len(XEN_TYPES):
        need(all(t is None or t == want for t, want in zip(xen_types, XEN_TYPES)),
             f"Xen note types {xen_types}")
        entry32 = int.from_bytes(bytes.fromhex(xen[0]["data"].replace(" ", "")), "little")
        need(xen[0]["type"] == XEN_ENTRY, f"first Xen note type {xen[0]['type']}")
        need(loads and loads[0]["paddr"] <= entry32 < loads[0]["paddr"] + loads[0]["memsz"],
             f"PVH entry 0x{entry32:x} outside the text")
        need(bytes.fromhex(xen[1]["data"].replace(" ", "")) == b"kavon\0", "guest name note")
    else:
        errors.append(f"Xen notes: {xen_types}")
    need(len(gnu) == 1 and gnu[0]["size"] == 20 and "BUILD_ID" in gnu[0]["kind"], "GNU build id note")
    if note_segs and len(loads) == 4:
        need(loads[0]["vaddr"] <= note_segs[0]["vaddr"] < loads[0]["vaddr"] + loads[0]["memsz"],
             "notes outside the text segment")

    need("no symbols" in readelf("-s", image) or not re.search(r"Symbol table", readelf("-s", image)),
         "image is not stripped")
    sections = readelf("-S", relocs)
    need(re.search(r"\.rela\.text\s", sections) is not None, "relocation copy lacks .rela.text")
    need(program_headers(relocs) == ph, "relocation copy has another layout")

    for e in errors:
        print(f"check_layout: {e}", file=sys.stderr)
    if not errors:
        print(f"check_layout: ok: entry 0x{entry:x}, "
              + ", ".join(f"{p['flags']} 0x{p['paddr']:x}+0x{p['memsz']:x}" for p in loads))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
