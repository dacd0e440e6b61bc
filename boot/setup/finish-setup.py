#!/usr/bin/env python3
"""Turns the linked setup program into setup.bin and checks what the linker script cannot.

Usage: finish-setup.py ELF RAW OUT
RAW is `objcopy -O binary` of ELF. OUT is RAW padded with zeros to whole 512-byte sectors.
Fails when the 16-bit code holds an instruction a 386 lacks (CMOV, SSE and later vector code),
or when the tail marker is not the last initialised word.
"""
import re
import subprocess
import sys

# Instructions newer than the 386 that a compiler might pick on its own. (CPUID, RDMSR and WRMSR
# are newer too, but only the processor seams issue them, after the processor check allows it.)
FORBIDDEN = re.compile(r"\b(cmov\w*|fcmov\w*|cmpxchg8b|bswap|rdtsc)\b|%[xyz]mm\d+")


def symbols(elf):
    out = subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def check_instructions(elf):
    out = subprocess.run(["objdump", "-d", "-M", "i8086", "--no-show-raw-insn", elf],
                         check=True, capture_output=True, text=True).stdout
    func, bad = "?", []
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
        if m:
            func = m.group(1)
            continue
        if FORBIDDEN.search(line):
            bad.append(f"{func}: {line.strip()}")
    return bad


def main():
    elf, raw, out = sys.argv[1:4]
    bad = check_instructions(elf)
    for b in bad:
        print(f"finish-setup: instruction a 386 lacks: {b}", file=sys.stderr)
    data = open(raw, "rb").read()
    syms = symbols(elf)
    marker = syms["setup_tail_marker"]
    if data[marker:marker + 4] != (0x5A5AAA55).to_bytes(4, "little") or len(data) != marker + 4:
        print("finish-setup: setup_tail_marker is not the last word of setup.bin", file=sys.stderr)
        bad.append("marker")
    if bad:
        return 1
    data += bytes(-len(data) % 512)
    open(out, "wb").write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
