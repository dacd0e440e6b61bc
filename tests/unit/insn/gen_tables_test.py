#!/usr/bin/env python3
"""The table generator refuses a map that does not fit the table layout, and names the line.

    gen_tables_test.py GEN_TABLES OPCODE_MAP
"""
import os
import subprocess
import sys
import tempfile

gen, real_map = sys.argv[1], sys.argv[2]
with open(real_map) as f:
    source = f.read()

# (what, edit of the real map, text the error must contain); None: the map must generate.
cases = [
    ("the real map", lambda s: s, None),
    ("a variant the one-byte map does not have", lambda s: s.replace("04 ib\n", "04 @66 ib\n"),
     "variant 66 is not in this table's layout"),
    ("a group with variants the layout does not give it", lambda s: s.replace("group 4 -\n", "group 4 - 66\n"),
     "group 4 with variants"),
    ("a missing group", lambda s: s.replace("group 27 -\n/1-3 vex\n", ""), "group 27 missing"),
    ("an unknown attribute", lambda s: s.replace("04 ib\n", "04 ib imm8\n"), "unknown token 'imm8'"),
    ("two immediates", lambda s: s.replace("04 ib\n", "04 ib iw\n"), "two immediate types"),
    ("a group id out of range", lambda s: s.replace("ff modrm grp=9\n", "ff modrm grp=32\n"), "grp=32 out of range"),
    ("a range past the table", lambda s: s.replace("group 6 -\n/0-1 ib\n", "group 6 -\n/0-8 ib\n"), "bad range"),
]

failed = 0
with tempfile.TemporaryDirectory() as tmp:
    for what, edit, expected in cases:
        path = os.path.join(tmp, "map.txt")
        with open(path, "w") as f:
            f.write(edit(source))
        out = os.path.join(tmp, "tables.cpp")
        r = subprocess.run([sys.executable, gen, path, out], capture_output=True, text=True)
        if expected is None:
            ok = r.returncode == 0 and "void decoder_tables_init(void)" in open(out).read()
        else:
            ok = r.returncode == 1 and expected in r.stderr and "map.txt:" in r.stderr
        if not ok:
            failed += 1
            print(f"FAIL {what}: exit {r.returncode}, stderr {r.stderr.strip()!r}")
        else:
            print(f"ok   {what}")
sys.exit(1 if failed else 0)
