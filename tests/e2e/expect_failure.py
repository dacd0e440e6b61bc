#!/usr/bin/env python3
"""Runs a command that must fail: passes when it exits with the given status and its output holds
the given text, so a negative test cannot pass because the command broke some other way.

usage: expect_failure.py STATUS TEXT -- command ...
"""
import subprocess
import sys


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    want_status, want_text, cmd = int(argv[0]), argv[1], argv[3:]
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = proc.stdout.decode("utf-8", errors="replace")
    sys.stdout.write(out)
    if proc.returncode != want_status:
        print(f"expect_failure: status {proc.returncode}, wanted {want_status}")
        return 1
    if want_text not in out:
        print(f"expect_failure: output lacks {want_text!r}")
        return 1
    print("expect_failure: failed as it should")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
