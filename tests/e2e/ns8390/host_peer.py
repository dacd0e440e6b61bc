#!/usr/bin/env python3
"""A peer on the loopback address for one of QEMU's NE2000 cards, written apart from the driver.

Starts scripts/run-qemu with the card on a `-netdev dgram` socket whose other end is this
program: every datagram is one Ethernet frame. Frames the guest sends are captured and compared
byte for byte with what its script's `xmit` commands build; once the guest's first frame shows it
is up, the peer injects its own frames (lengths around page boundaries of the card's ring, runts
and oversize frames among them, then a burst that wraps the ring several times), and the run
fails unless the guest's counters account for exactly those.

The guest's script ends its sends with bursts at the interrupt threads' priority (xmit ... rt):
the card's completion service then waits for the sender, so both of the card's transmit buffers
are loaded at once and the stack finds the queue stopped; the run fails unless it did, and
unless every frame of those bursts still came out, byte for byte and in order.

Usage: host_peer.py [--card DEVICE] RUN_QEMU_COMMAND... -- RUN_QEMU_ARGS...
  DEVICE: the card's -device text without its netdev (default ne2k_pci,addr=4).
"""

import re

import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

LOOPBACK = "127.0.0.1"
PEER_MAC = bytes.fromhex("020000000001")
ETHERTYPE = 0x88B5

# What the guest's script sends (xmit DEV COUNT SIZE PATTERN): broadcast frames of this type.
GUEST_SENDS = [(3, 42, 0xA5), (2, 1514, 0x3C), (4, 60, 0x5A), (24, 1514, 0xC3), (24, 60, 0xE1)]
# What the peer injects: frames of every interesting length (the card's ring pages are 256
# bytes, and header plus checksum add 8), the burst, and frames the driver must refuse.
INJECT_LENGTHS = [60, 61, 247, 248, 252, 253, 504, 508, 1020, 1276, 1514]
BURST = (120, 1514)  # 120 frames of 1514 bytes: about 14 times round a 52-page ring
RUNTS = [20]         # the emulator's card pads these to 60 bytes and stores them
OVERSIZE = [1600]    # beyond the longest frame the driver takes: a receive error each


# The groups the guest's board joins (its mcast_groups parameter), and as many it does not.
JOINED = [bytes([0x01, 0x00, 0x5E, 0, 0, k]) for k in (1, 2)]


def hash_index(addr):
    """The card's filter bit for a group: the top 6 bits of the Ethernet CRC register, fed with
    each byte least significant bit first."""
    crc = 0xFFFFFFFF
    for byte in addr:
        for bit in range(8):
            top = crc >> 31
            crc = (crc << 1) & 0xFFFFFFFF
            if ((byte >> bit) & 1) != top:
                crc ^= 0x04C11DB7
    return crc >> 26


def not_joined(n):
    taken = {hash_index(g) for g in JOINED}
    out = []
    for k in range(256):
        g = bytes([0x01, 0x00, 0x5E, 0, 1, k])
        if hash_index(g) not in taken:
            out.append(g)
            taken.add(hash_index(g))
        if len(out) == n:
            return out
    raise AssertionError("no free filter bits")


def frame(dst, src, length, seed):
    body = bytes((seed + 7 * i) & 0xFF for i in range(length - 14))
    return dst + src + struct.pack(">H", ETHERTYPE) + body


