#!/usr/bin/env python3
"""Transmit rate of the NS8390 library on QEMU's NE2000 cards under software emulation, in
frames/s and Mbit/s for 60- and 1514-byte frames, against the 10 Mbit/s wire (14,880 and 812
frames/s): between two cards on one emulator hub, and from one card to a sink on a loopback
socket. Reports the figures; fails only when frames are lost or a run fails.

Usage: bench_ns8390.py RUN_QEMU KERNEL INITRD
"""

import re
import socket
import subprocess
import sys
import tempfile
import threading

WIRE = {60: 14880, 1514: 812}
SENT = {60: 3000, 1514: 1000}
LOOPBACK = "127.0.0.1"


def run(runner, kernel, initrd, script, extra):
    with tempfile.TemporaryDirectory(prefix="bench-ns8390-") as d:
        log = f"{d}/serial.log"
        cmd = [sys.executable, runner, "--firmware", "none", "--kernel", kernel, "--initrd", initrd,
               "--accel", "tcg", "--timeout", "60", "--append", f"kavon.debug_exit kavon.script=/{script}",
               "--serial-log", log, "--expect", "exit: status 0 through isa-debug-exit", "--"] + extra
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        with open(log, "rb") as f:
            console = f.read().decode("utf-8", "replace")
    if proc.returncode:
        sys.stdout.write(proc.stdout.decode("utf-8", "replace"))
        raise SystemExit(f"bench: the run failed ({proc.returncode})")
    return console


def figures(name, console):
    for size in (60, 1514):
        m = re.search(rf"xmit eth0: (\d+) of \d+ frames of {size} bytes in (\d+) ms", console)
        if not m or int(m.group(1)) != SENT[size]:
            raise SystemExit(f"bench {name}: the {size}-byte frames were not all sent")
        seconds = max(int(m.group(2)), 1) / 1000
        rate = SENT[size] / seconds
        print(f"bench {name}: {size} bytes: {rate:.0f} frames/s, {rate * size * 8 / 1e6:.1f} Mbit/s, "
              f"{rate / WIRE[size]:.2f}x the 10 Mbit/s wire ({WIRE[size]} frames/s)")


def main(runner, kernel, initrd):
    total = sum(SENT.values())
    hub = ["-netdev", "hubport,id=ne0,hubid=0", "-device", "ne2k_pci,netdev=ne0,addr=4",
           "-netdev", "hubport,id=ne1,hubid=0", "-device", "ne2k_pci,netdev=ne1,addr=5"]
    console = run(runner, kernel, initrd, "two_cards.script", hub)
    if f"netstat eth1: rx_packets {total} " not in console:
        raise SystemExit("bench two cards: frames lost on the way")
    figures("two cards", console)

    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind((LOOPBACK, 0))
    sink.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind((LOOPBACK, 0))
    qemu_port = probe.getsockname()[1]
    probe.close()
    got = [0]
    done = threading.Event()

    def count():
        sink.settimeout(0.2)
        while not done.is_set():
            try:
                sink.recv(65536)
                got[0] += 1
            except socket.timeout:
                pass

    t = threading.Thread(target=count, daemon=True)
    t.start()
    netdev = (f"dgram,id=peer,local.type=inet,local.host={LOOPBACK},local.port={qemu_port},"
              f"remote.type=inet,remote.host={LOOPBACK},remote.port={sink.getsockname()[1]}")
    console = run(runner, kernel, initrd, "host_peer.script", ["-netdev", netdev, "-device", "ne2k_pci,netdev=peer,addr=4"])
    done.set()
    t.join()
    if got[0] != total:
        raise SystemExit(f"bench host peer: {got[0]} of {total} frames reached the sink")
    figures("host peer", console)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
