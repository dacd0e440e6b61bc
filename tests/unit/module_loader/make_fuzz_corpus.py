#!/usr/bin/env python3
"""Seeds of the loader's fuzz target: a selector byte, then the input of the chosen parser.

   make_fuzz_corpus.py OUTDIR SIGFIX_DIR MODULE.ko
"""
import os
import sys

out, sigfix, module = sys.argv[1:4]
os.makedirs(out, exist_ok=True)


def seed(name, selector, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes([selector]) + data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


for s in ("ec", "rsa", "ec_attrs", "untrusted"):
    seed("sig_" + s, 0, read(os.path.join(sigfix, s + ".p7s")))
for c in ("trusted_ec", "trusted_rsa"):
    seed("cert_" + c, 1, read(os.path.join(sigfix, c + ".cert.der")))
ko = read(module)
seed("module_signed", 2, ko)
sig_len = int.from_bytes(ko[-32:-28], "big")  # module_signature.sig_len, big-endian
seed("module_elf", 3, ko[: len(ko) - 40 - sig_len])
