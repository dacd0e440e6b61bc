#!/usr/bin/env python3
"""Checks a boot image with peer tools and against the symbols of the pieces it was built from.

objdump must accept the PE; the PE checksum must verify; a copy signed by sbsign with a
throw-away key must verify with sbverify, and its checksum must verify again once
kavon-mkimage --checksum has rewritten it; the setup header, kernel_info and the mixed-mode entry
table must point where the linked pieces have their entries and records.

With --signed SIGNED --cert CERT (the image as the build signed it, and the build's certificate):
SIGNED must be the unsigned image with a certificate table added, verify with sbverify against
CERT and be refused against the throw-away key's certificate.
"""
import argparse
import os
import shutil
import struct
import subprocess
import sys

FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAIL:", what)


def pe_checksum(data):
    total = 0
    for i in range(0, len(data), 2):
        if 0x98 <= i < 0x9c:
            continue
        word = data[i] | ((data[i + 1] << 8) if i + 1 < len(data) else 0)
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    total = (total & 0xFFFF) + (total >> 16)
    return (total + len(data)) & 0xFFFFFFFF


def symbols(path):
    out = subprocess.run(["nm", path], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def u(fmt, data, off):
    return struct.unpack_from("<" + fmt, data, off)[0]


def check_headers(img, setup_syms, pm_syms, version_text):
    check(img[0:2] == b"MZ", "MZ signature")
    check(u("I", img, 0x38) == 0x818223CD, "u32 at 0x38")
    check(u("I", img, 0x3C) == 0x40, "e_lfanew")
    check(img[0x40:0x44] == b"PE\0\0", "PE signature")
    machine, nsect, stamp, symptr, nsyms, optsize, chars = struct.unpack_from("<HHIIIHH", img, 0x44)
    check((machine, nsect, stamp, symptr, nsyms, optsize, chars) == (0x8664, 4, 0, 0, 1, 0xA0, 0x206),
          "COFF header values")
    opt = 0x58
    check(u("H", img, opt) == 0x20B, "PE32+ magic")
    check(img[0x198:0x1F1] == b"\xff" * 0x59, "0xff fill up to the setup header")

    setup_sects = img[0x1F1]
    setup_size = (setup_sects + 1) * 512
    syssize = u("I", img, 0x1F4)
    check(syssize * 16 == len(img) - setup_size, "syssize covers the protected-mode part")
    check(u("H", img, 0x1FE) == 0xAA55, "boot_flag")
    check(u("H", img, 0x200) == 0x6AEB, "jump to 0x26c")
    check(img[0x202:0x206] == b"HdrS", "HdrS")
    check(u("H", img, 0x206) == 0x20F, "protocol 2.15")
    kv = u("H", img, 0x20E) + 0x200
    text = img[kv:img.index(b"\0", kv)]
    if "kernel_version_text" in setup_syms:
        check(kv == setup_syms["kernel_version_text"], "kernel_version reaches the version text")
    if version_text is not None:
        check(text == version_text.encode(), "version text")
    check(0x200 < kv < setup_size and len(text) > 0, "kernel_version names a text inside the setup program")
    check(u("I", img, 0x228 + 4) == 0x7FFFFFFF, "initrd_addr_max")
    check(u("H", img, 0x236) == 0x7F, "xloadflags")
    payload_offset, payload_length = u("I", img, 0x248), u("I", img, 0x24C)
    head = setup_size
    check(payload_offset == pm_syms["compressed_payload"], "payload_offset")
    check(u("I", img, head + payload_offset) == 0xFD2FB528, "zstd magic at the payload")
    check(img[head + payload_offset + 4] == 0x04, "frame header descriptor: checksum, no content size")
    check(u("Q", img, 0x258) == 0x1000000, "pref_address")
    handover = u("I", img, 0x264)
    check(handover == pm_syms["firmware32_handover_entry"], "handover_offset")
    check(handover + 0x200 == pm_syms["efi_handover64_entry"], "handover_offset + 0x200")
    kinfo = u("I", img, 0x268)
    check(kinfo == pm_syms["kernel_info"], "kernel_info_offset")
    check(struct.unpack_from("<4sIII", img, head + kinfo) == (b"KToP", 16, 16, 0x80000009), "kernel_info")
    check(u("I", img, head + kinfo + 16) == 0, "zero bytes after kernel_info")
    compat = setup_syms.get("setup_compat_table", setup_syms.get("compat_entry_table"))
    check(struct.unpack_from("<BBHIB", img, compat) == (1, 8, 0x14C, head + pm_syms["firmware32_pe_entry"], 0),
          "compat_entry_table")
    check(u("I", img, opt + 16) == head + pm_syms["efi_pe_image_entry"], "AddressOfEntryPoint")
    check(u("I", img, opt + 56) == head + ((pm_syms["_end"] + 0xFFF) & ~0xFFF), "SizeOfImage")
    check(img[setup_syms["setup_tail_marker"]:setup_syms["setup_tail_marker"] + 4] == b"\x55\xaa\x5a\x5a",
          "setup_tail_marker")
    sections = 0xF8  # after the signature, COFF header and optional header
    names = [img[sections + 40 * i:sections + 40 * i + 8].rstrip(b"\0") for i in range(4)]
    check(names == [b".setup", b".compat", b".text", b".data"], "section names")
    for i in range(6):
        if i != 4:
            check(u("Q", img, opt + 112 + 8 * i) == 0, "data directory %d empty" % i)


def check_signed(img, s, path, cert, what):
    """s: the bytes of img signed (at path); cert: the certificate it must verify against."""
    cert_off, cert_size = struct.unpack_from("<II", s, 0x58 + 112 + 8 * 4)
    check(cert_off == len(img) and cert_off + cert_size == len(s), what + ": certificate table ends the file")
    check(cert_size % 8 == 0 and u("I", s, cert_off) <= cert_size, what + ": certificate entry fits its table")
    check(struct.unpack_from("<HH", s, cert_off + 4) == (0x0200, 0x0002), what + ": certificate revision and type")
    check(u("I", s, 0x98) == pe_checksum(s), what + ": PE checksum of the signed image")
    check(s[0x1F1:0x26C] == img[0x1F1:0x26C], what + ": signing leaves the setup header (and syssize) alone")
    # Only the checksum and directory 4 differ in the bytes the unsigned image has.
    unchanged = lambda b: b[:0x98] + b[0x9C:0x58 + 112 + 8 * 4] + b[0x58 + 112 + 8 * 5:len(img)]
    check(unchanged(s) == unchanged(img), what + ": the unsigned image's bytes are kept")
    v = subprocess.run(["sbverify", "--cert", cert, path], capture_output=True, text=True)
    check(v.returncode == 0, what + ": sbverify accepts it: " + v.stdout.strip() + v.stderr.strip())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--setup", required=True)
    ap.add_argument("--protected-mode", required=True)
    ap.add_argument("--mkimage", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--version-text")
    ap.add_argument("--signed")
    ap.add_argument("--cert")
    a = ap.parse_args()
    os.makedirs(a.work, exist_ok=True)
    img = open(a.image, "rb").read()

    dump = subprocess.run(["objdump", "-x", a.image], capture_output=True, text=True)
    check(dump.returncode == 0 and "pei-x86-64" in dump.stdout, "objdump -x accepts the PE")
    check(u("I", img, 0x98) == pe_checksum(img), "PE checksum of the unsigned image")
    check(u("Q", img, 0x58 + 112 + 8 * 4) == 0, "no certificate table before signing")
    check_headers(img, symbols(a.setup), symbols(a.protected_mode), a.version_text)

    # Sign a copy with a throw-away key made here, never kept.
    key, cert = os.path.join(a.work, "key.pem"), os.path.join(a.work, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                    "/CN=kavon throw-away test key/", "-keyout", key, "-out", cert],
                   check=True, capture_output=True)
    signed = os.path.join(a.work, "signed.bootimage")
    r = subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", signed, a.image],
                       capture_output=True, text=True)
    check(r.returncode == 0, "sbsign signs the image: " + r.stderr.strip())
    if r.returncode == 0:
        subprocess.run([a.mkimage, "--checksum", signed], check=True)
        check_signed(img, open(signed, "rb").read(), signed, cert, "the throw-away key's copy")
    if a.signed:
        built = open(a.signed, "rb").read()
        check_signed(img, built, a.signed, a.cert, "the build's signed image")
        v = subprocess.run(["sbverify", "--cert", cert, a.signed], capture_output=True, text=True)
        check(v.returncode != 0, "sbverify refuses the build's signed image against another certificate")
    shutil.rmtree(a.work, ignore_errors=True)
    try:
        import pefile  # noqa: F401  (used when installed)
        for path in filter(None, [a.image, a.signed]):
            pe = pefile.PE(path)
            check(pe.OPTIONAL_HEADER.CheckSum == pe.generate_checksum(), "pefile agrees on the checksum of " + path)
    except ImportError:
        pass
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        return 1
    print("all image checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
