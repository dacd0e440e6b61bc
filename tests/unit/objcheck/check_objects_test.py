#!/usr/bin/env python3
"""Table of small objects and the verdict the object check must give on each."""
import pathlib
import subprocess
import sys

from verdict import judge

check, cxx, work = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
work.mkdir(parents=True, exist_ok=True)

FREESTANDING = ["-ffreestanding", "-nostdinc", "-O2", "-c", "-x", "c++", "-fno-exceptions", "-fno-rtti"]

# name, source, extra flags, profile, allowed undefined, expected to pass
CASES = [
    ("plain", "extern \"C\" int add(int a, int b) { return a + b; }", ["-mgeneral-regs-only"], "boot64", "", True),
    ("sse_math", "extern \"C\" double half(double x) { return x / 2; }", ["-msse2"], "boot64", "", False),
    ("sse_copy", "struct big { long v[8]; }; extern \"C\" void copy(big *d, const big *s) { *d = *s; }",
     ["-msse2", "-O3"], "kcore", "", False),
    ("avx", "extern \"C\" void scale(float *v) { for (int i = 0; i < 64; i++) v[i] *= 3; }",
     ["-mavx2", "-O3"], "kmodule", "", False),
    ("vector_ok_on_host", "extern \"C\" double half(double x) { return x / 2; }", ["-msse2"], "host", "", True),
    ("undefined_allowed", "extern \"C\" void boot_warn(const char *); extern \"C\" void f() { boot_warn(\"x\"); }",
     ["-mgeneral-regs-only"], "boot64", "boot_warn", True),
    ("undefined_refused", "extern \"C\" void *malloc(unsigned long); extern \"C\" void *f() { return malloc(4); }",
     ["-mgeneral-regs-only"], "boot64", "boot_warn", False),
    ("undefined_prefix", "extern \"C\" void efi_x(); extern \"C\" void f() { efi_x(); }",
     ["-mgeneral-regs-only"], "boot64", "efi_*", True),
]

failed = 0
for name, source, flags, profile, allow, should_pass in CASES:
    src = work / f"{name}.cpp"
    obj = work / f"{name}.o"
    src.write_text(source + "\n")
    subprocess.run([cxx, *FREESTANDING, *flags, str(src), "-o", str(obj)], check=True)
    failed += judge(name, [check, "--profile", profile, "--allow", allow, str(obj)], should_pass)
sys.exit(1 if failed else 0)
