#!/usr/bin/env python3
"""Runs the emulator runner with a QMP socket and injects NMIs once the guest says it waits for
them: the serial console line WAIT_TEXT is the signal, COUNT NMIs follow.

usage: inject_nmis.py COUNT WAIT_TEXT -- run-qemu arguments...
The runner's status is the script's; it fails by itself when the guest never asks for the NMIs.
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time


def qmp(sock_path, count):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(sock_path)
    f = s.makefile("rw")
    json.loads(f.readline())  # greeting
    for cmd in [{"execute": "qmp_capabilities"}] + [{"execute": "inject-nmi"}] * count:
        f.write(json.dumps(cmd) + "\n")
        f.flush()
        while True:
            reply = json.loads(f.readline())
            if "return" in reply or "error" in reply:
                break
        if "error" in reply:
            raise RuntimeError(f"QMP {cmd['execute']}: {reply['error']}")
        time.sleep(0.05)
    s.close()


def main(argv):
    if len(argv) < 4 or argv[2] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    count, wait_text, runner = int(argv[0]), argv[1].encode(), argv[3:]
    work = tempfile.mkdtemp(prefix="inject-nmis-")
    sock_path = os.path.join(work, "qmp.sock")
    log_path = os.path.join(work, "serial.log")
    cmd = runner + ["--serial-log", log_path, "--", "-qmp", f"unix:{sock_path},server=on,wait=off"]
    proc = subprocess.Popen(cmd)
    injected = False
    deadline = time.monotonic() + 60
    while proc.poll() is None and time.monotonic() < deadline:
        if not injected and os.path.exists(log_path):
            with open(log_path, "rb") as f:
                if wait_text in f.read():
                    qmp(sock_path, count)
                    injected = True
        time.sleep(0.02)
    status = proc.wait()
    if not injected:
        print(f"inject_nmis: the guest never printed {wait_text.decode()!r}")
        return 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
