#!/usr/bin/env python3
"""Runs a command with the SHA-256 of a file put into its arguments: every "@SHA256@" in them
becomes the file's digest in lower-case hex, so a test can expect the guest to print the digest of
the very file the emulator was given, computed when the test runs.

usage: with_sha256.py FILE -- command ...
"""
import hashlib
import subprocess
import sys


def main(argv):
    if len(argv) < 3 or argv[1] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[0], "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    print(f"with_sha256: {argv[0]}: {digest}", flush=True)
    cmd = [a.replace("@SHA256@", digest) for a in argv[2:]]
    return subprocess.run(cmd).returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
