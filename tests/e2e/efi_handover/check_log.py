#!/usr/bin/env python3
"""Runs the emulator runner with a serial log and passes when every --need text is in the log,
whatever the runner's own status: a kernel core without a RAM disk never exits by itself, so the
run is stopped as soon as the log holds every text (or ends on the runner's timeout).

usage: check_log.py LOG --need TEXT [--need TEXT ...] -- runner arguments ...
"""
import os
import subprocess
import sys
import time


def read_log(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", errors="replace")
    except FileNotFoundError:
        return ""


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    split = argv.index("--")
    head, cmd = argv[:split], argv[split + 1:]
    log, needs = head[0], []
    rest = head[1:]
    while rest:
        if rest[0] != "--need" or len(rest) < 2:
            print(__doc__, file=sys.stderr)
            return 2
        needs.append(rest[1])
        rest = rest[2:]
    if os.path.exists(log):
        os.remove(log)
    # The runner stops its emulator and cleans up on SIGTERM.
    # Before the runner's own "--", behind which its arguments go to the emulator.
    cut = cmd.index("--") if "--" in cmd else len(cmd)
    proc = subprocess.Popen(cmd[:cut] + ["--serial-log", log] + cmd[cut:], stdout=subprocess.DEVNULL,
                            stderr=subprocess.STDOUT)
    missing = needs
    while True:
        done = proc.poll() is not None
        text = read_log(log)
        missing = [n for n in needs if n not in text]
        if not missing and not done:
            proc.terminate()
            proc.wait(timeout=30)
            break
        if done:
            break
        time.sleep(0.2)
    if missing:
        sys.stdout.write(text[-4000:])
        for n in missing:
            print(f"check_log: the console lacks {n!r}")
        return 1
    for n in needs:
        print(f"check_log: seen {n!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