def expected_guest_frames(guest_mac):
    out = []
    for count, size, pattern in GUEST_SENDS:
        f = b"\xff" * 6 + guest_mac + struct.pack(">H", ETHERTYPE) + bytes([pattern]) * (size - 14)
        f += bytes(max(0, 60 - len(f)))  # the driver pads short frames with zeros
        out += [f] * count
    return out


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((LOOPBACK, 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main(argv):
    card = "ne2k_pci,addr=4"
    if argv[:1] == ["--card"]:
        card, argv = argv[1], argv[2:]
    cut = argv.index("--")
    runner, run_args = argv[:cut], argv[cut + 1:]
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind((LOOPBACK, 0))
    peer.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    peer_port = peer.getsockname()[1]
    qemu_port = free_udp_port()
    netdev = (f"dgram,id=peer,local.type=inet,local.host={LOOPBACK},local.port={qemu_port},"
              f"remote.type=inet,remote.host={LOOPBACK},remote.port={peer_port}")
    workdir = tempfile.TemporaryDirectory(prefix="host-peer-")
    serial_log = f"{workdir.name}/serial.log"
    cmd = runner + run_args + ["--serial-log", serial_log,
                               "--", "-netdev", netdev, "-device", f"{card},netdev=peer"]

    captured = []
    injected = {"frames": 0, "bytes": 0}
    last = [None]
    failures = []
    done = threading.Event()

    def serve():
        peer.settimeout(0.2)
        started = False
        while not done.is_set():
            try:
                data, source = peer.recvfrom(65536)
            except socket.timeout:
                continue
            if source != (LOOPBACK, qemu_port):
                failures.append(f"datagram from {source}, not from the emulator")
                continue
            captured.append(data)
            if started:
                continue
            started = True
            guest_mac = data[6:12]
            seed = 0
            # Lengths the driver takes, then the ones it must not, then the burst.
            for length in INJECT_LENGTHS:
                seed += 1
                peer.sendto(frame(guest_mac, PEER_MAC, length, seed), (LOOPBACK, qemu_port))
                injected["frames"] += 1
                injected["bytes"] += length
            for length in RUNTS + OVERSIZE:
                peer.sendto(frame(guest_mac, PEER_MAC, length, 0x77), (LOOPBACK, qemu_port))
            injected["frames"] += len(RUNTS)
            injected["bytes"] += 60 * len(RUNTS)
            # Frames for another station, or for a group not joined, are filtered out by the
            # card; the joined groups' frames arrive.
            peer.sendto(frame(bytes.fromhex("020000000099"), PEER_MAC, 100, 3), (LOOPBACK, qemu_port))
            for g in not_joined(4):
                peer.sendto(frame(g, PEER_MAC, 100, 4), (LOOPBACK, qemu_port))
            for g in JOINED:
                peer.sendto(frame(g, PEER_MAC, 100, 5), (LOOPBACK, qemu_port))
                injected["frames"] += 1
                injected["bytes"] += 100
            time.sleep(0.05)
            for n in range(BURST[0]):
                peer.sendto(frame(guest_mac, PEER_MAC, BURST[1], n), (LOOPBACK, qemu_port))
                injected["frames"] += 1
                injected["bytes"] += BURST[1]
                # Paced so that the emulator's socket buffer never overflows: a loss there
                # would be the host's, not the driver's.
                if n % 4 == 3:
                    time.sleep(0.01)
            last[0] = frame(guest_mac, PEER_MAC, BURST[1], BURST[0] - 1)

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    done.set()
    thread.join()
    sys.stdout.write(proc.stdout.decode("utf-8", "replace"))
    with open(serial_log, "rb") as f:
        console = f.read().replace(b"\r", b"").decode("utf-8", "replace")
    workdir.cleanup()

    if not captured:
        failures.append("the guest sent nothing")
    else:
        want = expected_guest_frames(captured[0][6:12])
        if len(captured) != len(want):
            failures.append(f"captured {len(captured)} frames from the guest, expected {len(want)}")
        for i, (got, exp) in enumerate(zip(captured, want)):
            if got != exp:
                failures.append(f"guest frame {i}: {len(got)} bytes differ from the {len(exp)} sent")
    line = (f"netstat eth0: rx_packets {injected['frames']} tx_packets {len(expected_guest_frames(b'x' * 6))} "
            f"rx_bytes {injected['bytes']} ")
    line += f"tx_bytes {sum(len(f) for f in expected_guest_frames(b'x' * 6))} rx_errors {len(OVERSIZE)} "
    if line not in console:
        failures.append(f"guest counters do not show what the peer injected: {line!r}")
    # Both transmit buffers were loaded at once: the queue was found stopped by the driver.
    waits = re.search(r"netstat eth0: tx_timeouts (\d+) tx_requeues (\d+) tx_queue_waits (\d+) ", console)
    if not waits:
        failures.append("no transmit queue figures from the guest")
    elif waits.group(1) != "0" or int(waits.group(3)) == 0:
        failures.append(f"the transmit buffers never filled, or a time-out: {waits.group(0)!r}")
    if last[0] is not None:
        head = " ".join(f"{b:02x}" for b in last[0][:48])
        tail = f"rx frame {injected['frames'] - 1} len {len(last[0])} proto 0x{ETHERTYPE:04x}: {head}"
        if tail not in console:
            failures.append(f"the burst's last frame did not arrive intact: {tail!r}")
    print(f"host peer: captured {len(captured)} frames, injected {injected['frames']} frames "
          f"({injected['bytes']} bytes)")
    for f in failures:
        print(f"host peer: FAIL: {f}")
    if failures:
        for l in console.splitlines()[-40:]:
            print(f"  | {l}")
    if proc.returncode:
        return proc.returncode
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
